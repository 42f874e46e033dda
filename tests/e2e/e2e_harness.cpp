/*
 * Runs one task under the client in a throwaway directory tree and collects what it leaves behind
 * for the tests to query. SetUp builds the tree, run_task_in composes and runs a shell command
 * over it, and the TASK_RESULT methods search the transcript and log read back afterwards. The
 * simulator's tool is run directly through vbox, with the same home directory as the task, so both
 * see the same VMs. Calls are counted from a log file in that home. TearDown powers off what is
 * still registered and only then removes the tree, which stays on disk when the test failed.
 */
#include "e2e_harness.h"

#include <elf.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utime.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "file_text.h"

namespace {

// ASSERT_TRUE needs a function returning void, and on failure it leaves only this one: the caller
// runs on with the failure recorded.
void spill(const std::string& path, const std::string& contents) {
    std::ofstream out(path, std::ios::binary);
    out << contents;
    ASSERT_TRUE(out.good()) << path;
}

std::string program_from(const char* variable, const char* built) {
    const char* named = getenv(variable);
    // A variable that is set but empty counts as unset.
    return named && *named ? named : built;
}

// Whether any program header of the ELF image is of the given type.
template <typename Header, typename Program>
bool has_program_header(std::ifstream& in, uint32_t type) {
    Header header;
    in.seekg(0);
    if (!in.read(reinterpret_cast<char*>(&header), sizeof header)) return false;
    for (unsigned i = 0; i < header.e_phnum; i++) {
        Program entry;
        // Steps by the entry size the file declares, not by sizeof Program. With e_phoff 64 and
        // e_phentsize 56, entry 2 is read at 64 + 2 * 56 = 176.
        in.seekg(static_cast<std::streamoff>(header.e_phoff + i * header.e_phentsize));
        if (!in.read(reinterpret_cast<char*>(&entry), sizeof entry)) return false;
        if (entry.p_type == type) return true;
    }
    return false;
}

}  // namespace

const std::string& test_clock_program() {
    // The environment is read once, at the first call; changing the variable later in the process
    // has no effect.
    static const std::string path = program_from("KELVORN_E2E_PROGRAM", KELVORN_BIN);
    return path;
}

const std::string& shipped_program() {
    static const std::string path =
        program_from("KELVORN_E2E_SHIPPED_PROGRAM", KELVORN_SHIPPED_BIN);
    return path;
}

// A file that cannot be read or does not start with the ELF magic, such as a script, gives false,
// the same answer as a dynamically linked program. The class byte selects the 32-bit or 64-bit
// structures, whose field offsets differ.
bool is_static_program(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    unsigned char ident[EI_NIDENT] = {};
    if (!in.read(reinterpret_cast<char*>(ident), sizeof ident) ||
        memcmp(ident, ELFMAG, SELFMAG) != 0) {
        return false;
    }
    if (ident[EI_CLASS] == ELFCLASS64)
        return !has_program_header<Elf64_Ehdr, Elf64_Phdr>(in, PT_INTERP);
    return !has_program_header<Elf32_Ehdr, Elf32_Phdr>(in, PT_INTERP);
}

CHECKPOINT_VALUES parse_checkpoint_text(const std::string& text) {
    CHECKPOINT_VALUES c;
    // sscanf returns how many values it converted. "12.5 3.1 5900" gives 3, so valid is false
    // although the first three fields are already filled; the "<missing>" of an absent file gives
    // 0. Text after the fourth value is ignored.
    c.valid = sscanf(text.c_str(), "%lf %lf %d %d", &c.elapsed, &c.cpu, &c.host_port,
                     &c.desktop_port) == 4;
    return c;
}

std::string host_start_failure_reason() {
    struct stat st;
    // Only a character device counts; an ordinary file at that path does not.
    bool device = stat("/dev/vboxdrv", &st) == 0 && S_ISCHR(st.st_mode);
    return device ? "VM Hypervisor failed to start the VM."
                  : "Please update/recompile VirtualBox kernel drivers.";
}

