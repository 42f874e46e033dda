/*
 * Runs one fixed sequence of VBoxManage commands against a simulator and against the installed
 * tool, and compares exit status, stdout and stderr after every step. Each command template gets
 * the folder of its side filled in, runs in a shell with its streams sent to files, and is read
 * back as an answer. Both outputs are then normalised and lose the lines listed as accepted
 * differences before they are compared. The steps build on each other's machine, disk and
 * snapshots, so their order matters.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "conformance_differences.h"
#include "real_harness.h"

namespace {

// One command of the sequence. {BASE} is a fresh folder of each side,
// {DISK} the disk image in it.
struct STEP {
    // Accepted differences find their step by this text, so renaming a step here alone makes its
    // exceptions stop applying.
    const char* name;
    const char* arguments;  // after "VBoxManage -q"; "ls: DIR" lists DIR instead
    const char* view;       // "machinereadable": only the keys kelvorn reads
};

// The answers kelvorn relies on, in an order that reaches each of them.
const STEP kSequence[] = {
    {"createvm", "createvm --name cvm --basefolder {BASE} --ostype Linux26 --register", nullptr},
    {"the VM's folder after createvm", "ls: {BASE}/cvm", nullptr},
    {"showhdinfo unregistered", "showhdinfo {DISK}", nullptr},
    {"list hdds", "list hdds", nullptr},
    {"modifyvm description", "modifyvm cvm --description conformance", nullptr},
    {"showvminfo machinereadable", "showvminfo cvm --machinereadable", "machinereadable"},
    {"registervm registered", "registervm {BASE}/cvm/cvm.vbox", nullptr},
    {"storagectl sataportcount", "storagectl cvm --name x --add ide --sataportcount 1", nullptr},
    {"modifyvm unknown option", "modifyvm cvm --no-such-option 1", nullptr},
    {"unknown command", "no-such-command", nullptr},
    {"snapshot list none", "snapshot cvm list", nullptr},
    {"restorecurrent none", "snapshot cvm restorecurrent", nullptr},
    {"list extpacks", "list extpacks", nullptr},
    {"storagectl add",
     "storagectl cvm --name disks --add sata --controller IntelAhci --portcount 1", nullptr},
    {"storageattach",
     "storageattach cvm --storagectl disks --port 0 --device 0 --type hdd --medium {DISK}",
     nullptr},
    {"bandwidthctl add", "bandwidthctl cvm add cvm_net --type network --limit 1024G", nullptr},
    {"sharedfolder add", "sharedfolder add cvm --name shared --hostpath {BASE}", nullptr},
    {"snapshot take powered off", "snapshot cvm take first", nullptr},
    {"snapshot take again", "snapshot cvm take second", nullptr},
    {"snapshot list two", "snapshot cvm list", nullptr},
    // The snapshots were taken with the folder: the restore brings it back,
    // so that it can be removed again.
    {"sharedfolder remove before restore", "sharedfolder remove cvm --name shared", nullptr},
    {"restorecurrent", "snapshot cvm restorecurrent", nullptr},
    {"sharedfolder remove after restore", "sharedfolder remove cvm --name shared", nullptr},
    {"showhdinfo attached", "showhdinfo {DISK}", nullptr},
    {"startvm without driver", "startvm cvm --type headless", nullptr},
    {"the VM's folder after startvm", "ls: {BASE}/cvm", nullptr},
    {"showvminfo after startvm", "showvminfo cvm --machinereadable", "machinereadable"},
    // The clean-up as kelvorn does it: every snapshot from the last.
    {"snapshot delete second", "snapshot cvm delete second", nullptr},
    {"snapshot delete first", "snapshot cvm delete first", nullptr},
    {"snapshot list after deletes", "snapshot cvm list", nullptr},
    {"bandwidthctl remove", "bandwidthctl cvm remove cvm_net", nullptr},
    {"storagectl remove", "storagectl cvm --name disks --remove", nullptr},
    {"unregistervm delete", "unregistervm cvm --delete", nullptr},
    {"closemedium delete", "closemedium disk {DISK} --delete", nullptr},
    {"list vms at the end", "list vms", nullptr},
    {"list hdds at the end", "list hdds", nullptr},
};

struct ANSWER {
    int status = -1;
    std::string out, err;
};

// A file that cannot be opened reads as empty text.
std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
    // An empty search text matches at every position, so the loop below would never end.
    if (from.empty()) return text;
    // The search resumes behind the inserted text, so a replacement that contains the searched
    // text is not replaced again.
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

std::string shell_line(const STEP& step, const std::string& base, const std::string& tool) {
    std::string arguments = replace_all(step.arguments, "{DISK}", base + "/disk.vdi");
    arguments = replace_all(arguments, "{BASE}", base);
    // rfind from position 0 can match only at the start, which makes it a test for a prefix.
    if (arguments.rfind("ls: ", 0) == 0) return "ls " + shell_word(arguments.substr(4));
    // The arguments go in unquoted, since the shell has to split them into words; a value with a
    // space in it would fall apart.
    return tool + " -q " + arguments;
}

// What must differ between two runs of the same sequence: the folders,
// UUIDs, times, source line numbers and the year in the logo; a usage text
// is compared by its presence only.
std::string normalise(std::string text, const std::string& base, const std::string& home,
                      const char* view) {
    // The base folder must go first: the simulator's lies inside its home, so replacing the home
    // first would leave {HOME}/base there against {BASE} on the real side.
    text = replace_all(text, base, "{BASE}");
    if (!home.empty()) text = replace_all(text, home, "{HOME}");
    static const std::regex uuid(
        "[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}");
    // Matches times such as 2014-03-02T09:05:07.5Z, with or without the fraction and the Z.
    static const std::regex time("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:.]+Z?");
    static const std::regex line("at line [0-9]+ of file");
    static const std::regex year("2005-20[0-9]{2}");
    text = std::regex_replace(text, uuid, "{UUID}");
    text = std::regex_replace(text, time, "{TIME}");
    text = std::regex_replace(text, line, "at line {N} of file");
    text = std::regex_replace(text, year, "2005-{YEAR}");
    std::istringstream lines(text);
    std::string kept, l;
    while (std::getline(lines, l)) {
        // Everything from the usage line on is dropped, while an error message printed before it
        // is still compared.
        if (l.rfind("Usage", 0) == 0) {
            kept += "{USAGE}\n";
            break;
        }
        if (view && std::string(view) == "machinereadable") {
            // The keys kelvorn reads, in their order; and any line that is
            // no key=value pair.
            size_t eq = l.find('=');
            // A line without a colon passes too, as npos is larger than any position. A message
            // such as "error: a=b" has its colon before the equals sign, so it is no key and is
            // kept.
            if (eq != std::string::npos && l.find(':') > eq) {
                std::string key = l.substr(0, eq);
                if (key != "name" && key != "VMState" && key != "description" && key != "UUID")
                    continue;
            }
        }
        // Each kept line gets a newline, so a missing one at the very end of an output does not
        // count as a difference.
        kept += l + "\n";
    }
    return kept;
}

std::string without_lines(const std::string& text, const std::string& prefix) {
    std::istringstream lines(text);
    std::string kept, l;
    while (std::getline(lines, l)) {
        // The prefix has to match from the first column, leading space included, as in "
        // rec_screen".
        if (l.rfind(prefix, 0) != 0) kept += l + "\n";
    }
    return kept;
}

class ConformanceTest : public RealVBoxTest {
  protected:
    void TearDown() override {
        if (!sim_home.empty()) {
            std::string command = "rm -rf " + shell_word(sim_home);
            if (system(command.c_str()) != 0) ADD_FAILURE() << "could not remove " << sim_home;
        }
        // ADD_FAILURE does not leave the function, so the base class gets its turn even when the
        // removal failed.
        RealVBoxTest::TearDown();
    }

    ANSWER simulator(const std::string& line) {
        // The captured streams lie beside the base folder and not in it, so the steps that list
        // the machine's folder do not see them.
        std::string out = sim_home + "/out", err = sim_home + "/err";
        // env -i keeps the caller's environment out, and the simulator's directory comes first in
        // PATH, so a bare VBoxManage finds it there. The line is quoted once more because it
        // passes through two shells: the one system starts and the inner sh.
        std::string command =
            "cd " + shell_word(sim_home) +
            " && env -i PATH=" + shell_word(std::string(VBOXSIM_DIR) + ":/usr/bin:/bin") +
            " HOME=" + shell_word(sim_home) + " VBOX_USER_HOME=" + shell_word(sim_home) +
            " KELVORN_TEST_SPEEDUP=1 sh -c " + shell_word(line) + " >" + shell_word(out) + " 2>" +
            shell_word(err);
        ANSWER a;
        int raw = system(command.c_str());
        // A command ended by a signal gives -1, which no ordinary exit status equals.
        a.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
        a.out = slurp(out);
        a.err = slurp(err);
        return a;
    }

    ANSWER real(const std::string& line) {
        std::string out = home + "/answer.out", err = home + "/answer.err";
        // The redirections are part of the line the user runs, which keeps stdout and stderr
        // apart.
        RUN_RESULT r = as_user(line + " >" + shell_word(out) + " 2>" + shell_word(err));
        ANSWER a;
        a.status = r.status;
        a.out = read_file(out);
        a.err = read_file(err);
        return a;
    }

    // Stays empty until the test has made the folder, which tells TearDown whether there is
    // anything to remove.
    std::string sim_home;
};

// The same sequence against the simulator's profile of Debian's 7.2.22 and
// against the real tool: the same exit status and, normalised, the same
// output on each stream, but for the accepted differences.
TEST_F(ConformanceTest, SimulatorAnswersAsTheRealTool) {
    char pattern[] = "/tmp/kelvorn_conformance_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    sim_home = pattern;
    std::string sim_base = sim_home + "/base", real_base = home + "/base";
    {
        // The inner block closes the stream, so both lines are written out before the simulator
        // first runs.
        std::ofstream faults(sim_home + "/vboxsim-faults");
        faults << "profile 7.2.22_Debianr175245\ndriver-missing\n";
    }
    // The disk: a real image on the real tool, a stand-in file for the
    // simulator; neither registered.
    ASSERT_EQ(system(("mkdir -p " + shell_word(sim_base) + " && echo disk > " +
                      shell_word(sim_base + "/disk.vdi"))
                         .c_str()),
              0);
    // closemedium without --delete drops the image from the registry but leaves its file, which
    // the first showhdinfo step then opens.
    RUN_RESULT made = as_user("mkdir -p " + shell_word(real_base) +
                              " && V=/usr/lib/virtualbox/VBoxManage && $V -q createmedium disk "
                              "--filename " +
                              shell_word(real_base + "/disk.vdi") +
                              " --size 4 >/dev/null && $V -q closemedium disk " +
                              shell_word(real_base + "/disk.vdi"));
    ASSERT_EQ(made.status, 0) << made.output;

    // A mismatch is recorded without ending the loop, so the steps at the end that delete the
    // snapshots, the machine and the disk still run.
    for (const STEP& step : kSequence) {
        ANSWER s = simulator(shell_line(step, sim_base, "VBoxManage"));
        ANSWER r = real(shell_line(step, real_base, "/usr/lib/virtualbox/VBoxManage"));
        // Index 0 holds the simulator's answer and index 1 the real tool's, in the order of names
        // below. The settings folder is the home itself on one side and .config/VirtualBox under
        // it on the other; both become {HOME}.
        std::string streams[3][2] = {
            {std::to_string(s.status), std::to_string(r.status)},
            {normalise(s.out, sim_base, sim_home, step.view),
             normalise(r.out, real_base, home + "/.config/VirtualBox", step.view)},
            {normalise(s.err, sim_base, sim_home, step.view),
             normalise(r.err, real_base, home + "/.config/VirtualBox", step.view)}};
        const char* names[3] = {"status", "stdout", "stderr"};
        for (int i = 0; i < 3; ++i) {
            bool compared = true;
            // The loop goes through the whole table because several rows may apply to one stream:
            // the stdout of "showhdinfo attached" has four, and each takes its lines out in turn.
            for (const ACCEPTED_DIFFERENCE& d : kAcceptedDifferences) {
                if (std::string(d.step) != step.name || std::string(d.stream) != names[i]) continue;
                if (!d.line_prefix) {
                    compared = false;
                } else {
                    // The lines leave both answers, so it does not matter which side printed them
                    // or whether both did.
                    streams[i][0] = without_lines(streams[i][0], d.line_prefix);
                    streams[i][1] = without_lines(streams[i][1], d.line_prefix);
                }
            }
            if (!compared) continue;
            EXPECT_EQ(streams[i][0], streams[i][1])
                << "step \"" << step.name << "\" (VBoxManage -q " << step.arguments
                << "): " << names[i] << " of the simulator (first) and of the real tool (second)";
        }
    }
}

}  // namespace
