#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "e2e_harness.h"

namespace {

class HandoffTest : public TaskTest {};

struct FloppyCase {
    const char* name;
    const char* job;
    bool attached;  // a floppy controller and image for the VM
    bool key_form;  // the guest gets "TAVRO_..." lines, not the init data file
};

void PrintTo(const FloppyCase& c, std::ostream* os) {
    *os << c.name;
}

class FloppyHandoffTest : public HandoffTest, public ::testing::WithParamInterface<FloppyCase> {};

// What the guest receives through the floppy: the key form, the init data
// file whole, or nothing (and no floppy at all) when the job asks for none.
TEST_P(FloppyHandoffTest, GuestGetsWhatTheJobAsksFor) {
    const FloppyCase& c = GetParam();
    write_job(c.job);
    TASK_RESULT r = run_task();
    EXPECT_EQ(r.status, 0) << r.log;
    const int floppies = c.attached ? 1 : 0;
    EXPECT_EQ(count_calls({"\"storagectl\"", "\"Floppy Controller\"", "\"--add\" \"floppy\""}),
              floppies);
    EXPECT_EQ(count_calls({"\"storageattach\"", "\"Floppy Controller\""}), floppies);
    if (!c.attached) {
        EXPECT_FALSE(r.logged("floppyio"));
        EXPECT_EQ(count_calls({"\"storagectl\"", "\"Floppy Controller\""}), 0);
        EXPECT_EQ(count_calls({"\"storageattach\"", "floppy"}), 0);
        return;
    }
    if (c.key_form) {
        for (const char* line : {"Guest Log: floppyio> TAVRO_USERID=48213",
                                 "Guest Log: floppyio> TAVRO_HOSTID=1520344",
                                 "Guest Log: floppyio> TAVRO_USER_TOTAL_CREDIT=152340.125",
                                 "Guest Log: floppyio> TAVRO_HOST_TOTAL_CREDIT=48200.75"}) {
            EXPECT_EQ(r.log_count(line), 1) << line << "\n" << r.log;
        }
        return;
    }
    std::string init_data = read_slot_file("init_data.xml");
    ASSERT_LT(init_data.size(), 14334u);
    // The guest's lines are too many for the log tail the task echoes; the
    // slot's copy of the VM's log has them all.
    std::string vm_log = read_slot_file("VBox.log");
    EXPECT_NE(
        vm_log.find("Guest Log: floppyio: received " + std::to_string(init_data.size()) + " bytes"),
        std::string::npos)
        << vm_log;
    EXPECT_NE(vm_log.find("Guest Log: floppyio> <app_init_data>"), std::string::npos);
    EXPECT_NE(vm_log.find("Guest Log: floppyio> </app_init_data>"), std::string::npos);
    EXPECT_FALSE(r.logged("TAVRO_USERID="));
}

INSTANTIATE_TEST_SUITE_P(
    Jobs, FloppyHandoffTest,
    ::testing::Values(
        FloppyCase{"key_form",
                   "<job_duration>60</job_duration><enable_floppyio/><enable_vesk_dataformat/>",
                   true, true},
        FloppyCase{"init_data_file", "<job_duration>60</job_duration><enable_floppyio/>", true,
                   false},
        FloppyCase{"none", "<job_duration>10</job_duration><enable_vesk_dataformat/>", false,
                   false}),
    [](const ::testing::TestParamInfo<FloppyCase>& info) { return info.param.name; });

class PortHandoffTest : public HandoffTest, public ::testing::WithParamInterface<bool> {};

// A job that forwards a port and asks for the remote desktop gets the port
// forward and remote desktop files and shows both addresses to the client;
// one that asks for neither gets no files and shows nothing.
TEST_P(PortHandoffTest, PortsReachTheClient) {
    const bool ports = GetParam();
    write_job(ports ? "<job_duration>20</job_duration><enable_network/>"
                      "<pf_guest_port>80</pf_guest_port><enable_remotedesktop/>"
                    : "<job_duration>10</job_duration><enable_network/>");
    TASK_RESULT r = run_task();
    EXPECT_EQ(r.status, 0) << r.log;
    std::vector<std::string> shown = r.records("display_box");
    if (!ports) {
        EXPECT_FALSE(slot_file_exists("vbox_port_forward.xml"));
        EXPECT_FALSE(slot_file_exists("vbox_remote_desktop.xml"));
        EXPECT_TRUE(shown.empty()) << r.transcript;
        return;
    }
    std::string forward = read_slot_file("vbox_port_forward.xml");
    int host_port = host_port_in(forward);
    ASSERT_GT(host_port, 0) << forward;
    char expected[512];
    snprintf(expected, sizeof(expected),
             "<port_forwarding>\n  <rule>\n    <host_port>%d</host_port>\n"
             "    <guest_port>80</guest_port>\n  </rule>\n</port_forwarding>\n",
             host_port);
    EXPECT_EQ(forward, expected);

    std::string desktop = read_slot_file("vbox_remote_desktop.xml");
    int desktop_port = host_port_in(desktop);
    ASSERT_GT(desktop_port, 0) << desktop;
    EXPECT_NE(desktop_port, host_port);

    std::string url =
        "<web_graphics_url>http://localhost:" + std::to_string(host_port) + "</web_graphics_url>";
    std::string address =
        "<remote_desktop_addr>localhost:" + std::to_string(desktop_port) + "</remote_desktop_addr>";
    EXPECT_EQ(shown, (std::vector<std::string>{url, address})) << r.transcript;
}

INSTANTIATE_TEST_SUITE_P(Jobs, PortHandoffTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "forwarded" : "none");
                         });