int host_port_in(const std::string& xml) {
    size_t at = xml.find("<host_port>");
    // 11 is the length of "<host_port>". atoi stops at the next tag, so
    // "<host_port>5900</host_port>" gives 5900, and an empty element gives 0, not -1.
    return at == std::string::npos ? -1 : atoi(xml.c_str() + at + 11);
}

// A failed ASSERT returns from this function only, so the calling test continues after it.
void expect_continues_from(const TASK_RESULT& run, const CHECKPOINT_VALUES& saved,
                           double job_duration) {
    ASSERT_TRUE(saved.valid);
    std::vector<std::string> reports = run.records("report_box");
    // With fewer than two reports the loop would never reach the fraction check, and the run would
    // pass without it.
    ASSERT_GE(reports.size(), 2u) << run.transcript;
    for (size_t i = 0; i < reports.size(); i++) {
        const std::string& report = reports[i];
        size_t cpu = report.find("<current_cpu_time>");
        ASSERT_NE(cpu, std::string::npos) << report;
        // 18 is the length of the tag. CPU time is checked from the first report on, the fraction
        // only from the second.
        EXPECT_GE(strtod(report.c_str() + cpu + 18, nullptr), saved.cpu - 1e-6)
            << i << ": " << report;
        if (i == 0) continue;
        // With 50 seconds saved in a job of 200, each later fraction must be at least 0.25 - 0.001
        // = 0.249.
        size_t fraction = report.find("<fraction_done>");
        ASSERT_NE(fraction, std::string::npos) << report;
        // Printed with seven digits: allow for their rounding.
        EXPECT_GE(strtod(report.c_str() + fraction + 15, nullptr),
                  saved.elapsed / job_duration - 0.001)
            << i << ": " << report;
    }
}

// Splits each line at its first two spaces: "12.5 report_box <a> <b>" becomes time 12.5, tag
// "report_box" and text "<a> <b>". The tag is compared whole, so "trickle_up" does not pick up
// "trickle_up_missing". A line with no space is skipped, and one that ends after its tag yields an
// empty text.
std::vector<TASK_RESULT::RECORD> TASK_RESULT::timed_records(const std::string& tag) const {
    std::vector<RECORD> out;
    std::istringstream in(transcript);
    std::string line;
    while (std::getline(in, line)) {
        size_t space = line.find(' ');
        if (space == std::string::npos) continue;
        size_t end = line.find(' ', space + 1);
        std::string found =
            line.substr(space + 1, end == std::string::npos ? std::string::npos : end - space - 1);
        if (found != tag) continue;
        out.push_back(
            {strtod(line.c_str(), nullptr), end == std::string::npos ? "" : line.substr(end + 1)});
    }
    return out;
}

std::vector<std::string> TASK_RESULT::records(const std::string& tag) const {
    std::vector<std::string> out;
    for (const RECORD& record : timed_records(tag)) out.push_back(record.text);
    return out;
}

// Reports without the element are left out, so the result can be shorter than
// records("report_box") and its indexes need not match.
std::vector<double> TASK_RESULT::fractions() const {
    std::vector<double> out;
    for (const std::string& text : records("report_box")) {
        size_t at = text.find("<fraction_done>");
        if (at != std::string::npos) out.push_back(strtod(text.c_str() + at + 15, nullptr));
    }
    return out;
}

// Counts lines, not occurrences: a line holding the text twice adds one.
int TASK_RESULT::log_count(const std::string& text) const {
    int count = 0;
    std::istringstream in(log);
    std::string line;
    while (std::getline(in, line)) {
        if (line.find(text) != std::string::npos) count++;
    }
    return count;
}

void TaskTest::SetUp() {
    std::string pattern = (std::filesystem::temp_directory_path() / "kelvorn_e2e_XXXXXX").string();
    // mkdtemp overwrites the six X's in place, so it needs the string's own writable buffer.
    char* made = mkdtemp(&pattern[0]);
    ASSERT_NE(made, nullptr);
    // Set only once the directory exists: TearDown takes an empty base_dir to mean there is
    // nothing to remove.
    base_dir = made;
    slot_dir = base_dir + "/slots/3";
    home_dir = base_dir + "/home";
    project_dir = base_dir + "/projects/vm";
    std::string command = "mkdir -p " + shell_word(slot_dir) + " " + shell_word(home_dir) + " " +
                          shell_word(project_dir);
    ASSERT_EQ(system(command.c_str()), 0);
    // The disk image the VM is built from; its contents do not matter to
    // the simulator.
    write_slot_file("vm_image.vdi", "disk image\n");
    // An image dated at the epoch seeds the random generator with 0, which
    // keeps the first checkpoint's offset small and the same in every run.
    struct utimbuf epoch = {0, 0};
    // Must follow the write above, which sets the file's time to now.
    ASSERT_EQ(utime((slot_dir + "/vm_image.vdi").c_str(), &epoch), 0);
}

