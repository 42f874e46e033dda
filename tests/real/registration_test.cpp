#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "real_harness.h"

namespace {

// The end of "--register_only" as the task reports it: finished, -108.
void expect_register_only_end(const SLOT_RESULT& r) {
    EXPECT_EQ(r.temporary_exit, "<missing>") << r.log;
    EXPECT_NE(r.log.find("called tavro_finish(-108)"), std::string::npos) << r.log;
}

// Whether a command with these words was sent (kelvorn's quotes left out).
bool traced(const SLOT_RESULT& r, const std::string& words) {
    for (const TRACE_RECORD& t : r.trace) {
        if (without_quotes(t.command).find(words) != std::string::npos) return true;
    }
    return false;
}

struct JobCase {
    const char* name;
    const char* job;                // elements of vbox_job.xml
    std::vector<std::string> args;  // besides --register_only
    std::vector<const char*> sent;  // texts of commands that must have been sent
    bool without_vt = false;        // a host whose processor lacks VT-x and AMD-V
};

void PrintTo(const JobCase& c, std::ostream* os) {
    *os << c.name;
}

class RegisterOnlyTest : public RealVBoxTest, public ::testing::WithParamInterface<JobCase> {};

// Every job option at least once, and each variant of the commands that
// creation sends: the real tool accepts all of them, and the run leaves
// nothing registered.
TEST_P(RegisterOnlyTest, EveryCommandIsAcceptedAndNothingStaysRegistered) {
    const JobCase& c = GetParam();
    std::string slot = make_slot("slot", c.job);
    write_file(slot + "/input.txt", "guest input\n");
    if (c.without_vt) {
        // The client's host record without VMX (the fixture has no SVM).
        std::string init = read_file(home + "/init_data.xml");
        size_t from = init.find("<host_info>"), to = init.find("</host_info>");
        ASSERT_TRUE(from != std::string::npos && to != std::string::npos);
        std::string host = init.substr(from, to + 12 - from);
        size_t vmx = host.find(" VMX ");
        ASSERT_NE(vmx, std::string::npos);
        host.erase(vmx, 4);
        write_file(home + "/host_info.xml", host);
        client_options = {"--block", "host_info=" + home + "/host_info.xml"};
    }
    std::vector<std::string> args = c.args;
    args.push_back("--register_only");
    SLOT_RESULT r = run_task(slot, args);
    expect_register_only_end(r);
    expect_all_accepted(r);
    for (const char* words : c.sent) EXPECT_TRUE(traced(r, words)) << words << "\n" << r.trace_text;
    EXPECT_TRUE(traced(r, "createvm")) << r.trace_text;
    EXPECT_TRUE(traced(r, "unregistervm")) << r.trace_text;
    expect_nothing_registered();
    // The end deletes the slot's image with the VM.
    EXPECT_EQ(read_file(slot + "/vm_image.vdi"), "<missing>");
}

const JobCase kJobCases[] = {
    {"DefaultsIdeOneCpu",
     "<os_name>Linux26</os_name><memory_size_mb>256</memory_size_mb>",
     {},
     {"--controller PIIX4", "_net --type network --limit 1024G", "remove tavro_"}},
    {"HostWithoutHardwareVirtualisation",
     "<os_name>Linux26</os_name><memory_size_mb>256</memory_size_mb>",
     {},
     {"--hwvirtex off"},
     true},
    {"SataNetworkWithPortForward",
     "<os_name>Linux26</os_name><memory_size_mb>384</memory_size_mb>"
     "<vm_disk_controller_type>sata</vm_disk_controller_type>"
     "<vm_disk_controller_model>IntelAhci</vm_disk_controller_model>"
     "<enable_network>1</enable_network><pf_guest_port>80</pf_guest_port>"
     "<pf_host_port>0</pf_host_port>",
     {"--nthreads", "2"},
     {"--portcount 1", "--natpf1", "--cableconnected1 on", "--cpus 2"}},
    {"UpperCaseSataNetworkWithoutForward",
     "<os_name>Linux26</os_name><memory_size_mb>256</memory_size_mb>"
     "<vm_disk_controller_type>SATA</vm_disk_controller_type>"
     "<vm_disk_controller_model>IntelAhci</vm_disk_controller_model>"
     "<enable_network>1</enable_network>",
     {},
     {"--portcount 1", "--cableconnected1 on"}},
    {"SharedDirectoryCopiesFloppyVesk",
     "<os_name>Linux26</os_name><memory_size_mb>256</memory_size_mb>"
     "<enable_shared_directory>1</enable_shared_directory>"
     "<copy_to_shared>input.txt</copy_to_shared>"
     "<enable_floppyio>1</enable_floppyio>"
     "<enable_vesk_dataformat>1</enable_vesk_dataformat>",
     {},
     {"sharedfolder add", "Floppy Controller", "closemedium floppy"}},
    {"RemoteDesktopAndJobTimes",
     "<os_name>Linux26</os_name><memory_size_mb>512</memory_size_mb>"
     "<enable_remotedesktop>1</enable_remotedesktop>"
     "<job_duration>3600</job_duration>"
     "<minimum_checkpoint_interval>300</minimum_checkpoint_interval>"
     "<fraction_done_filename>progress.txt</fraction_done_filename>",
     {"--nthreads", "3", "--trickle", "600"},
     {"list extpacks", "--cpus 3"}},
    {"EverythingAtOnce",
     "<os_name>Linux26</os_name><memory_size_mb>256</memory_size_mb>"
     "<vm_disk_controller_type>sata</vm_disk_controller_type>"
     "<vm_disk_controller_model>IntelAhci</vm_disk_controller_model>"
     "<enable_network>1</enable_network><pf_guest_port>22</pf_guest_port>"
     "<enable_shared_directory>1</enable_shared_directory>"
     "<copy_to_shared>input.txt</copy_to_shared>"
     "<enable_floppyio>1</enable_floppyio><enable_remotedesktop>1</enable_remotedesktop>"
     "<enable_vesk_dataformat>1</enable_vesk_dataformat>",
     {"--nthreads", "2", "--vmimage", "0"},
     {"--natpf1", "sharedfolder add", "Floppy Controller", "list extpacks"}},
};

INSTANTIATE_TEST_SUITE_P(Jobs, RegisterOnlyTest, ::testing::ValuesIn(kJobCases),
                         [](const ::testing::TestParamInfo<JobCase>& info) {
                             return std::string(info.param.name);
                         });

class RealRegistrationTest : public RealVBoxTest {
  protected:
    const std::string job = "<os_name>Linux26</os_name><memory_size_mb>256</memory_size_mb>";
    // A VM made by hand has no bandwidth group for kelvorn to remove.
    const std::vector<EXPECTED_REFUSAL> not_made_by_kelvorn = {
        {"bandwidthctl", "Could not find a bandwidth group named"}};
};

// Two tasks of one user at once, in two slots, on one VBoxSVC.
TEST_F(RealRegistrationTest, TwoSlotsAtOnce) {
    std::string first = make_slot("slot1", job + "<enable_floppyio>1</enable_floppyio>");
    std::string second = make_slot("slot2", job + "<enable_floppyio>1</enable_floppyio>");
    // The service is up before both start: its start race is another case.
    ASSERT_EQ(vbox("list vms").status, 0);
    SLOT_RESULT a, b;
    std::thread other([&] { b = run_task(second, {"--register_only"}); });
    a = run_task(first, {"--register_only"});
    other.join();
    for (const SLOT_RESULT* r : {&a, &b}) {
        expect_register_only_end(*r);
        expect_all_accepted(*r);
    }
    EXPECT_TRUE(traced(a, "createvm") && traced(b, "createvm"));
    expect_swept_after_concurrent_tasks();
}

// A VM whose settings file is in the slot but which VirtualBox does not know
// (the service's registry was lost) is registered again from that file.
TEST_F(RealRegistrationTest, RegistersAgainFromTheSlotsSettingsFile) {
    std::string slot = make_slot("slot", job);
    // The first run tells the VM's name; the second finds its settings file.
    SLOT_RESULT named = run_task(slot, {"--register_only"});
    std::string vm = vm_name_of(named);
    ASSERT_FALSE(vm.empty()) << named.trace_text;
    ASSERT_EQ(
        as_user("rm -f " + shell_word(slot) + "/vbox_trace.txt " + shell_word(slot) + "/stderr.txt")
            .status,
        0);
    std::string image = slot + "/vm_image.vdi";
    RUN_RESULT made = vbox("createmedium disk --filename " + shell_word(image) + " --size 4");
    ASSERT_EQ(made.status, 0) << made.output;
    for (const std::string& step :
         {"createvm --name " + vm + " --basefolder " + shell_word(slot) +
              " --ostype Linux26 --register",
          "storagectl " + vm + " --name 'Hard Disk Controller' --add ide --controller PIIX4",
          "storageattach " + vm +
              " --storagectl 'Hard Disk Controller' --port 0 --device 0 --type hdd --medium " +
              shell_word(image),
          "unregistervm " + vm}) {
        RUN_RESULT done = vbox(step);
        ASSERT_EQ(done.status, 0) << step << "\n" << done.output;
    }
    vbox("closemedium disk " + shell_word(image));
    ASSERT_NE(read_file(slot + "/" + vm + "/" + vm + ".vbox"), "<missing>");

    SLOT_RESULT r = run_task(slot, {"--register_only"});
    expect_register_only_end(r);
    expect_all_accepted(r, not_made_by_kelvorn);
    EXPECT_TRUE(traced(r, "registervm")) << r.trace_text;
    EXPECT_FALSE(traced(r, "createvm")) << r.trace_text;
    expect_nothing_registered();
}

// The slot's disk is still attached to an older VM of another name that has
// a snapshot: that VM is removed (its snapshot first) without deleting the
// image, and the task's VM is made from the same image.
TEST_F(RealRegistrationTest, DiskLeftAttachedToAnOlderVmWithASnapshot) {
    std::string slot = make_slot("slot", job);
    std::string image = slot + "/vm_image.vdi";
    std::string old_base = home + "/old";
    for (const std::string& step :
         {"createvm --name older --basefolder " + shell_word(old_base) +
              " --ostype Linux26 --register",
          std::string(
              "storagectl older --name 'Hard Disk Controller' --add ide --controller PIIX4"),
          "storageattach older --storagectl 'Hard Disk Controller' --port 0 --device 0 --type hdd "
          "--medium " +
              shell_word(image),
          std::string("snapshot older take before")}) {
        RUN_RESULT done = vbox(step);
        ASSERT_EQ(done.status, 0) << step << "\n" << done.output;
    }
    SLOT_RESULT r = run_task(slot, {"--register_only"});
    expect_register_only_end(r);
    expect_all_accepted(r, not_made_by_kelvorn);
    EXPECT_TRUE(traced(r, " delete ")) << r.trace_text;
    EXPECT_TRUE(traced(r, "createvm")) << r.trace_text;
    RUN_RESULT older = vbox("showvminfo older --machinereadable");
    EXPECT_NE(older.status, 0) << "the older VM is still registered:\n" << older.output;
    expect_nothing_registered();
}

// A test user made again under the same name (a process id used again) has
// another uid: the VBoxSVC folder its namesake left must not lock it out.
TEST_F(RealVBoxTest, UserMadeAgainUnderItsNameReachesVirtualBox) {
    ASSERT_EQ(vbox("list vms").status, 0);
    ASSERT_EQ(setup_command("deluser " + user).status, 0);
    // Another user takes the uid that was freed.
    std::string other = user + "-b";
    ASSERT_EQ(setup_command("user " + other).status, 0);
    RUN_RESULT made = setup_command("user " + user);
    ASSERT_EQ(made.status, 0) << made.output;
    RUN_RESULT listed = vbox("list vms");
    EXPECT_EQ(listed.status, 0) << listed.output;
    setup_command("deluser " + other);
}

}  // namespace