TEST_F(HandoffTest, TrickleUpsCarryTheElapsedTime) {
    write_job("<job_duration>45</job_duration>");
    TASK_RESULT r = run_task({}, {"--trickle", "10"});
    EXPECT_EQ(r.status, 0) << r.log;
    EXPECT_TRUE(r.logged(" Feature: Enabling trickle-ups (Interval: 10.000000)"));
    std::vector<std::string> trickles = r.records("trickle_up");
    ASSERT_GE(trickles.size(), 3u) << r.transcript;
    // Each carries the elapsed time at which it was sent: at least 10 s
    // after the previous one. (A slow second counts in full, so no upper
    // bound holds on a busy machine.)
    double previous = 0;
    for (const std::string& trickle : trickles) {
        const std::string head = "<variety>cpu_time</variety>\\n<cpu_time>";
        ASSERT_EQ(trickle.rfind(head, 0), 0u) << trickle;
        char* end = nullptr;
        double elapsed = strtod(trickle.c_str() + head.size(), &end);
        EXPECT_STREQ(end, "</cpu_time>") << trickle;
        // Printed with six decimals: allow for the rounding of both.
        EXPECT_GE(elapsed, previous + 10 - 1e-5) << trickle;
        previous = elapsed;
    }
    EXPECT_EQ(r.log_count(" Status Report: Trickle-Up Event."), static_cast<int>(trickles.size()));
}

TEST_F(HandoffTest, SharedDirectoryGetsOnlySafeCopies) {
    write_job(
        "<job_duration>10</job_duration><enable_shared_directory/>"
        "<copy_to_shared>input.dat</copy_to_shared>"
        "<copy_to_shared>../outside.dat</copy_to_shared>"
        "<copy_to_shared>" +
        base_dir + "/secret.dat</copy_to_shared>");
    write_slot_file("input.dat", "input");
    std::ofstream(base_dir + "/slots/outside.dat") << "outside";
    std::ofstream(base_dir + "/secret.dat") << "secret";
    TASK_RESULT r = run_task();
    EXPECT_EQ(r.status, 0) << r.log;
    EXPECT_EQ(read_slot_file("shared/input.dat"), "input");
    EXPECT_TRUE(r.logged(" successfully copied 'input.dat' to the shared directory."));
    EXPECT_TRUE(r.logged(" refused to copy '../outside.dat' to the shared directory"));
    EXPECT_TRUE(r.logged(" refused to copy '" + base_dir + "/secret.dat' to the shared directory"));
    // Nothing was written outside the shared directory.
    EXPECT_EQ(read_slot_file("outside.dat"), "<missing>");
    std::ifstream outside(base_dir + "/slots/outside.dat");
    std::string text;
    std::getline(outside, text);
    EXPECT_EQ(text, "outside");
    EXPECT_EQ(count_calls({"sharedfolder", "add"}), 1);
}

TEST_F(HandoffTest, OpenEndedProgressFromTheGuestsFile) {
    write_job(
        "<job_duration>0</job_duration><enable_shared_directory/>"
        "<fraction_done_filename>shared/fraction_done.txt</fraction_done_filename>");
    write_home_file("vboxsim-guest", "run-for 30\nwork-seconds 30\n");
    TASK_RESULT r = run_task();
    EXPECT_EQ(r.status, 0) << r.log;
    EXPECT_TRUE(r.logged(" Virtual machine exited."));
    std::vector<double> fractions = r.fractions();
    ASSERT_GE(fractions.size(), 10u);
    double highest = 0;
    for (double f : fractions) highest = f > highest ? f : highest;
    EXPECT_GT(highest, 0.5);
    EXPECT_LE(highest, 1.0);
}

}  // namespace
