// Registration, creation and removal of the VM, against fake VBoxManage
// programs that record every call.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "floppy/floppy_io.h"
#include "test_clock_speedup.h"
#include "tests/vm/vm_test_support.h"
#include "vm/vm_controller.h"
#include "xml/error_codes.h"

using vmtest::count_of;
using vmtest::FakeTool;
using vmtest::load_init_data;
using vmtest::read_file;
using vmtest::Slot;
using vmtest::write_file;

namespace {

// The controller's waits and retry pauses run ten times faster.
KELVORN_TEST_CLOCK_SPEEDUP(10);

// One string per recorded call, its arguments joined by single blanks. Argument boundaries are
// lost in this form, so tests that care about them use tool.calls() instead.
typedef std::vector<std::string> Lines;

// Compares the whole line, so a call with an extra trailing option does not count as a match.
bool has_line(const Lines& lines, const std::string& line) {
    for (const std::string& l : lines) {
        if (l == line) return true;
    }
    return false;
}

// compare() clips to the length of the line, so a line shorter than the prefix is simply unequal.
// Useful where the tail varies, such as a port number picked at run time.
bool has_prefix(const Lines& lines, const std::string& prefix) {
    for (const std::string& l : lines) {
        if (l.compare(0, prefix.size(), prefix) == 0) return true;
    }
    return false;
}

// Fixture that gives every test its own slot, recording tool and controller record. The defaults
// describe a small VM on a host where creation succeeds without warnings, so a test changes only
// the fields it is about.
class Provision : public ::testing::Test {
  protected:
    void SetUp() override {
        vm.machine_name = "kv";
        vm.machine_description = "a test VM";
        vm.os_name = "Linux26";
        vm.cpu_count = "2";
        vm.memory_size_mb = "512";
        vm.disk_image_name = "vm.vdi";
        vm.floppy_image_name = "floppy.img";
        vm.version_text = "4.2.1";
        // The values matter to later expectations: slot 3 shows up as "slot#3" in messages, and
        // "vmx" together with client 7.2.16 keeps creation from adding "--hwvirtex off" to the
        // command list.
        load_init_data(
            "<major_version>7</major_version><minor_version>2</minor_version>"
            "<release>16</release><slot>3</slot>"
            "<host_info><p_features>fpu vmx sse2</p_features></host_info>");
    }

    // Runs fn with standard error captured; returns what was written.
    template <class F>
    std::string quietly(F fn) {
        // Google Test allows one stderr capture at a time, so calls to quietly() must not be
        // nested. The return value is taken by the captured text, which is why callers bring the
        // result of the tested function out through a variable captured by reference.
        testing::internal::CaptureStderr();
        fn();
        return testing::internal::GetCapturedStderr();
    }