void TaskTest::TearDown() {
    // The clean-up is not under test: a fault rule the task did not use up
    // (a hang, say) must not catch the clean-up's own calls.
    unlink((home_dir + "/vboxsim-faults").c_str());
    // Never leave a VM process running.
    for (const std::string& name : registered_vms()) {
        vbox("controlvm " + shell_word(name) + " poweroff");
    }
    // HasFailure includes failed EXPECTs, so these keep the tree as well.
    if (!base_dir.empty() && !HasFailure()) {
        std::string command = "rm -rf " + shell_word(base_dir);
        if (system(command.c_str()) != 0) ADD_FAILURE() << "could not remove " << base_dir;
    } else if (!base_dir.empty()) {
        fprintf(stderr, "kept for inspection: %s\n", base_dir.c_str());
    }
}

void TaskTest::write_slot_file(const std::string& name, const std::string& contents) {
    spill(slot_dir + "/" + name, contents);
}

std::string TaskTest::read_slot_file(const std::string& name) const {
    return read_file_or_missing(slot_dir + "/" + name);
}

bool TaskTest::slot_file_exists(const std::string& name) const {
    struct stat info;
    // stat follows links: a dangling link counts as absent, and a directory counts as existing.
    return stat((slot_dir + "/" + name).c_str(), &info) == 0;
}

void TaskTest::write_home_file(const std::string& name, const std::string& contents) {
    spill(home_dir + "/" + name, contents);
}

std::string TaskTest::read_home_file(const std::string& name) const {
    return read_file_or_missing(home_dir + "/" + name);
}

void TaskTest::write_job(const std::string& elements) {
    // The elements go in unescaped, and an earlier job file is replaced.
    write_slot_file("vbox_job.xml", "<vbox_job>\n" + elements + "\n</vbox_job>\n");
}

TASK_RESULT TaskTest::run_task(const std::vector<std::string>& client_options,
                               const std::vector<std::string>& task_args, bool without_simulator) {
    return run_task_in(slot_dir, client_options, task_args, without_simulator);
}

double TaskTest::clock_speed() const {
    // The factor is read once per process, and C++ makes this initialisation safe when several
    // threads start tasks together. speedup is not cached, so a test may change it between runs.
    static const double scale = [] {
        const char* text = getenv("KELVORN_E2E_CLOCK_SCALE");
        double value = text ? atof(text) : 1.0;
        // A factor of 0.25 slows a speedup of 20 to 5. Text that is not a number reads as 0 and,
        // like any value outside the range, falls back to 1.
        return value > 0 && value <= 1 ? value : 1.0;
    }();
    return speedup * scale;
}

