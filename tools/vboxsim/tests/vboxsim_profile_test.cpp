// Black-box tests of the release profiles of the simulated VBoxManage: what
// differs between the VirtualBox versions volunteers run.

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "shell_word.h"
#include "sim_text.h"
#include "vboxsim_calls.h"

namespace {

// Runs the built VBoxManage through a shell, in a throwaway VirtualBox home, and checks which
// texts, exit codes and files each simulated release gives. A test puts a profile line into the
// rules file of that home, and the calls after it answer as that release. The rules file is
// replaced whole each time, so a case that adds another rule has to repeat its profile line. One
// helper carries every call of the tool, and the machine helpers build on it. What one call leaves
// for the next lies in files under the test's root folder, which is deleted once the VM processes
// are dead.
struct RUN_RESULT {
    // Stays -1 when the shell did not exit normally, a value that no expected exit code equals.
    int status = -1;
    std::string out;
    std::string err;
};

// Asks the password database for the effective user id instead of trusting the environment,
// because the tool compares LOGNAME and USER with that id. A user without an entry gives an empty
// name.
std::string effective_user() {
    const struct passwd* pw = getpwuid(geteuid());
    return pw ? pw->pw_name : "";
}

// Gives each test its own root with two folders: home_ holds the tool's registry and rules, slot_
// holds the machines and is the working directory of the calls. Nothing carries over from one test
// to the next.
class VboxSimProfile : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string pattern =
            std::filesystem::temp_directory_path().string() + "/vboxsim-profile-XXXXXX";
        // mkdtemp writes the final name over the six X's, so it needs the string's own writable
        // buffer; pattern holds the real path afterwards.
        ASSERT_NE(mkdtemp(&pattern[0]), nullptr);
        root_ = pattern;
        home_ = root_ + "/home";
        slot_ = root_ + "/slot";
        ASSERT_TRUE(make_directories(home_));
        ASSERT_TRUE(make_directories(slot_));
    }

    void TearDown() override {
        // The VM processes go first: they outlive the call that started them and could still write
        // below root_ while it is being removed.
        vboxsim::kill_vm_processes(home_);
        std::string command = "rm -rf " + shell_word(root_);
        if (system(command.c_str()) != 0) ADD_FAILURE() << "cannot remove " << root_;
    }

    // Replaces the whole rules file, so earlier rules end here and an empty text brings the
    // default release back. A failed ASSERT in this helper leaves the helper, not the test that
    // called it.
    void rules(const std::string& text) {
        ASSERT_TRUE(write_file_atomic(home_ + "/vboxsim-faults", text));
    }

    // Runs VBoxManage -q with the arguments; LOGNAME and USER name the
    // effective user unless login_name is given.
    RUN_RESULT vbm(const std::vector<std::string>& args, const std::string& login_name = "") {
        std::string user = login_name.empty() ? effective_user() : login_name;
        // The command passes through a shell, so each path and argument is quoted as one word. The
        // cd makes relative paths resolve in slot_, and the speed-up of 20 turns 20 simulated
        // seconds into one real second.
        std::string command = "cd " + shell_word(slot_) +
                              " && env VBOX_USER_HOME=" + shell_word(home_) +
                              " HOME=" + shell_word(root_) + " LOGNAME=" + shell_word(user) +
                              " USER=" + shell_word(user) + " KELVORN_TEST_SPEEDUP=20 " +
                              shell_word(std::string(VBOXSIM_BIN_DIR) + "/VBoxManage") + " -q";
        for (const auto& a : args) command += " " + shell_word(a);
        // Both streams go to fixed file names that the next call overwrites, so calls within one
        // test have to run one after another.
        command += " >" + shell_word(root_ + "/out") + " 2>" + shell_word(root_ + "/err");
        RUN_RESULT r;
        int raw = system(command.c_str());
        // The raw value of system() is a wait status; the exit code has to be taken out of it
        // before it can be compared.
        r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
        read_file(root_ + "/out", r.out);
        read_file(root_ + "/err", r.err);
        return r;
    }

    // The base folder is slot_, so the machine's files land in slot_/<vm>/, where the tests look
    // for its log. As in rules(), a failure ends the helper alone.
    void create_vm(const std::string& vm) {
        RUN_RESULT r = vbm(
            {"createvm", "--name", vm, "--basefolder", slot_, "--ostype", "Linux26", "--register"});
        ASSERT_EQ(r.status, 0) << r.err;
    }

    // Hands back stdout alone. A failed call therefore shows up as a text in which the expected
    // line is not found.
    std::string info(const std::string& vm) {
        return vbm({"showvminfo", vm, "--machinereadable"}).out;
    }

    std::string root_, home_, slot_;
};