    // Declaration order matters: tool is built from slot, so slot must come first. Members are
    // destroyed in reverse, so vm goes first and closes its floppy image while the slot still
    // exists.
    Slot slot;
    FakeTool tool{slot};
    VM_CONTROLLER vm;
};

// Pins the full command sequence with every optional feature on. A step added, dropped or moved in
// create_machine has to be reflected in the expected list here.
TEST_F(Provision, CreateWithEveryOptionRunsTheCommandsInOrder) {
    vm.enable_floppyio = true;
    vm.enable_network = true;
    vm.enable_remotedesktop = true;
    vm.enable_shared_directory = true;
    vm.pf_guest_port = 80;
    // The response is a shell fragment run by the fake tool. $1 is "-q", which the recorded calls
    // leave out, so $2 is the subcommand and $4 is the first option after the machine name. Only
    // "list" gets output here; the other commands print nothing and count as successful.
    tool.respond(
        "case \"$2\" in list) echo 'Pack no. 0:   Oracle VM VirtualBox Extension Pack';"
        " echo 'VRDE Module:  VBoxVRDP';; esac");
    int r = 0;
    std::string err = quietly([&] { r = create_machine(vm); });
    EXPECT_EQ(r, 0) << err;
    EXPECT_EQ(vm.machine_ref, "kv");
    // Must be an ASSERT, because the next line dereferences the channel.
    ASSERT_NE(vm.floppy_channel, nullptr);
    EXPECT_TRUE(vm.floppy_channel->is_usable());
    struct stat st;
    ASSERT_EQ(stat("floppy.img", &st), 0);
    EXPECT_EQ(st.st_size, FLOPPY_IMAGE_SIZE);
    // Both ports are chosen at run time, so the test can only require that they are set, and then
    // builds the expected commands from the values left in vm.
    EXPECT_GT(vm.pf_host_port, 0);
    EXPECT_GT(vm.desktop_port, 0);
    EXPECT_FALSE(vm.network_off);

    const std::string s = slot.slot;
    // The cable starts off with the NIC and is switched on only after the disk and floppy are
    // attached. The two blanks after "--setuuid" are an empty argument between two separators, and
    // the bandwidth group appears because the version is 4.2.1.
    const Lines expected = {
        "createvm --name kv --basefolder " + s + " --ostype Linux26 --register",
        "modifyvm kv --description a test VM",
        "modifyvm kv --cpus 2",
        "modifyvm kv --memory 512",
        "modifyvm kv --acpi on --ioapic on",
        "modifyvm kv --boot1 disk --boot2 none --boot3 none --boot4 none",
        "modifyvm kv --nic1 nat --natdnsproxy1 on --cableconnected1 off",
        "modifyvm kv --usb off",
        "modifyvm kv --uart1 off --uart2 off",
        "modifyvm kv --lpt1 off --lpt2 off",
        "modifyvm kv --audio none",
        "modifyvm kv --clipboard disabled",
        "modifyvm kv --draganddrop disabled",
        "storagectl kv --name Hard Disk Controller --add ide --controller PIIX4 --hostiocache off",
        "storagectl kv --name Floppy Controller --add floppy",
        "storageattach kv --storagectl Hard Disk Controller --port 0 --device 0 --type hdd "
        "--setuuid  --medium " +
            s + "/vm.vdi",
        "bandwidthctl kv add kv_net --type network --limit 1024G",
        "storageattach kv --storagectl Floppy Controller --port 0 --device 0 --medium " + s +
            "/floppy.img",
        "modifyvm kv --cableconnected1 on",
        "modifyvm kv --natpf1 kelvorn,tcp,127.0.0.1," + std::to_string(vm.pf_host_port) + ",,80",
        "list extpacks",
        "modifyvm kv --vrde on --vrdeextpack default --vrdeauthlibrary default --vrdeauthtype "
        "null --vrdeaddress 127.0.0.1 --vrdeport " +
            std::to_string(vm.desktop_port),
        "sharedfolder add kv --name shared --hostpath " + s + "/shared",
    };
    // Comparing whole vectors checks order and count as well as content, so an unexpected extra
    // command fails too.
    EXPECT_EQ(tool.call_lines(), expected);
    // Each value one argument: the blank-holding controller name, the empty UUID.
    auto calls = tool.calls();
    // Indexes follow the expected list counted from 0: 13 is the storagectl call for the hard disk
    // controller and 15 is the storageattach call for the disk. Inserting a command before them
    // shifts both.
    EXPECT_EQ(calls[13][3], "Hard Disk Controller");
    EXPECT_EQ(calls[15][11], "") << "--setuuid takes an empty value";
    // Fourteen arguments, with the empty UUID at index 11 and the image path at index 13. If the
    // empty value were dropped on the way, "--medium" would be read as the UUID and the count
    // would be 13.
    EXPECT_EQ(calls[15].size(), 14u);

    for (const char* message :
         {" Create VM. (kv, slot#3) \n", " Setting CPU Count for VM. (2)\n",
          " Setting Memory Size for VM. (512MB)\n", " Setting Chipset Options for VM.\n",
          " Adding virtual disk drive to VM. (vm.vdi)\n",
          " Adding network bandwidth throttle group to VM. (Defaulting to 1024GB)\n",
          " Adding virtual floppy disk drive to VM.\n", " Enabling VM firewall rules.\n",
          " Enabling remote desktop for VM.\n", " Enabling shared directory for VM.\n"}) {
        EXPECT_NE(err.find(message), std::string::npos) << message;
    }
    // Every provisioning command is traced.
    EXPECT_EQ(count_of(read_file("vbox_replay.txt"), "\n"), expected.size());
}

// Passes names full of shell syntax and checks that they arrive as single, unchanged arguments and
// that nothing inside them is run.
TEST_F(Provision, ValuesFromOutsideReachTheToolIntact) {
    // Holds a blank, both kinds of quote, a command substitution in each notation and a semicolon.
    // If a shell interpreted any of the three touch commands, a file named x, y or z would appear
    // in the working directory.
    const std::string name = "a b'c\"d$(touch x)`touch y`;touch z";
    vm.machine_name = name;
    vm.machine_description = "";
    vm.os_name = "Other; rm -rf /";
    vm.disk_image_name = "disk 'one'.vdi";
    quietly([&] { create_machine(vm); });
    auto calls = tool.calls();
    // Guards the indexing of calls[0] and calls[1] below.
    ASSERT_GE(calls.size(), 2u);
    EXPECT_EQ(calls[0],
              (std::vector<std::string>{"createvm", "--name", name, "--basefolder", slot.slot,
                                        "--ostype", "Other; rm -rf /", "--register"}));
    // An empty description is still passed as an argument of its own and not left out; the joined
    // form of the line would hardly show the difference.
    EXPECT_EQ(calls[1], (std::vector<std::string>{"modifyvm", name, "--description", ""}));
    // Without this flag the loop would pass even if no storageattach call had been made.
    bool attached = false;
    for (const auto& c : calls) {
        if (c[0] == "storageattach") {
            // The medium path is the last argument of the call. The floppy is not enabled in this
            // test, so the check applies to the hard disk alone.
            EXPECT_EQ(c.back(), slot.slot + "/disk 'one'.vdi");
            attached = true;
        }
    }
    EXPECT_TRUE(attached);
    for (const char* f : {"x", "y", "z"}) EXPECT_FALSE(vmtest::path_exists(f)) << f;
}

// The port-count option is added only for "sata" and "SATA", not for "Sata" or "ide". Its spelling
// depends on the version: 3.2.10 and 4.2.38 take the old one, 4.3 and later take the new one.
// Suffixes such as "r101457" or "_Ubuntur161033" must not disturb the comparison, and an empty
// version gets the new spelling.
TEST_F(Provision, SataPortCountForTheExactTypeNamesSpelledForTheVersion) {
    // 4.3 renamed --sataportcount to --portcount; a version that cannot be
    // read is taken for a current one.
    const struct {
        const char* type;
        const char* version;
        const char* port_count;  // null: none
    } cases[] = {
        {"sata", "4.2.1", " --sataportcount 1"},
        {"SATA", "4.2.38r101457", " --sataportcount 1"},
        {"sata", "3.2.10", " --sataportcount 1"},
        {"sata", "4.3.0r91033", " --portcount 1"},
        {"SATA", "7.0.18r162988", " --portcount 1"},
        {"sata", "6.1.50_Ubuntur161033", " --portcount 1"},
        {"sata", "4.3", " --portcount 1"},
        {"sata", "", " --portcount 1"},
        {"Sata", "4.2.1", nullptr},
        {"ide", "7.0.14", nullptr},
    };
    for (const auto& c : cases) {
        // A new slot and tool for each row, so that a matching line left by an earlier row cannot
        // satisfy this one.
        Slot fresh;
        FakeTool fake(fresh);
        load_init_data("<host_info><p_features>vmx</p_features></host_info>");
        vm.vm_disk_controller_type = c.type;
        vm.vm_disk_controller_model = "IntelAhci";
        vm.version_text = c.version;
        quietly([&] { create_machine(vm); });
        std::string line = "storagectl kv --name Hard Disk Controller --add " +
                           std::string(c.type) + " --controller IntelAhci --hostiocache off";
        // For a null entry the line ends at "--hostiocache off". As has_line() compares whole
        // lines, this also proves that no port-count option was added.
        if (c.port_count) line += c.port_count;
        EXPECT_TRUE(has_line(fake.call_lines(), line)) << c.type << " " << c.version;
    }
}

// Two things are needed: the pack under one of its two names, and a VRDE module named VBoxVRDP. A
// matching pack with an empty module line is not enough, nor is the module from some other pack.
// The "failed" row contains both texts but also an error code, and the error wins.
TEST_F(Provision, ExtensionPackUnderEitherNameWithTheRemoteDesktopModule) {
    const struct {
        const char* name;
        const char* listing;
        bool found;
    } cases[] = {
        {"up to 7.1.0", "Pack no. 0:   Oracle VM VirtualBox Extension Pack\nVRDE Module:  VBoxVRDP",
         true},
        {"from 7.1.2", "Pack no. 0:   Oracle VirtualBox Extension Pack\nVRDE Module:    VBoxVRDP",
         true},
        {"from 7.2.6", "Pack no. 0:   Oracle VirtualBox Extension Pack\nVRDE Module:    ", false},
        {"another pack", "Pack no. 0:   Some Other Pack\nVRDE Module:  VBoxVRDP", false},
        {"none", "Extension Packs: 0", false},
        {"failed",
         "Oracle VirtualBox Extension Pack VBoxVRDP\nVBoxManage: error: Details: code "
         "NS_ERROR_FAILURE (0x80004005), component ExtPackManagerWrap",
         false},
    };
    for (const auto& c : cases) {
        Slot fresh;
        FakeTool fake(fresh);
        // The listing goes through a file that the fake tool prints with cat, so its line breaks
        // and punctuation need no shell escaping.
        write_file(fresh.root + "/listing", std::string(c.listing) + "\n");
        fake.respond("cat '" + fresh.root + "/listing'");
        EXPECT_EQ(has_extension_pack(vm), c.found) << c.name;
        // One query is enough; both the pack name and the module are read from the same listing.
        EXPECT_EQ(fake.call_lines(), Lines{"list extpacks"}) << c.name;
    }
}

// One row of the acceleration table: host features, client version, guest type and CPU count go
// in; the expected messages, the "--hwvirtex off" command and the result come out.
struct AccelCase {
    const char* name;
    const char* features;
    const char* os;
    int major, minor, release;
    const char* cpus;
    // Goes into the init data as vm_extensions_disabled, the record that acceleration failed in an
    // earlier run.
    bool extensions_disabled;
    // The messages that must appear. The test also requires that the remaining known messages do
    // not. Entries must be the named pointers defined in the test, because they are compared by
    // address.
    std::vector<const char*> messages;
    bool hwvirtex_off;
    int result;
};

// A 32-bit guest falls back to running without acceleration, while the Linux26_64 guest on a host
// without extensions is refused with RC_INVALID_PARAM. The version rows sit on both sides of a
// limit: with one CPU, client 7.2.15 is taken for a legacy setup and 7.2.16 is not. The row with
// "12" CPUs makes sure that a count merely starting with 1 is not mistaken for a single CPU.
TEST_F(Provision, HardwareAccelerationFollowsHostAndClient) {
    const char* no_ext = "Hardware acceleration CPU extensions not detected.";
    const char* hyper = "Running under Hypervisor.";
    const char* previous = "Hardware acceleration failed with previous execution.";
    const char* legacy = "Legacy fallback configuration detected.";
    const char* off = "Disabling hardware acceleration support for virtualization.";
    const char* invalid = "ERROR: Invalid configuration.  VM type requires acceleration";
    const AccelCase cases[] = {
        {"vmx host", "fpu vmx", "Linux26", 7, 2, 16, "1", false, {}, false, 0},
        {"svm host 64", "svm sse", "Linux26_64", 7, 4, 0, "4", false, {}, false, 0},
        {"no extensions", "fpu sse", "Linux26", 7, 2, 16, "2", false, {no_ext, off}, true, 0},
        {"no extensions 64",
         "fpu",
         "Linux26_64",
         7,
         2,
         16,
         "2",
         false,
         {no_ext, invalid},
         false,
         RC_INVALID_PARAM},
        {"hypervisor", "vmx hypervisor", "Linux26", 7, 2, 16, "2", false, {hyper, off}, true, 0},
        {"failed before", "vmx", "Linux26", 7, 3, 0, "2", true, {previous, off}, true, 0},
        {"failed before, old client", "vmx", "Linux26", 7, 2, 15, "2", true, {}, false, 0},
        {"legacy single cpu", "vmx", "Linux26", 7, 2, 15, "1", false, {legacy, off}, true, 0},
        {"legacy other cpus", "vmx", "Linux26", 7, 2, 15, "12", false, {}, false, 0},
        {"new client single cpu", "vmx", "Linux26", 7, 2, 16, "1", false, {}, false, 0},
    };
    for (const AccelCase& c : cases) {
        Slot fresh;
        FakeTool fake(fresh);
        load_init_data("<major_version>" + std::to_string(c.major) + "</major_version>" +
                       "<minor_version>" + std::to_string(c.minor) + "</minor_version>" +
                       "<release>" + std::to_string(c.release) + "</release>" +
                       "<vm_extensions_disabled>" + (c.extensions_disabled ? "1" : "0") +
                       "</vm_extensions_disabled>" + "<host_info><p_features>" + c.features +
                       "</p_features></host_info>");
        vm.os_name = c.os;
        vm.cpu_count = c.cpus;
        int r = 0;
        std::string err = quietly([&] { r = create_machine(vm); });
        EXPECT_EQ(r, c.result) << c.name;
        Lines lines = fake.call_lines();
        // Checked in both directions, so a row that expects acceleration fails if the command that
        // turns it off is sent anyway.
        EXPECT_EQ(has_line(lines, "modifyvm kv --hwvirtex off"), c.hwvirtex_off) << c.name;
        // The refusal has to come before any storage controller is added, so storagectl calls are
        // present exactly when creation succeeds.
        EXPECT_EQ(has_prefix(lines, "storagectl"), c.result == 0) << c.name;
        for (const char* m : c.messages) EXPECT_NE(err.find(m), std::string::npos) << c.name;
        for (const char* m : {no_ext, hyper, previous, legacy, off, invalid}) {
            bool wanted = false;
            // Compares pointers, not text. This works because both lists are filled from the same
            // local variables; a string literal written directly into a row might not compare
            // equal.
            for (const char* w : c.messages) wanted = wanted || w == m;
            if (!wanted) {
                EXPECT_EQ(err.find(m), std::string::npos) << c.name << ": " << m;
            }
        }
        // The upgrade hint belongs to the legacy case alone. The size is tested first because rows
        // without messages have no element 0.
        if (c.messages.size() && c.messages[0] == legacy) {
            EXPECT_NE(err.find(" NOTE: Upgrading to TAVRO 7.2.16 or better may re-enable "
                               "hardware acceleration.\n"),
                      std::string::npos);
        }
    }
}

// Runs creation and then removal against the same fake tool, so that the group is removed exactly
// when it was added. 4.2.0 gets neither command and 4.2.1 gets both.
TEST_F(Provision, BandwidthGroupOnlyAfter420) {
    for (const char* version : {"4.2.0", "4.2.1"}) {
        Slot fresh;
        FakeTool fake(fresh);
        load_init_data("<host_info><p_features>vmx</p_features></host_info>");
        vm.version_text = version;
        quietly([&] { create_machine(vm); });
        // Converted to std::string so that the text is compared and not the addresses of two
        // literals.
        bool newer = std::string(version) == "4.2.1";
        EXPECT_EQ(has_prefix(fake.call_lines(), "bandwidthctl kv add kv_net"), newer) << version;
        quietly([&] { deregister_machine(vm, true); });
        EXPECT_EQ(has_line(fake.call_lines(), "bandwidthctl kv remove kv_net"), newer) << version;
    }
}

// pf_guest_port keeps its default here. Without a guest port there is nothing to forward to, so no
// rule is added and no host port is picked.
TEST_F(Provision, NetworkWithoutGuestPortOnlyConnectsTheCable) {
    vm.enable_network = true;
    EXPECT_EQ(create_machine(vm), 0);
    Lines lines = tool.call_lines();
    EXPECT_TRUE(has_line(lines, "modifyvm kv --cableconnected1 on"));
    EXPECT_FALSE(has_prefix(lines, "modifyvm kv --natpf1"));
    EXPECT_EQ(vm.pf_host_port, 0);
}

TEST_F(Provision, ForwardingKeepsAFreeHostPortFromTheCheckpoint) {
    // A port that nobody holds is kept; one that is busy is replaced.
    vm.enable_network = true;
    vm.pf_guest_port = 22;
    // A second record serves only to find a free port. It asks for a remote desktop port, which
    // lands in desktop_port, so that vm's forwarding port is set by the test and not by the
    // function it is testing.
    VM_CONTROLLER probe;
    ASSERT_EQ(pick_free_port(probe, PORT_REMOTE_DESKTOP), 0);
    vm.pf_host_port = probe.desktop_port;
    EXPECT_EQ(create_machine(vm), 0);
    // If the port had been picked anew, the number would normally differ from the one put in
    // above.
    EXPECT_EQ(vm.pf_host_port, probe.desktop_port);
    EXPECT_TRUE(has_line(tool.call_lines(), "modifyvm kv --natpf1 kelvorn,tcp,127.0.0.1," +
                                                std::to_string(probe.desktop_port) + ",,22"));
}

// Holds a real listening socket on the loopback address so that the port stored in the record is
// in use when pick_free_port looks at it.
TEST(PickFreePort, BusyForwardingPortIsReplaced) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    struct sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port in addr is still 0 from the initialisation, so the kernel assigns a free one;
    // getsockname() below reads back which.
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(fd, 1), 0);
    socklen_t length = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length);
    int busy = ntohs(addr.sin_port);

    VM_CONTROLLER vm;
    vm.pf_host_port = busy;
    EXPECT_EQ(pick_free_port(vm, PORT_FORWARDING), 0);
    EXPECT_NE(vm.pf_host_port, busy);
    EXPECT_GT(vm.pf_host_port, 0);
    // Closed only after the checks. Closing the socket earlier would free the port, and
    // pick_free_port could then rightly keep it.
    close(fd);
}