TASK_RESULT TaskTest::run_task_in(const std::string& slot,
                                  const std::vector<std::string>& client_options,
                                  const std::vector<std::string>& task_args,
                                  bool without_simulator) {
    // These lie beside the slot directory, not in it, so they do not mix with the task's files.
    // Since every output path derives from slot, concurrent calls need different slots.
    std::string transcript = slot + ".transcript.txt";
    std::string client_out = slot + ".client_output.txt";
    std::string path = std::string(without_simulator ? "" : VBOXSIM_DIR ":") + "/usr/bin:/bin";
    char speed[64];
    snprintf(speed, sizeof(speed), "%g", clock_speed());
    // The limit is in task seconds: 3000 at a speed of 20 is 150 real seconds.
    char limit[64];
    snprintf(limit, sizeof(limit), "%g", timeout);

    // env -i empties the environment, so nothing set on the host reaches the client beyond the
    // four variables given here. Paths go through shell_word because the temporary directory's
    // name may hold characters the shell would interpret.
    std::string command =
        "env -i PATH=" + shell_word(path) + " HOME=" + shell_word(home_dir) +
        " VBOX_USER_HOME=" + shell_word(home_dir) + " KELVORN_TEST_SPEEDUP=" + speed + " " +
        shell_word(TAVROCLIENT_BIN) + " --slot " + shell_word(slot) + " --transcript " +
        shell_word(transcript) + " --init-fixture " + shell_word(FIXTURE_DIR "/init_data.xml") +
        " --set using_sandbox=0 --set vbox_window=0 --set project_dir=" + shell_word(project_dir) +
        " --timeout " + limit;
    for (const std::string& option : client_options) command += " " + shell_word(option);
    command += " -- " + shell_word(program);
    for (const std::string& arg : task_args) command += " " + shell_word(arg);
    command += " >" + shell_word(client_out) + " 2>&1";

    TASK_RESULT result;
    int raw = system(command.c_str());
    // system returns a wait status, not an exit code; -1 stands for a shell that did not exit
    // normally.
    result.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    result.transcript = read_file_or_missing(transcript);
    result.log = read_file_or_missing(slot + "/stderr.txt");
    result.client_output = read_file_or_missing(client_out);
    return result;
}

// arguments is pasted into the shell command as it is, so "list vms" becomes two words and callers
// must quote names themselves, as TearDown does. Error output is merged into the result.
std::string TaskTest::vbox(const std::string& arguments, int* status) {
    std::string command = "env VBOX_USER_HOME=" + shell_word(home_dir) +
                          " HOME=" + shell_word(home_dir) + " KELVORN_TEST_SPEEDUP=1 " +
                          shell_word(VBOXSIM_DIR "/VBoxManage") + " -q " + arguments + " 2>&1";
    std::string output;
    FILE* pipe = popen(command.c_str(), "r");
    // Here *status keeps the value the caller gave it.
    if (pipe == nullptr) return output;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) output.append(buffer, n);
    int raw = pclose(pipe);
    if (status) *status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    return output;
}

// Words are matched as substrings, in any order within the line. Including the quotes, as in
// "\"snapshot\"", ties a word to a whole quoted argument.
int TaskTest::count_calls(const std::vector<std::string>& words) const {
    int count = 0;
    std::istringstream in(read_home_file("vboxsim-calls.log"));
    std::string line;
    while (std::getline(in, line)) {
        bool all = true;
        for (const std::string& word : words) all = all && line.find(word) != std::string::npos;
        if (all) count++;
    }
    return count;
}

namespace {

// An empty list matches every line.
bool has_all(const std::string& line, const std::vector<std::string>& words) {
    for (const std::string& word : words) {
        if (line.find(word) == std::string::npos) return false;
    }
    return true;
}

}  // namespace

int TaskTest::count_calls_between(const std::vector<std::string>& from,
                                  const std::vector<std::string>& to,
                                  const std::vector<std::string>& words) const {
    int count = 0;
    bool inside = false;
    std::istringstream in(read_home_file("vboxsim-calls.log"));
    std::string line;
    while (std::getline(in, line)) {
        // The opening line is not counted, even if it holds the words. The closing test comes
        // before the counting one, so a line matching both ends the range. Without a closing line
        // the count runs to the end of the log; without an opening one it is 0.
        if (!inside) {
            inside = has_all(line, from);
        } else if (has_all(line, to)) {
            break;
        } else if (has_all(line, words)) {
            count++;
        }
    }
    return count;
}

std::vector<std::string> TaskTest::registered_vms() {
    std::vector<std::string> names;
    std::istringstream in(vbox("list vms"));
    std::string line;
    while (std::getline(in, line)) {
        // "name" {uuid}
        if (line.size() > 1 && line[0] == '"') {
            // Searching from the end keeps a name that itself contains this sequence whole. For
            // "vm1" {uuid} the match is at 4, and substr(1, 3) gives vm1. Other output, such as
            // error messages, does not begin with a quote and is passed over.
            size_t end = line.rfind("\" {");
            if (end != std::string::npos) names.push_back(line.substr(1, end - 1));
        }
    }
    return names;
}