// The warnings share stdout with the version, so a caller that wants the version has to take the
// last line. The user warning is expected from 7.0.18 and 7.2.6 but not from 7.0.15.
TEST_F(VboxSimProfile, VersionLineWithTheWarningsBeforeIt) {
    const std::string user_warning =
        "WARNING: Environment variable LOGNAME or USER does not correspond to effective user "
        "id.\n";
    // A profile without a revision gets r100000, so "7.2.6" answers "7.2.6r100000", and one that
    // cannot be parsed leaves 7.0.14r161095 in force. In the version rule's row the printed text
    // is 4.3, yet the warning still appears, because the profile and not the text decides about
    // it.
    const struct {
        const char* name;
        const char* rules;
        const char* login;  // "" for the effective user
        std::string out;
    } cases[] = {
        {"default", "", "", "7.0.14r161095\n"},
        {"distribution build", "profile 6.1.50_Ubuntur161033\n", "", "6.1.50_Ubuntur161033\n"},
        {"no revision given", "profile 7.2.6\n", "", "7.2.6r100000\n"},
        {"7.0.18 as its user", "profile 7.0.18r162988\n", "", "7.0.18r162988\n"},
        {"7.0.18 under a service account", "profile 7.0.18r162988\n", "someone-else",
         user_warning + "7.0.18r162988\n"},
        {"7.0.15 under a service account", "profile 7.0.15r162000\n", "someone-else",
         "7.0.15r162000\n"},
        {"7.2.6 under a service account", "profile 7.2.6_SUSEr170000\n", "someone-else",
         user_warning + "7.2.6_SUSEr170000\n"},
        {"version rule prints its text", "profile 7.0.18r162988\nversion 4.3\n", "someone-else",
         user_warning + "4.3\n"},
        {"unreadable profile keeps the default", "profile seven\n", "", "7.0.14r161095\n"},
    };
    for (const auto& c : cases) {
        rules(c.rules);
        RUN_RESULT r = vbm({"--version"}, c.login);
        EXPECT_EQ(r.status, 0) << c.name;
        EXPECT_EQ(r.out, c.out) << c.name;
        // Stderr stays empty even in the rows with a warning, which pins the warning to stdout.
        EXPECT_EQ(r.err, "") << c.name;
    }

    // The kernel driver's banner comes first, from the script that starts
    // the tool.
    rules("profile 7.0.18r162988\ndriver-warning\n");
    // The foreign login name brings the user warning as well, so the order of the two warnings can
    // be checked.
    RUN_RESULT r = vbm({"--version"}, "someone-else");
    EXPECT_EQ(r.out.rfind("WARNING: The vboxdrv kernel module is not loaded.", 0), 0u) << r.out;
    // The 14 is the length of "7.0.18r162988\n". Comparing just the tail leaves the length of the
    // driver banner open while fixing that the user warning stands directly before the version.
    EXPECT_EQ(r.out.substr(r.out.size() - user_warning.size() - 14),
              user_warning + "7.0.18r162988\n");
}