// A missing extension pack is not an error: creation still returns 0, but it sends no --vrde
// command and picks no desktop port.
TEST_F(Provision, RemoteDesktopWithoutExtensionPackIsSkipped) {
    vm.enable_remotedesktop = true;
    tool.respond("case \"$2\" in list) echo 'Extension Packs: 0';; esac");
    // Starts at 1 so that a 0 afterwards can only come from create_machine.
    int r = 1;
    std::string err = quietly([&] { r = create_machine(vm); });
    EXPECT_EQ(r, 0);
    EXPECT_NE(err.find(" Required extension pack not installed, remote desktop not enabled.\n"),
              std::string::npos);
    EXPECT_FALSE(has_prefix(tool.call_lines(), "modifyvm kv --vrde"));
    EXPECT_EQ(vm.desktop_port, 0);
}

// Some steps end creation with their error code, others are tried and passed over. The two halves
// use separate slots because a returned failure stops the sequence before the ignored step is
// reached.
TEST_F(Provision, ReturnedStepsStopCreationAndIgnoredOnesDoNot) {
    // --usb off fails (ignored), then --cpus fails every time (returned).
    tool.respond(
        "case \"$4\" in --usb) echo 'VBoxManage: error: usb (0x80004005)';; esac\n"
        "case \"$4\" in --memory) echo 'VBoxManage: error: no memory (0x80004005)';; esac");
    int r = 0;
    std::string err = quietly([&] { r = create_machine(vm); });
    // The tool's hexadecimal code becomes a signed 32-bit result: 0x80004005 is 2147500037, and
    // less 4294967296 that gives -2147467259, the number shown in the message.
    EXPECT_EQ(r, static_cast<int32_t>(0x80004005u));
    Lines lines = tool.call_lines();
    EXPECT_EQ(count_of(err, "Error in modifymem for VM: -2147467259"), 1u);
    // A step whose failure counts is tried six times in all, yet the error is reported once, after
    // the last attempt.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "modifyvm kv --memory 512"), 6);
    // "--acpi" directly follows "--memory" in the sequence, so its absence shows that creation
    // stopped right there.
    EXPECT_FALSE(has_prefix(lines, "modifyvm kv --acpi"));

    // Setting USB comes after the memory size, so it was never reached above. Here it is the only
    // command that fails.
    Slot fresh;
    FakeTool fake(fresh);
    load_init_data("<host_info><p_features>vmx</p_features></host_info>");
    fake.respond("case \"$4\" in --usb) echo 'VBoxManage: error: usb (0x80004005)';; esac");
    err = quietly([&] { r = create_machine(vm); });
    EXPECT_EQ(r, 0);
    lines = fake.call_lines();
    // An ignored step is tried once, without the retries that a returned step gets.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "modifyvm kv --usb off"), 1);
    EXPECT_EQ(err.find("Error in modifyusb"), std::string::npos);
    // Attaching the disk comes well after the USB step, so this shows that creation carried on.
    EXPECT_TRUE(has_prefix(lines, "storageattach"));
}

