// The same short job against each VirtualBox release that volunteers run, as
// the simulator imitates it: every one must run the job to its end, with the
// commands spelled the way that release takes them.

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "e2e_harness.h"

namespace {

struct ReleaseCase {
    const char* name;
    const char* version_line;  // the profile, as its --version prints it
    const char* login_name;    // LOGNAME of the task, "" for none
    bool old_sata_spelling;    // --sataportcount rather than --portcount
    bool remote_desktop;       // the extension pack carries the server
    const char* rejected;      // what the release rejects of the job's commands, "" for none
};

void PrintTo(const ReleaseCase& c, std::ostream* os) {
    *os << c.name;
}

class ReleaseTest : public TaskTest, public ::testing::WithParamInterface<ReleaseCase> {};

TEST_P(ReleaseTest, ShortJobRunsToItsEnd) {
    const ReleaseCase& c = GetParam();
    write_home_file("vboxsim-faults", std::string("profile ") + c.version_line + "\n");
    write_job(
        "<job_duration>10</job_duration><vm_disk_controller_type>sata</vm_disk_controller_type>"
        "<vm_disk_controller_model>IntelAhci</vm_disk_controller_model><enable_network/>"
        "<pf_guest_port>80</pf_guest_port><enable_floppyio/><enable_remotedesktop/>"
        "<memory_size_mb>256</memory_size_mb>");
    std::vector<std::string> options;
    if (*c.login_name) options = {"--env", std::string("LOGNAME=") + c.login_name};
    TASK_RESULT r = run_task(options);

    EXPECT_EQ(r.status, 0) << r.log;
    EXPECT_TRUE(slot_file_exists("tavro_finish_called"));
    EXPECT_TRUE(registered_vms().empty());

    // The version line alone, whatever the tool printed before it.
    EXPECT_EQ(r.log_count(" Detected: VirtualBox "), 1) << r.log;
    EXPECT_EQ(r.log_count(std::string("): Detected: VirtualBox ") + c.version_line), 1) << r.log;
    for (const char* line : {"Detected: VirtualBox WARNING", "Incompatible version"}) {
        EXPECT_FALSE(r.logged(line)) << r.log;
    }
    const char* user_warning =
        "): WARNING: Environment variable LOGNAME or USER does not correspond to effective user "
        "id.";
    EXPECT_EQ(r.log_count(user_warning), *c.login_name ? 1 : 0) << r.log;

    // Commands as the release takes them, each once.
    EXPECT_EQ(
        count_calls({"\"storagectl\"", "\"--add\" \"sata\"",
                     c.old_sata_spelling ? "\"--sataportcount\" \"1\"" : "\"--portcount\" \"1\""}),
        1)
        << read_home_file("vboxsim-calls.log");
    EXPECT_EQ(count_calls({c.old_sata_spelling ? "\"--portcount\"" : "\"--sataportcount\""}), 0);
    EXPECT_EQ(count_calls({"\"storageattach\"", "\"--type\" \"hdd\""}), 1);
    EXPECT_EQ(count_calls({"\"storageattach\"", "\"Floppy Controller\""}), 1);
    EXPECT_EQ(count_calls({"\"bandwidthctl\"", "\"add\""}), 1);
    EXPECT_EQ(count_calls({"\"modifyvm\"", "\"--natpf1\"", ",80\""}), 1);
    EXPECT_EQ(count_calls({"\"modifyvm\"", "\"--clipboard\" \"disabled\""}), 1);
    EXPECT_EQ(count_calls({"\"modifyvm\"", "\"--vrde\" \"on\""}), c.remote_desktop ? 1 : 0);
    EXPECT_EQ(count_calls({"\"startvm\""}), 1);
    EXPECT_EQ(slot_file_exists("vbox_remote_desktop.xml"), c.remote_desktop);
    EXPECT_EQ(r.logged(" Required extension pack not installed, remote desktop not enabled."),
              !c.remote_desktop);
    EXPECT_TRUE(slot_file_exists("vbox_port_forward.xml"));
    EXPECT_NE(read_slot_file("VBox.log").find("Guest Log: floppyio: received "), std::string::npos);

    // Nothing else was refused by the release.
    std::string errors = read_home_file("vboxsim-errors.log");
    if (*c.rejected) {
        EXPECT_EQ(errors.rfind(std::string("Unknown option: ") + c.rejected + " (", 0), 0u)
            << errors;
        EXPECT_EQ(errors.find('\n'), errors.size() - 1) << errors;
    } else {
        EXPECT_EQ(errors, "<missing>");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Releases, ReleaseTest,
    ::testing::Values(ReleaseCase{"v4_2_16", "4.2.16r86992", "", true, true, ""},
                      ReleaseCase{"v5_2_44", "5.2.44r139111", "", false, true, ""},
                      // --clipboard is unknown there; the job runs all the same.
                      ReleaseCase{"v6_1_2", "6.1.2r135662", "", false, true, "--clipboard"},
                      ReleaseCase{"v6_1_50", "6.1.50r161033", "", false, true, ""},
                      // A distribution's build comes without Oracle's pack.
                      ReleaseCase{"v6_1_50_ubuntu", "6.1.50_Ubuntur161033", "", false, false, ""},
                      ReleaseCase{"v7_0_0", "7.0.0r154998", "", false, true, ""},
                      ReleaseCase{"v7_0_18_service_account", "7.0.18r162988", "tavro-service",
                                  false, true, ""},
                      ReleaseCase{"v7_1_4", "7.1.4r165100", "", false, true, ""},
                      ReleaseCase{"v7_2_6", "7.2.6r170000", "", false, false, ""},
                      ReleaseCase{"v7_2_22_debian", "7.2.22_Debianr175245", "", false, false, ""}),
    [](const ::testing::TestParamInfo<ReleaseCase>& info) { return info.param.name; });

}  // namespace