// Release 4.2 knows only --sataportcount and the releases from 4.3 on only --portcount. Both
// spellings are tried on each side of that change, and the refused one must also leave the machine
// as it was.
TEST_F(VboxSimProfile, SataPortCountSpellingByRelease) {
    const struct {
        const char* profile;
        const char* option;
        bool rejected;
    } cases[] = {
        {"4.2.16r86992", "--sataportcount", false}, {"4.2.16r86992", "--portcount", true},
        {"4.3.0r91033", "--sataportcount", true},   {"4.3.0r91033", "--portcount", false},
        {"5.2.44r139111", "--sataportcount", true}, {"6.1.50r161033", "--sataportcount", true},
        {"7.0.14r161095", "--sataportcount", true}, {"7.2.6", "--portcount", false},
    };
    int n = 0;
    for (const auto& c : cases) {
        rules(std::string("profile ") + c.profile + "\n");
        // The cases share one home, where a second createvm of the same name would be refused, so
        // each case gets a fresh machine without controllers.
        const std::string vm = "vm" + std::to_string(n++);
        create_vm(vm);
        RUN_RESULT r = vbm({"storagectl", vm, "--name", "Hard Disk Controller", "--add", "sata",
                            "--controller", "IntelAhci", "--hostiocache", "off", c.option, "1"});
        const std::string what = std::string(c.profile) + " " + c.option;
        // Read after the storagectl call, so it tells whether the controller was really made,
        // whatever the call itself reported.
        std::string shown = info(vm);
        if (c.rejected) {
            EXPECT_EQ(r.status, 1) << what;
            EXPECT_EQ(r.out, "") << what;
            // The logo even under -q, the usage, then the error; no "(0x" code.
            const std::string profile = c.profile;
            // The logo shows the version without its revision: "4.2.16r86992" is cut at the 'r' to
            // "4.2.16".
            const std::string logo = " Command Line Management Interface Version " +
                                     profile.substr(0, profile.find('r')) + "\n";
            EXPECT_EQ(r.err.rfind("Oracle ", 0), 0u) << r.err;
            // The logo's text has to begin before the first line break, so it belongs to the first
            // line. A missing logo gives npos, which is not less, and fails too.
            EXPECT_LT(r.err.find(logo), r.err.find("\n")) << r.err;
            EXPECT_NE(r.err.find("\nUsage:\n\nVBoxManage storagectl"), std::string::npos) << r.err;
            const std::string error =
                std::string("\nVBoxManage: error: Unknown option: ") + c.option + "\n";
            // Checked first because the subtraction below would wrap around on a shorter text.
            ASSERT_GE(r.err.size(), error.size());
            // The error has to be the very last line, after the usage text; a reader that takes
            // the end of stderr gets the reason.
            EXPECT_EQ(r.err.substr(r.err.size() - error.size()), error) << what;
            EXPECT_EQ(r.err.find("(0x"), std::string::npos);
            EXPECT_EQ(shown.find("Hard Disk Controller"), std::string::npos) << what;
        } else {
            EXPECT_EQ(r.status, 0) << what << ": " << r.err;
            EXPECT_EQ(r.err, "") << what;
            EXPECT_NE(shown.find("storagecontrollername0=\"Hard Disk Controller\""),
                      std::string::npos)
                << what;
            EXPECT_NE(shown.find("storagecontrollerportcount0=\"1\""), std::string::npos) << what;
        }
    }
}