TEST_F(Provision, AnIgnoredStepThatFailsWithoutACodeIsNoted) {
    // --usb is refused as unknown (no code), --uart1 with a code; creation
    // goes on past both, and only the first would show nowhere but in the
    // trace.
    tool.respond(
        "case \"$4\" in --usb) echo 'VBoxManage: error: Unknown option: --usb'; exit 1;;\n"
        "--uart1) echo 'VBoxManage: error: Details: code X (0x80004005)'; exit 1;; esac");
    int r = 1;
    std::string err = quietly([&] { r = create_machine(vm); });
    EXPECT_EQ(r, 0) << err;
    // When the output holds no error code, the result is the negated exit status: exit 1 gives -1
    // here, as exit 2 gives -2 in CheckRegistrationReadsTheAnswer.
    EXPECT_EQ(count_of(err, " NOTE: Failure in modifyusb for VM: -1; going on without it.\n"), 1u)
        << err;
    // With the line above, this limits the notes to the one for --usb; the --uart1 failure has a
    // code and gets no note.
    EXPECT_EQ(count_of(err, "NOTE: Failure in"), 1u) << err;
    EXPECT_EQ(count_of(err, "Error in"), 0u) << err;
    EXPECT_TRUE(has_prefix(tool.call_lines(), "storageattach"));
}

// The memory step is one whose failure ends creation, so an empty size has to skip the command
// altogether. The fake rejects any --memory call, which would turn an attempt to send it into a
// failed creation.
TEST_F(Provision, AJobWithoutAMemorySizeLeavesVirtualBoxsDefault) {
    // The tool rejects an empty size as a usage error, with no code.
    vm.memory_size_mb = "";
    tool.respond(
        "case \"$4\" in --memory) echo 'VBoxManage: error: Invalid --memory'; exit 2;; esac");
    int r = 1;
    std::string err = quietly([&] { r = create_machine(vm); });
    EXPECT_EQ(r, 0) << err;
    EXPECT_FALSE(has_prefix(tool.call_lines(), "modifyvm kv --memory"));
    EXPECT_TRUE(has_prefix(tool.call_lines(), "storageattach"));
}

TEST_F(Provision, FloppyImageThatCannotBeCreatedGives105) {
    vm.enable_floppyio = true;
    // The parent directories do not exist, so the image file cannot be opened for writing.
    vm.floppy_image_name = "no/such/dir/floppy.img";
    int r = 0;
    std::string err = quietly([&] { r = create_machine(vm); });
    EXPECT_EQ(r, RC_FWRITE_FAILED);
    EXPECT_NE(err.find(" Creating virtual floppy image failed.\n"), std::string::npos);
    // The match stops at the opening quote because the text after it comes from the system.
    EXPECT_NE(err.find(" Error Code '-3' Error Message '"), std::string::npos) << err;
    // The image is created before it is attached, so a failure must leave no attach command for
    // the floppy.
    EXPECT_FALSE(has_prefix(tool.call_lines(), "storageattach kv --storagectl Floppy"));
}