TEST_F(VboxSimProfile, ModifyvmOptionsByRelease) {
    const std::string audio_warning =
        "Warning: --audio is deprecated and will be removed soon. Use --audio-driver instead!\n";
    // The refused --audio-driver row expects audio="pulse", the value the machine had before, so
    // it proves that a refused option changes nothing.
    const struct {
        const char* profile;
        const char* option;
        const char* value;
        int status;
        std::string err_end;  // the end of stderr; "" for nothing at all
        const char* shown;    // a line of the machine-readable information afterwards
    } cases[] = {
        {"7.0.6r155176", "--audio", "none", 0, audio_warning, "audio=\"none\""},
        {"7.2.6", "--audio", "none", 0, audio_warning, "audio=\"none\""},
        {"7.0.4r154605", "--audio", "none", 0, "", "audio=\"none\""},
        {"6.1.50r161033", "--audio", "none", 0, "", "audio=\"none\""},
        {"6.1.50r161033", "--audio-driver", "none", 1,
         "VBoxManage: error: Unknown option: --audio-driver\n", "audio=\"pulse\""},
        {"7.0.0r154998", "--audio-driver", "none", 0, "", "audio=\"none\""},
        {"6.1.0r135406", "--clipboard", "disabled", 1,
         "VBoxManage: error: Unknown option: --clipboard\n", nullptr},
        {"6.1.2r135662", "--clipboard", "disabled", 1,
         "VBoxManage: error: Unknown option: --clipboard\n", nullptr},
        {"6.1.4r136177", "--clipboard", "disabled", 0, "", "clipboard=\"disabled\""},
        {"6.0.24r139119", "--clipboard", "disabled", 0, "", "clipboard=\"disabled\""},
        {"7.0.18r162988", "--clipboard", "disabled", 0, "", "clipboard=\"disabled\""},
    };
    int n = 0;
    for (const auto& c : cases) {
        rules(std::string("profile ") + c.profile + "\n");
        const std::string vm = "vm" + std::to_string(n++);
        create_vm(vm);
        RUN_RESULT r = vbm({"modifyvm", vm, c.option, c.value});
        const std::string what = std::string(c.profile) + " " + c.option;
        EXPECT_EQ(r.status, c.status) << what << ": " << r.err;
        EXPECT_EQ(r.out, "") << what;
        if (c.err_end.empty()) {
            EXPECT_EQ(r.err, "") << what;
        } else if (c.status == 0) {
            // A warning on a successful call must be the whole of stderr, while a refusal puts the
            // usage text in front and can be compared at its end alone.
            EXPECT_EQ(r.err, c.err_end) << what;
        } else {
            EXPECT_NE(r.err.find("\nUsage:\n\nVBoxManage modifyvm"), std::string::npos) << r.err;
            ASSERT_GE(r.err.size(), c.err_end.size()) << what;
            EXPECT_EQ(r.err.substr(r.err.size() - c.err_end.size()), c.err_end) << what;
        }
        // The rows with nullptr have no line to look for: their clipboard option was refused.
        if (c.shown) {
            EXPECT_NE(info(vm).find(c.shown), std::string::npos) << what;
        }
    }

    // A machine that is not there is reported without the warning first.
    rules("profile 7.0.18r162988\n");
    RUN_RESULT missing = vbm({"modifyvm", "nowhere", "--audio", "none"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.err.find("Warning:"), std::string::npos) << missing.err;
}

// The listing depends on the release in its column width, the name of the pack, the crypto line
// and whether a remote desktop module is named.
TEST_F(VboxSimProfile, ExtensionPackByRelease) {
    rules("profile 6.1.50r161033\n");
    // Compared as a whole, so the blanks count: 6.1 starts its values in column 15, while the 7.x
    // rows further down start them in column 17, which leaves room for the longer "Crypto Module:"
    // label.
    EXPECT_EQ(vbm({"list", "extpacks"}).out,
              "Extension Packs: 1\n"
              "Pack no. 0:   Oracle VM VirtualBox Extension Pack\n"
              "Version:      6.1.50\n"
              "Revision:     161033\n"
              "Edition:      \n"
              "Description:  Oracle Cloud Infrastructure integration, USB 2.0 and USB 3.0 Host "
              "Controller, Host Webcam, VirtualBox RDP, PXE ROM, Disk Encryption, NVMe.\n"
              "VRDE Module:  VBoxVRDP\n"
              "Usable:       true\n"
              "Why unusable: \n");

    // The name changes between 7.1.0 and 7.1.2, and 7.2.6 leaves the VRDE value empty. The line
    // breaks at both ends of vrde_line tie it to a full line, so an empty value cannot match a
    // line that names a module.
    const struct {
        const char* profile;
        const char* name_line;
        const char* vrde_line;
        bool crypto;
    } cases[] = {
        {"5.2.44r139111", "Pack no. 0:   Oracle VM VirtualBox Extension Pack\n",
         "\nVRDE Module:  VBoxVRDP\n", false},
        {"7.0.0r154998", "Pack no. 0:   Oracle VM VirtualBox Extension Pack\n",
         "\nVRDE Module:    VBoxVRDP\n", true},
        {"7.1.0r164728", "Pack no. 0:   Oracle VM VirtualBox Extension Pack\n",
         "\nVRDE Module:    VBoxVRDP\n", true},
        {"7.1.2r164945", "Pack no. 0:   Oracle VirtualBox Extension Pack\n",
         "\nVRDE Module:    VBoxVRDP\n", true},
        {"7.2.4", "Pack no. 0:   Oracle VirtualBox Extension Pack\n",
         "\nVRDE Module:    VBoxVRDP\n", true},
        {"7.2.6", "Pack no. 0:   Oracle VirtualBox Extension Pack\n", "\nVRDE Module:    \n", true},
    };
    for (const auto& c : cases) {
        rules(std::string("profile ") + c.profile + "\n");
        std::string out = vbm({"list", "extpacks"}).out;
        EXPECT_NE(out.find(c.name_line), std::string::npos) << c.profile << "\n" << out;
        EXPECT_NE(out.find(c.vrde_line), std::string::npos) << c.profile << "\n" << out;
        // Compares presence with the flag, so a crypto line that turns up in 5.2 fails just as one
        // missing in 7.0 does.
        EXPECT_EQ(out.find("\nCrypto Module:  VBoxPuelCrypto\n") != std::string::npos, c.crypto)
            << c.profile;
    }
}

// The vmsave/vmload line is new in 7.0; the processor count has to be there in both releases.
TEST_F(VboxSimProfile, HostInformationByRelease) {
    for (const char* profile : {"6.1.50r161033", "7.0.0r154998"}) {
        rules(std::string("profile ") + profile + "\n");
        RUN_RESULT r = vbm({"list", "hostinfo"});
        EXPECT_EQ(r.status, 0);
        EXPECT_NE(r.out.find("\nProcessor count: "), std::string::npos) << profile;
        // The first digit of the profile picks the expectation: '7' wants the line, '6' wants it
        // absent.
        EXPECT_EQ(r.out.find("\nProcessor supports virt. vmsave/vmload: no\n") != std::string::npos,
                  profile[0] == '7')
            << profile;
    }
}

// Follows from the listing above: in 7.2.6 the pack names no remote desktop module, so a machine
// that asks for one cannot start, while in 7.2.4 it can.
TEST_F(VboxSimProfile, RemoteDesktopFromThePackFailsTheStartFrom726) {
    for (const char* profile : {"7.2.4", "7.2.6"}) {
        rules(std::string("profile ") + profile + "\n");
        const std::string vm = std::string("vm_") + profile;
        create_vm(vm);
        // Both releases accept the setting; the difference shows at the start and not here.
        ASSERT_EQ(vbm({"modifyvm", vm, "--vrde", "on", "--vrdeextpack", "default"}).status, 0);
        RUN_RESULT r = vbm({"startvm", vm, "--type", "headless"});
        std::string log;
        // The result is not checked because an unreadable log leaves the text empty, and the
        // searches below then fail.
        read_file(slot_ + "/" + vm + "/Logs/VBox.log", log);
        if (std::string(profile) == "7.2.4") {
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_NE(log.find("VirtualBox VM 7.2.4 r"), std::string::npos) << log;
            // The pack's line in the log carries the revision r100000 too, since this profile
            // gives none of its own.
            EXPECT_NE(log.find("  Oracle VirtualBox Extension Pack (Version: 7.2.4 r100000; VRDE "
                               "Module: VBoxVRDP)"),
                      std::string::npos)
                << log;
            vbm({"controlvm", vm, "poweroff"});
        } else {
            EXPECT_EQ(r.status, 1);
            EXPECT_NE(r.err.find("Failed to launch the Remote Desktop Extension server "
                                 "(VERR_GENERAL_FAILURE)"),
                      std::string::npos)
                << r.err;
            EXPECT_NE(r.err.find("NS_ERROR_FAILURE (0x80004005)"), std::string::npos);
            // This kind of failure comes late enough for the VM process to have written its log,
            // unlike the start failures of the distribution builds below.
            EXPECT_NE(log.find("Power up failed (vrc=VERR_GENERAL_FAILURE"), std::string::npos)
                << log;
            // The failed start must not leave the machine locked or in a starting state.
            EXPECT_NE(info(vm).find("VMState=\"poweroff\""), std::string::npos);
        }
    }
}

// A distribution's build: no Oracle pack; without the kernel driver the
// banner of its script before every answer, the processor's virtualization
// unseen, and a start that fails (on Debian's, before the VM writes a log).
TEST_F(VboxSimProfile, DistributionBuildsWithoutTheDriver) {
    const std::string debian_banner =
        "WARNING: The character device /dev/vboxdrv does not exist.\n"
        "\t Please install the virtualbox-dkms package and the appropriate\n"
        "\t headers, most likely linux-headers-generic.\n"
        "\n"
        "\t You will not be able to start VMs until this problem is fixed.\n";
    const std::string oracle_banner_start = "WARNING: The vboxdrv kernel module is not loaded.";
    // The two flags are independent: one debian row lists a pack and the other does not, and of
    // the rows with the general banner one has a pack and one has none.
    const struct {
        const char* profile;
        bool pack;    // a pack is listed: Oracle's, or the VNC pack Debian ships
        bool debian;  // Debian's banner and start failure
    } cases[] = {
        {"7.2.22_Debianr175245", true, true},
        {"6.1.50_Ubuntur161033", false, true},
        {"7.2.6_SUSEr170000", false, false},
        {"7.2.22r175245", true, false},
    };
    int n = 0;
    for (const auto& c : cases) {
        const std::string profile = std::string("profile ") + c.profile + "\n";
        rules(profile);
        const std::string vm = "vm" + std::to_string(n++);
        create_vm(vm);
        // The pack and host answers are read once without a driver rule, so the "no" expected
        // further down is known to come from the rule and not from the profile.
        RUN_RESULT packs = vbm({"list", "extpacks"});
        EXPECT_EQ(packs.out == "Extension Packs: 0\n", !c.pack) << c.profile << "\n" << packs.out;
        EXPECT_NE(vbm({"list", "hostinfo"}).out.find("Processor supports HW virtualization: yes\n"),
                  std::string::npos)
            << c.profile;

        // Both rules take the driver away; driver-warning also prints the banner, driver-missing
        // keeps silent. The profile line is repeated because rules() replaces the file.
        for (const char* rule : {"driver-warning\n", "driver-missing\n"}) {
            const std::string what = std::string(c.profile) + " " + rule;
            const bool banner = std::string(rule) == "driver-warning\n";
            rules(profile + rule);
            // Used in the debian branch below, where stdout is compared whole and the banner
            // stands in front of the waiting line.
            const std::string shown_banner = banner ? debian_banner : "";
            RUN_RESULT version = vbm({"--version"});
            EXPECT_EQ(version.status, 0) << what;
            // The debian rows are compared exactly; for the others just the start of the banner is
            // fixed. Without a banner the version has to stand alone.
            if (banner && c.debian) {
                EXPECT_EQ(version.out, debian_banner + c.profile + "\n") << what;
            } else if (banner) {
                EXPECT_EQ(version.out.rfind(oracle_banner_start, 0), 0u) << what << version.out;
            } else {
                EXPECT_EQ(version.out, std::string(c.profile) + "\n") << what;
            }
            RUN_RESULT host = vbm({"list", "hostinfo"});
            EXPECT_NE(host.out.find("\nProcessor supports HW virtualization: no\n"),
                      std::string::npos)
                << what;
            EXPECT_NE(host.out.find("\nProcessor count: "), std::string::npos) << what;

            const std::string log_path = slot_ + "/" + vm + "/Logs/VBox.log";
            // Each machine is started once per rule, so the log of the first start has to go
            // before the second can show whether it writes one. A file that is not there is no
            // problem for unlink here.
            unlink(log_path.c_str());
            RUN_RESULT start = vbm({"startvm", vm, "--type", "headless"});
            EXPECT_EQ(start.status, 1) << what;
            std::string log;
            bool logged = read_file(log_path, log);
            if (c.debian) {
                // Stderr is the same under both rules, since the banner goes to stdout.
                EXPECT_EQ(start.err,
                          "VBoxManage: error: The virtual machine '" + vm +
                              "' has terminated unexpectedly during startup with exit code 1 "
                              "(0x1)\n"
                              "VBoxManage: error: Details: code NS_ERROR_FAILURE (0x80004005), "
                              "component MachineWrap, interface IMachine\n")
                    << what;
                EXPECT_EQ(start.out,
                          shown_banner + "Waiting for VM \"" + vm + "\" to power on...\n")
                    << what;
                // Prints the log on failure, so that an unexpected one can be read in the test
                // report.
                EXPECT_FALSE(logged) << what << "\n" << log;
            } else {
                // In the other builds the VM process gets far enough to name the driver error,
                // both on stderr and in its log.
                EXPECT_NE(start.err.find("(VERR_VM_DRIVER_NOT_INSTALLED)"), std::string::npos)
                    << what << start.err;
                EXPECT_NE(log.find("VERR_VM_DRIVER_NOT_INSTALLED"), std::string::npos) << what;
            }
            EXPECT_NE(info(vm).find("VMState=\"poweroff\""), std::string::npos) << what;
        }
    }
}

// The start failure of a host without the driver, on any profile: no VM log.
TEST_F(VboxSimProfile, StartThatTerminatedDuringStartup) {
    create_vm("vm");
    // No profile line stands here, so the default release answers; the rule alone brings about the
    // debian kind of failure.
    rules("fail startvm terminated\n");
    RUN_RESULT r = vbm({"startvm", "vm", "--type", "headless"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "VBoxManage: error: The virtual machine 'vm' has terminated unexpectedly during "
              "startup with exit code 1 (0x1)\n"
              "VBoxManage: error: Details: code NS_ERROR_FAILURE (0x80004005), component "
              "MachineWrap, interface IMachine\n");
    std::string log;
    // read_file must return false, which means that no log was made at all, not even an empty one.
    EXPECT_FALSE(read_file(slot_ + "/vm/Logs/VBox.log", log)) << log;
}

}  // namespace

// The answers of 7.2 as Debian's 7.2.22 gives them without its driver.
TEST_F(VboxSimProfile, Release72AnswersAsMeasured) {
    // Uses driver-missing and not driver-warning, so no banner gets in front of the answers and
    // they can be compared from their first byte.
    rules("profile 7.2.22_Debianr175245\ndriver-missing\n");
    const std::string vm = "measured";
    create_vm(vm);
    EXPECT_FALSE(path_exists(slot_ + "/" + vm + "/Logs")) << "createvm makes no log folder";
    const std::string logo =
        "Oracle VirtualBox Command Line Management Interface Version 7.2.22_Debian\n"
        "Copyright (C) 2005-2025 Oracle and/or its affiliates\n\n";
    // In this release the error comes right after the logo and before the usage, the reverse of
    // the older ones. The exit code depends on the command: 2 for storagectl and an unknown
    // command, 1 for modifyvm.
    const struct {
        std::vector<std::string> args;
        int status;
        std::string err_start;  // stderr begins with it
        const char* err_part;   // and then holds it
    } usage_cases[] = {
        {{"storagectl", vm, "--name", "x", "--add", "ide", "--sataportcount", "1"},
         2,
         logo + "VBoxManage: error: Unknown option: --sataportcount\nUsage:",
         "VBoxManage storagectl"},
        {{"modifyvm", vm, "--frob", "1"},
         1,
         logo + "VBoxManage: error: Unknown option: --frob\nUsage:",
         "VBoxManage modifyvm"},
        {{"no-such-command"},
         2,
         logo + "VBoxManage: error: Invalid command 'no-such-command'\n\nUsage:",
         "VBoxManage [<general option>] <command>"},
    };
    for (const auto& c : usage_cases) {
        RUN_RESULT r = vbm(c.args);
        EXPECT_EQ(r.status, c.status) << c.args[0] << "\n" << r.err;
        EXPECT_EQ(r.out, "") << c.args[0];
        // rfind with position 0 can match at the very start alone, so it works as a "begins with"
        // test.
        EXPECT_EQ(r.err.rfind(c.err_start, 0), 0u) << c.args[0] << "\n" << r.err;
        EXPECT_NE(r.err.find(c.err_part), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("(0x"), std::string::npos) << r.err;
    }

    ASSERT_EQ(vbm({"modifyvm", vm, "--description", "about"}).status, 0);
    std::string shown = info(vm);
    EXPECT_EQ(shown.find("Encryption:"), std::string::npos) << shown;
    // The description has to follow the state, as a reader that goes through the lines in order
    // would meet them.
    EXPECT_LT(shown.find("\nVMState="), shown.find("\ndescription=\"about\"\n")) << shown;
    // The machine is registered already, so registering its settings file again must be refused
    // with this code.
    EXPECT_NE(vbm({"registervm", slot_ + "/" + vm + "/" + vm + ".vbox"})
                  .err.find("Details: code NS_ERROR_FAILURE (0x80004005), component MachineWrap"),
              std::string::npos);

    // Describing an unregistered disk registers it.
    ASSERT_TRUE(write_file_atomic(slot_ + "/loose.vdi", "disk\n"));
    // The listing before the showhdinfo call proves that writing the file alone does not register
    // it.
    EXPECT_EQ(vbm({"list", "hdds"}).out.find("loose.vdi"), std::string::npos);
    EXPECT_EQ(vbm({"showhdinfo", slot_ + "/loose.vdi"}).status, 0);
    EXPECT_NE(vbm({"list", "hdds"}).out.find("Location:       " + slot_ + "/loose.vdi"),
              std::string::npos);

    std::string packs = vbm({"list", "extpacks"}).out;
    // Though this build has no vendor pack, the listing is not empty: it holds the VNC pack with
    // its own module name.
    EXPECT_NE(packs.find("Pack no. 0:   VNC\n"), std::string::npos) << packs;
    EXPECT_NE(packs.find("\nVRDE Module:    VBoxVNC\n"), std::string::npos) << packs;

    // Without the driver the VM process ends before it writes a log.
    RUN_RESULT start = vbm({"startvm", vm, "--type", "headless"});
    EXPECT_EQ(start.status, 1);
    EXPECT_EQ(start.err,
              "VBoxManage: error: The virtual machine '" + vm +
                  "' has terminated unexpectedly during startup with exit code 1 (0x1)\n"
                  "VBoxManage: error: Details: code NS_ERROR_FAILURE (0x80004005), component "
                  "MachineWrap, interface IMachine\n");
    // Same check as after createvm: the failed start has not even made the log folder.
    EXPECT_FALSE(path_exists(slot_ + "/" + vm + "/Logs"));
    EXPECT_NE(info(vm).find("VMState=\"poweroff\""), std::string::npos);
}