TEST_F(Provision, DestroyingTheRecordClosesTheFloppyImage) {
    // Counts how many of this process's descriptors refer to the given file by reading the links
    // in /proc/self/fd, which ties the test to Linux. readlink() adds no terminator, so the string
    // is built from the returned length; for a number that is not open it returns -1 and the entry
    // is skipped.
    auto open_descriptors_on = [](const std::string& path) {
        int n = 0;
        for (int fd = 0; fd < 1024; ++fd) {
            char link[64], target[4096];
            snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
            ssize_t len = readlink(link, target, sizeof target - 1);
            if (len > 0 && std::string(target, static_cast<size_t>(len)) == path) ++n;
        }
        return n;
    };
    {
        // Lives in an inner block so that its destructor runs before the second count. The
        // fixture's vm would outlast the test body.
        VM_CONTROLLER owner;
        owner.machine_name = "kv";
        owner.disk_image_name = "vm.vdi";
        owner.floppy_image_name = "floppy.img";
        owner.enable_floppyio = true;
        quietly([&] { create_machine(owner); });
        ASSERT_NE(owner.floppy_channel, nullptr);
        // Exactly one: zero would mean that the final check proves nothing, and two that a
        // descriptor had been duplicated or opened again.
        EXPECT_EQ(open_descriptors_on(slot.slot + "/floppy.img"), 1);
    }
    EXPECT_EQ(open_descriptors_on(slot.slot + "/floppy.img"), 0);
}

// The message field tells whether an error report is expected on stderr. It is separate from the
// result, since an answer without the VM's name returns 0 and is still reported, while "not found"
// returns an error and is not.
struct RegistrationCase {
    const char* name;
    const char* respond;
    int result;
    bool message;
};

// An answer counts as "not found" only when the tool reports an error with that code. The same
// code inside the description of a registered VM must not change the result.
TEST_F(Provision, CheckRegistrationReadsTheAnswer) {
    const RegistrationCase cases[] = {
        {"registered", "echo 'name=\"kv\"'; echo 'VMState=\"poweroff\"'", 0, false},
        {"not found",
         "echo 'VBoxManage: error: Could not find a registered machine named kv'; echo "
         "'VBoxManage: error: Details: code VBOX_E_OBJECT_NOT_FOUND (0x80bb0001)'",
         RC_NOT_FOUND, false},
        {"other failure", "echo 'VBoxManage: error: error (0x80004005)'",
         static_cast<int32_t>(0x80004005u), true},
        {"answer without the name", "echo 'name=\"other\"'", 0, true},
        // The answer repeats the VM's description, which may hold anything.
        {"registered, the code in its description",
         "echo 'name=\"kv\"'; echo 'description=\"VBOX_E_OBJECT_NOT_FOUND\"'; echo "
         "'VMState=\"poweroff\"'",
         0, false},
        {"usage error", "echo 'VBoxManage: error: Unknown option: --machinereadable'; exit 2", -2,
         true},
    };
    for (const RegistrationCase& c : cases) {
        // Replaces the previous answer of the same tool; the recorded calls keep adding up, which
        // is why only the last one is checked after the loop.
        tool.respond(c.respond);
        int r = 1;
        std::string err = quietly([&] { r = check_registration(vm); });
        EXPECT_EQ(r, c.result) << c.name;
        // The search result is compared with c.message, so the row fails both when a report is
        // missing and when one appears unexpectedly. The reported command shows "-q" and the shell
        // quotes, neither of which is in the recorded calls.
        EXPECT_EQ(err.find("Error in registration for VM: " + std::to_string(c.result) +
                           "\nArguments:\nVBoxManage -q showvminfo 'kv' --machinereadable\n"
                           "Output:\n") != std::string::npos,
                  c.message)
            << c.name << ": " << err;
    }
    EXPECT_EQ(tool.call_lines().back(), "showvminfo kv --machinereadable");
}

// The settings file is looked for in a folder named after the machine, inside the slot:
// kv/kv.vbox. The first check runs before the file exists to show that the answer depends on it.
TEST_F(Provision, RegisterMachineUsesTheSettingsFileInTheSlot) {
    EXPECT_FALSE(has_machine_file(vm));
    mkdir("kv", 0755);
    write_file("kv/kv.vbox", "<VirtualBox/>");
    EXPECT_TRUE(has_machine_file(vm));
    std::string err = quietly([&] { EXPECT_EQ(register_machine(vm), 0); });
    // Later commands address the VM through machine_ref, so registration has to set it.
    EXPECT_EQ(vm.machine_ref, "kv");
    EXPECT_NE(err.find(" Register VM. (kv, slot#3) \n"), std::string::npos);
    EXPECT_EQ(tool.call_lines(), Lines{"registervm " + slot.slot + "/kv/kv.vbox"});
}

// Any tool error makes the disk count as not registered, with or without a known code. The last
// row puts the same error texts into a path and a VM name of a normal answer, where they must have
// no effect.
TEST_F(Provision, DiskRegistrationDetection) {
    const struct {
        const char* respond;
        bool registered;
    } cases[] = {
        {"echo 'UUID: 1234'", true},
        {"echo 'VBoxManage: error: VBOX_E_FILE_ERROR (0x80bb0004)'", false},
        {"echo 'VBoxManage: error: Details: code VBOX_E_OBJECT_NOT_FOUND'", false},
        {"echo 'VBoxManage: error: UUID {x} of the medium does not match the value {y}'", false},
        {"echo 'VBoxManage: error: failed (0x80004005)'", false},
        {"echo 'VBoxManage: error: Unknown option: --x'; exit 1", false},
        // Names of the VMs that use the disk, and its path, are printed too.
        {"echo 'UUID: 1234'; echo 'Location: /slots/VBOX_E_FILE_ERROR/vm.vdi'; echo 'In use by "
         "VMs:  VBOX_E_OBJECT_NOT_FOUND does not match the value (UUID: 8c7d-11)'",
         true},
    };
    for (const auto& c : cases) {
        tool.respond(c.respond);
        EXPECT_EQ(disk_already_registered(vm), c.registered) << c.respond;
    }
    EXPECT_EQ(tool.call_lines().back(), "showhdinfo " + slot.slot + "/vm.vdi");
}

// In a standalone run, a disk in use by a VM with another name is left as it is and
// RC_NEEDS_CLEANUP is returned; only a leftover VM of the standalone name is removed.
TEST_F(Provision, StandaloneRunLeavesAnotherVmsDiskAlone) {
    vm.machine_name = STANDALONE_MACHINE_NAME;
    const struct {
        const char* owner;
        bool removed;
    } cases[] = {{"tavro_0123456789abcdef", false}, {"tavro_standalone", true}};
    for (const auto& c : cases) {
        // showhdinfo names the owner of the disk, which drives the decision. The snapshot answer
        // is needed only in the second row, where removal goes ahead and lists snapshots first.
        tool.respond(std::string("case \"$2\" in showhdinfo) echo 'In use by VMs:  ") + c.owner +
                     " (UUID: 8c7d-11)';; snapshot) echo 'This machine does not have any "
                     "snapshots';; esac");
        // Both rows share one tool, so the number of earlier calls is kept and only the calls made
        // after it are examined.
        int calls = static_cast<int>(tool.call_lines().size());
        int r = 0;
        std::string err = quietly([&] { r = remove_stale_registration(vm); });
        EXPECT_EQ(r, c.removed ? 0 : RC_NEEDS_CLEANUP) << c.owner;
        Lines all = tool.call_lines();
        Lines made(all.begin() + calls, all.end());
        EXPECT_EQ(has_prefix(made, "unregistervm"), c.removed) << c.owner;
        EXPECT_EQ(has_prefix(made, "snapshot"), c.removed) << c.owner;
        if (!c.removed) {
            EXPECT_NE(err.find("NOTE: The disk image belongs to VM '" + std::string(c.owner) +
                               "'; a standalone run leaves it alone."),
                      std::string::npos)
                << err;
        }
    }
}

TEST_F(Provision, StaleRegistrationOfTheDiskIsRemovedWithoutTheMedia) {
    vm.enable_floppyio = true;
    // The usage line names the VM's UUID first and then a snapshot's in brackets. The commands
    // below must use 8c7d-11, not 22.
    tool.respond(
        "case \"$2\" in showhdinfo) echo 'In use by VMs:  old (UUID: 8c7d-11) [s (UUID: 22)]';;"
        " snapshot) echo 'This machine does not have any snapshots';; esac");
    std::string err;
    err = quietly([&] { EXPECT_EQ(remove_stale_registration(vm), 0); });
    // The stale VM is addressed by UUID, and the name of its bandwidth group is built from the
    // same reference: 8c7d-11_net.
    EXPECT_EQ(vm.machine_ref, "8c7d-11");
    const std::string s = slot.slot;
    // The controllers go before "unregistervm --delete", since that command also deletes disk
    // images still attached to the VM. The media are then closed without --delete, which keeps the
    // image files for the new VM.
    const Lines expected = {
        "showhdinfo " + s + "/vm.vdi",
        "snapshot 8c7d-11 list",
        "bandwidthctl 8c7d-11 remove 8c7d-11_net",
        "storagectl 8c7d-11 --name Hard Disk Controller --remove",
        "storagectl 8c7d-11 --name Floppy Controller --remove",
        "unregistervm 8c7d-11 --delete",
        "closemedium disk " + s + "/vm.vdi",
        "closemedium floppy " + s + "/floppy.img",
    };
    EXPECT_EQ(tool.call_lines(), expected);
}

// The fake prints nothing for showhdinfo, so no owner is found and no VM is unregistered. Closing
// the media is still attempted, once for each, and its failure does not affect the result of 0.
TEST_F(Provision, StaleMediaWithoutAMachineAreClosed) {
    for (bool floppy : {false, true}) {
        Slot fresh;
        FakeTool fake(fresh);
        vm.enable_floppyio = floppy;
        fake.respond(
            "case \"$2\" in closemedium) echo 'VBoxManage: error: busy (0x80004005)';; esac");
        EXPECT_EQ(remove_stale_registration(vm), 0);
        Lines expected = {"showhdinfo " + fresh.slot + "/vm.vdi",
                          "closemedium disk " + fresh.slot + "/vm.vdi"};
        if (floppy) expected.push_back("closemedium floppy " + fresh.slot + "/floppy.img");
        EXPECT_EQ(fake.call_lines(), expected);
    }
}

// Removal goes through the whole sequence even when the commands in it fail, and reports success
// without retrying any of them.
TEST_F(Provision, DeregisterRemovesControllersBeforeTheMachine) {
    vm.machine_ref = "kv";
    vm.version_text = "5.0.0";
    // The final echo runs for every command, so everything fails here, while the snapshot list
    // also gets its "no snapshots" line.
    tool.respond(
        "case \"$2 $4\" in 'snapshot list') echo 'This machine does not have any "
        "snapshots';; esac\necho 'VBoxManage: error: fails (0x80004005)'");
    std::string err = quietly([&] { EXPECT_EQ(deregister_machine(vm, true), 0); });
    const std::string s = slot.slot;
    // Here the disk is closed with --delete, unlike in the stale removal above, so the image file
    // is removed as well.
    const Lines expected = {
        "snapshot kv list",
        "bandwidthctl kv remove kv_net",
        "storagectl kv --name Hard Disk Controller --remove",
        "unregistervm kv --delete",
        "closemedium disk " + s + "/vm.vdi --delete",
    };
    EXPECT_EQ(tool.call_lines(), expected) << "no floppy commands without the floppy";
    EXPECT_EQ(err.find("Error in"), std::string::npos) << "failures are ignored silently";
    for (const char* m :
         {" Deregistering VM.\n", " Removing storage controller(s) from VM.\n",
          " Removing VM from VirtualBox.\n", " Removing virtual disk drive from VirtualBox.\n"}) {
        EXPECT_NE(err.find(m), std::string::npos) << m;
    }
}

// Indentation shows nesting, so working from the last line up deletes children before their
// parents. The asterisk marks the current snapshot.
TEST_F(Provision, PruneSnapshotsFromTheLastLineUp) {
    vm.machine_ref = "kv";
    // The doubled backslashes leave "\n" for the shell's printf to expand. The last line has a
    // UUID but is not a snapshot entry, and it must not lead to a delete.
    const char* listing =
        "   Name: tavro_10 (UUID: aaaa-1)\\n"
        "      Name: tavro_20 (UUID: bbbb-2) *\\n"
        "         Name: tavro_30 (UUID: cccc-3)\\n"
        "trailing text (UUID: dddd-4)";
    tool.respond(std::string("case \"$4\" in list) printf '") + listing + "';; esac");
    EXPECT_EQ(prune_snapshots(vm, false), 0);
    // Without delete_all the current snapshot, bbbb-2, is passed over and the walk continues to
    // its parent.
    EXPECT_EQ(tool.call_lines(), (Lines{"snapshot kv list", "snapshot kv delete cccc-3",
                                        "snapshot kv delete aaaa-1"}));

    Slot fresh;
    FakeTool all(fresh);
    all.respond(std::string("case \"$4\" in list) printf '") + listing + "';; esac");
    // With delete_all the current snapshot is deleted too, in its place in the same bottom-up
    // order.
    EXPECT_EQ(prune_snapshots(vm, true), 0);
    EXPECT_EQ(all.call_lines(), (Lines{"snapshot kv list", "snapshot kv delete cccc-3",
                                       "snapshot kv delete bbbb-2", "snapshot kv delete aaaa-1"}));
}

// Having no snapshots is a success even though the tool exits with 1, whereas a failed delete is
// returned and ends the walk.
TEST_F(Provision, PruneSnapshotsStopsAtNoSnapshotsOrAFailedDelete) {
    vm.machine_ref = "kv";
    // The tool's answer for no snapshots, with exit status 1 and no code.
    tool.respond("echo 'This machine does not have any snapshots'; exit 1");
    for (bool delete_all : {false, true}) {
        int r = 1;
        quietly([&] { r = prune_snapshots(vm, delete_all); });
        EXPECT_EQ(r, 0) << delete_all;
    }
    EXPECT_EQ(tool.call_lines(), (Lines{"snapshot kv list", "snapshot kv list"}));

    Slot fresh;
    FakeTool failing(fresh);
    failing.respond(
        "case \"$4\" in list) printf 'Name: a (UUID: u1)\\nName: b (UUID: u2)\\n';;"
        " delete) echo 'VBoxManage: error: locked (0x80004005)';; esac");
    int r = 0;
    std::string err = quietly([&] { r = prune_snapshots(vm, false); });
    EXPECT_EQ(r, static_cast<int32_t>(0x80004005u));
    // u2 is on the last line and is tried first. It fails, is not tried again, and u1 is left
    // alone.
    EXPECT_EQ(failing.call_lines(), (Lines{"snapshot kv list", "snapshot kv delete u2"}));
    EXPECT_NE(err.find("Error in delete stale snapshot for VM"), std::string::npos);
}

// Switching the cable is recorded in network_off and sent to the tool, by modifyvm for a VM that
// is not running and by controlvm for one that is.
TEST_F(Provision, CableFollowsTheRequest) {
    // Set by hand because no creation or registration has run in this test to fill it in.
    vm.machine_ref = "kv";
    std::string err = quietly([&] { EXPECT_EQ(set_cable_connected(vm, false), 0); });
    EXPECT_TRUE(vm.network_off);
    EXPECT_NE(err.find(" Disabling network access for VM.\n"), std::string::npos);
    tool.respond("echo 'VBoxManage: error: nope (0x80004005)'");
    err = quietly([&] { set_cable_connected(vm, true); });
    EXPECT_FALSE(vm.network_off) << "set before the command, whatever its result";
    EXPECT_NE(err.find(" Enabling network access for VM.\n"), std::string::npos);
    EXPECT_NE(err.find("Error in enable network for VM"), std::string::npos);
    Lines lines = tool.call_lines();
    EXPECT_EQ(lines[0], "modifyvm kv --cableconnected1 off");
    // The first of the six attempts that the failing answer causes.
    EXPECT_EQ(lines[1], "modifyvm kv --cableconnected1 on");

    // A running VM cannot be modified: its link is switched instead.
    vm.is_online = true;
    // Clears the failing answer, so the two calls below succeed at the first attempt.
    tool.respond("");
    quietly([&] { EXPECT_EQ(set_cable_connected(vm, false), 0); });
    quietly([&] { EXPECT_EQ(set_cable_connected(vm, true), 0); });
    lines = tool.call_lines();
    ASSERT_EQ(lines.size(), 9u);  // one call, six failed attempts, two calls
    EXPECT_EQ(lines[lines.size() - 2], "controlvm kv setlinkstate1 off");
    EXPECT_EQ(lines.back(), "controlvm kv setlinkstate1 on");
}

}  // namespace
