/*
 * Drives real VirtualBox commands inside the chroot and turns what they leave behind into values
 * that tests can check. Shell text is the common path: VBoxManage calls, task runs and user
 * management all end in one popen helper that returns a status and merged output. SetUp fills
 * root, user, home and owner, and the other fixture methods build their paths and commands from
 * these, so it has to succeed first. A task run reads the slot's files back once the client has
 * ended and parses the trace into records, which the expectation methods then compare with the
 * table of tolerated refusals.
 */
#include "real_harness.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "file_text.h"

namespace {

// Blocks until the command closes its output and ends. A caller that passes its whole line as one
// quoted word, as as_user does, gets the errors of every part of that line in the output.
RUN_RESULT capture(const std::string& command) {
    RUN_RESULT result;
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    // The result still holds its default status of -1 here, so a check for 0 fails.
    if (!pipe) return result;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) result.output.append(buffer, n);
    int raw = pclose(pipe);
    // pclose gives a wait status, not an exit code: exit 3 arrives as 768 on Linux and becomes 3.
    // A shell ended by a signal has no exit code and gives -1.
    result.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    return result;
}

const char* env_or(const char* name, const char* fallback) {
    const char* value = getenv(name);
    // A variable set to the empty string counts as unset.
    return value && *value ? value : fallback;
}

std::string setup_script() {
    return shell_word(REAL_VBOX_SETUP);
}

// The programs under test: the release artefacts when named, else this
// build's.
std::string program_kelvorn() {
    // The inner call supplies the fallback, so KELVORN_REAL_PROGRAM wins over
    // KELVORN_E2E_SHIPPED_PROGRAM, and the built binary is used when both are unset or empty.
    return env_or("KELVORN_REAL_PROGRAM",
                  env_or("KELVORN_E2E_SHIPPED_PROGRAM", KELVORN_SHIPPED_BIN));
}

// Failures of commands whose results kelvorn ignores, with the real answer
// that makes each one expected.
const EXPECTED_REFUSAL kExpectedRefusals[] = {
    // The registration query of a VM not made yet.
    {"showvminfo", "VBOX_E_OBJECT_NOT_FOUND"},
    // The real showhdinfo registers the disk it is asked about, so the
    // clean-up before creation closes the floppy image, not made yet.
    {"closemedium floppy", "VERR_FILE_NOT_FOUND", "--delete"},
    // The session of the previous modifyvm may still be unlocking; the
    // optional settings are sent once.
    {"modifyvm", "is already locked for a session"},
    // The snapshot list of a VM that has none (taken as an empty list), and
    // the restore of one (the job then starts afresh): failures without a
    // code, no fault of the task.
    {"snapshot", "This machine does not have any snapshots"},
    // The power-off of a VM that is not running.
    {"controlvm", "is not currently running"},
};

// Looked for in the output of successful commands too; no entry of the refusal table excuses one
// of these.
const char* const kUsageTexts[] = {"Usage:", "Syntax error", "Unknown option", "Invalid parameter"};

}  // namespace

// Drops every single and double quote wherever it stands, so storagectl 'a b' becomes storagectl a
// b and a search may span several arguments.
std::string without_quotes(const std::string& command_line) {
    std::string plain;
    for (char c : command_line) {
        if (c != '\'' && c != '"') plain += c;
    }
    return plain;
}

// Cuts the text at each command marker. The marker includes the newline before it, so a command on
// the very first line of the text does not start a record.
std::vector<TRACE_RECORD> parse_trace(const std::string& text) {
    std::vector<TRACE_RECORD> records;
    static const std::string kCommand = "\nCommand: ";
    size_t at = text.find(kCommand);
    while (at != std::string::npos) {
        TRACE_RECORD record;
        size_t start = at + kCommand.size();
        size_t eol = text.find('\n', start);
        record.command = text.substr(start, eol - start);
        size_t code = text.find("Exit Code: ", eol);
        // 11 is the length of "Exit Code: "; atoi stops at the end of the digits.
        if (code != std::string::npos) record.exit_code = atoi(text.c_str() + code + 11);
        size_t output = text.find("\nOutput:\n", eol);
        size_t next = text.find(kCommand, start);
        // An output heading beyond the next marker belongs to a later record, so this one keeps an
        // empty output.
        if (output != std::string::npos && (next == std::string::npos || output < next)) {
            size_t from = output + 9;
            // The next record begins with its own prefix line.
            size_t to = next == std::string::npos ? text.size() : text.rfind('\n', next - 1);
            // With no output, the newline found is the one that ends the heading itself. A heading
            // at offset 100 gives from = 109 and to = 108; raising to to 109 yields an empty text
            // instead of a wrapped-around length.
            if (to == std::string::npos || to < from) to = from;
            record.output = text.substr(from, to - from);
        }
        records.push_back(record);
        at = next;
    }
    return records;
}

void RealVBoxTest::SetUp() {
    root = env_or("KELVORN_REAL_VBOX_ROOT", "/var/lib/kelvorn-real-vbox/chroot");
    struct stat ready;
    // A failure here ends SetUp while user is still empty, which tells TearDown that there is no
    // user to remove.
    ASSERT_EQ(stat((root + "/.kelvorn-real-vbox-ready").c_str(), &ready), 0)
        << "the real VirtualBox is not set up in " << root
        << ": run tools/real-virtualbox/setup.sh up (as root)";
    // The process id separates test programs running at once, the counter the tests within one:
    // kvr4711-0, then kvr4711-1.
    static std::atomic<int> counter{0};
    user = "kvr" + std::to_string(getpid()) + "-" + std::to_string(counter++);
    home = "/home/" + user;
    // A user left by an earlier run with the same process id starts afresh.
    capture(setup_script() + " deluser " + user);
    RUN_RESULT made = capture(setup_script() + " user " + user);
    ASSERT_EQ(made.status, 0) << made.output;
    RUN_RESULT id = capture(setup_script() + " run " + user + " /usr/bin/id -u");
    ASSERT_EQ(id.status, 0) << id.output;
    // The conversion to a number and back drops the newline that id prints.
    owner = std::to_string(atoi(id.output.c_str()));
    std::string bin = host_path(home + "/bin");
    // Runs on the host, hence the host paths. The program is stored as "kelvorn" whatever its file
    // was called, because run_task starts it by that name. The chown comes last so that it covers
    // everything just copied.
    std::string copy = "mkdir -p " + shell_word(bin) + " && cp " + shell_word(program_kelvorn()) +
                       " " + shell_word(bin + "/kelvorn") + " && cp " +
                       shell_word(TAVROCLIENT_BIN) + " " + shell_word(SWEEP_BIN) + " " +
                       shell_word(bin) + " && cp " + shell_word(FIXTURE_DIR "/init_data.xml") +
                       " " + shell_word(host_path(home + "/init_data.xml")) + " && chown -R " +
                       owner + ":" + owner + " " + shell_word(host_path(home));
    RUN_RESULT copied = capture(copy);
    ASSERT_EQ(copied.status, 0) << copied.output;
}

void RealVBoxTest::TearDown() {
    if (user.empty()) return;
    // Has to come before deluser, while the slots can still be read.
    if (HasFailure()) {
        // The failure log keeps the real answers: every slot's trace.
        RUN_RESULT traces = capture("for f in " + shell_word(host_path(home)) +
                                    "/*/vbox_trace.txt; do [ -f \"$f\" ] && "
                                    "{ echo \"== $f\"; cat \"$f\"; }; done");
        fprintf(stderr, "%s\n", traces.output.c_str());
    }
    capture(setup_script() + " deluser " + user);
}

// The line is quoted as a single word, so its pipes, redirections and && are handled by the shell
// in the chroot and not by the host's. The bare cd moves to the user's home.
RUN_RESULT RealVBoxTest::as_user(const std::string& shell_line) {
    return capture(setup_script() + " run " + user + " /bin/sh -c " +
                   shell_word("cd && " + shell_line));
}

// The arguments are pasted in as shell text: callers quote their own paths, and may chain a
// further command with &&, as make_slot does.
RUN_RESULT RealVBoxTest::vbox(const std::string& arguments, bool wrapper) {
    return as_user(std::string(wrapper ? "/usr/bin/VBoxManage" : "/usr/lib/virtualbox/VBoxManage") +
                   " -q " + arguments);
}

std::string RealVBoxTest::host_path(const std::string& chroot_path) const {
    return root + chroot_path;
}

std::string RealVBoxTest::read_file(const std::string& chroot_path) const {
    return read_file_or_missing(host_path(chroot_path));
}

// Replaces the whole file. A failed assertion leaves only this function; the caller carries on
// with the test marked as failed.
void RealVBoxTest::write_file(const std::string& chroot_path, const std::string& text) {
    std::string path = host_path(chroot_path);
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << text;
        ASSERT_TRUE(out.good()) << path;
    }
    // The file was written by the test process, so it is handed to the test user, under whom the
    // task runs.
    ASSERT_EQ(capture("chown " + owner + ":" + owner + " " + shell_word(path)).status, 0);
}

std::string RealVBoxTest::make_slot(const std::string& name, const std::string& job_elements) {
    std::string slot = home + "/" + name;
    RUN_RESULT made = as_user("mkdir -p " + shell_word(slot));
    EXPECT_EQ(made.status, 0) << made.output;
    write_file(slot + "/vbox_job.xml", "<vbox_job>\n" + job_elements + "\n</vbox_job>\n");
    // A real image, made and closed again so that nothing is registered.
    std::string image = slot + "/vm_image.vdi";
    RUN_RESULT disk = vbox("createmedium disk --filename " + shell_word(image) +
                           " --size 4 --format VDI && /usr/lib/virtualbox/VBoxManage -q "
                           "closemedium disk " +
                           shell_word(image));
    EXPECT_EQ(disk.status, 0) << disk.output;
    return slot;
}

// Characters other than letters and digits become underscores: /home/u/slot-1 gives
// real_taskslot_1. Slots named slot-1 and slot_1 would therefore share a result name.
std::string RealVBoxTest::result_name(const std::string& slot) {
    std::string name = "real_task";
    for (char c : slot.substr(slot.rfind('/') + 1))
        name += isalnum(static_cast<unsigned char>(c)) ? c : '_';
    return name;
}

SLOT_RESULT RealVBoxTest::run_task(const std::string& slot,
                                   const std::vector<std::string>& task_args, bool wrapper) {
    // The order of PATH decides which VBoxManage the task finds first.
    std::string path = wrapper ? "/usr/bin:/bin" : "/usr/lib/virtualbox:/usr/bin:/bin";
    std::string line = "PATH=" + path + " ~/bin/tavroclient --slot " + shell_word(slot) +
                       " --transcript " + shell_word(slot + ".transcript") +
                       " --init-fixture ~/init_data.xml --set using_sandbox=0"
                       " --set vbox_window=0 --set project_dir=" +
                       shell_word(home) + " --set result_name=" + shell_word(result_name(slot)) +
                       " --timeout 900";
    // Client options must stand before the "--"; what follows it is the task's own command line.
    for (const std::string& option : client_options) line += " " + shell_word(option);
    line += " -- ~/bin/kelvorn";
    for (const std::string& arg : task_args) line += " " + shell_word(arg);
    RUN_RESULT ran = as_user(line);
    SLOT_RESULT result;
    result.status = ran.status;
    result.client_output = ran.output;
    result.log = read_file(slot + "/stderr.txt");
    result.trace_text = read_file(slot + "/vbox_trace.txt");
    if (result.trace_text != "<missing>") result.trace = parse_trace(result.trace_text);
    result.temporary_exit = read_file(slot + "/tavro_temporary_exit");
    return result;
}

RUN_RESULT RealVBoxTest::setup_command(const std::string& arguments) {
    return capture(setup_script() + " " + arguments);
}

void RealVBoxTest::stop_service() {
    RUN_RESULT stopped = capture(setup_script() + " kill " + user);
    EXPECT_EQ(stopped.status, 0) << stopped.output;
}

// Every record is checked, so one run can report several failures. A nonzero result passes when a
// single entry matches in full, whether from the shared table or from the caller's list.
void RealVBoxTest::expect_all_accepted(const SLOT_RESULT& run,
                                       const std::vector<EXPECTED_REFUSAL>& also) {
    std::vector<EXPECTED_REFUSAL> refusals(std::begin(kExpectedRefusals),
                                           std::end(kExpectedRefusals));
    refusals.insert(refusals.end(), also.begin(), also.end());
    // Without this, a task that sent nothing would pass, since the loop would have nothing to
    // check.
    ASSERT_FALSE(run.trace.empty()) << "no command traced\n" << run.log;
    for (const TRACE_RECORD& r : run.trace) {
        for (const char* usage : kUsageTexts) {
            EXPECT_EQ(r.output.find(usage), std::string::npos)
                << "the real tool refused the syntax of: " << r.command << "\nanswer:\n"
                << r.output;
        }
        if (r.exit_code == 0) continue;
        bool expected = false;
        for (const EXPECTED_REFUSAL& e : refusals) {
            if (without_quotes(r.command).find(e.command) == std::string::npos) continue;
            if (r.output.find(e.answer) == std::string::npos) continue;
            // closemedium floppy answered with VERR_FILE_NOT_FOUND is excused, but the same answer
            // to a command with --delete is not.
            if (e.not_with && r.command.find(e.not_with) != std::string::npos) continue;
            expected = true;
        }
        EXPECT_TRUE(expected) << "the real tool failed: " << r.command << "\nresult " << r.exit_code
                              << ", answer:\n"
                              << r.output;
    }
}

void RealVBoxTest::expect_nothing_registered() {
    for (const char* what : {"vms", "hdds", "floppies"}) {
        RUN_RESULT listed = vbox(std::string("list ") + what);
        EXPECT_EQ(listed.status, 0) << "list " << what << ": " << listed.output;
        EXPECT_EQ(listed.output, "") << "left registered (list " << what << "):\n" << listed.output;
    }
}

// Either outcome of the race is accepted: no disk left, or one listed as inaccessible, which the
// sweep then has to clear. Both end in the same check that nothing is registered.
void RealVBoxTest::expect_swept_after_concurrent_tasks() {
    RUN_RESULT disks = vbox("list hdds");
    if (disks.output.find("Location:") != std::string::npos) {
        EXPECT_NE(disks.output.find("State:          inaccessible"), std::string::npos)
            << disks.output;
        RUN_RESULT swept =
            as_user("PATH=/usr/lib/virtualbox:/usr/bin:/bin ~/bin/kelvorn-sweep --apply");
        EXPECT_EQ(swept.status, 0) << swept.output;
    }
    expect_nothing_registered();
}

std::string RealVBoxTest::vm_name_of(const SLOT_RESULT& run) {
    for (const TRACE_RECORD& r : run.trace) {
        size_t at = r.command.find("showvminfo ");
        if (at == std::string::npos) continue;
        // 11 is the length of "showvminfo ". Only the first word after it is read, so the name
        // must not contain blanks.
        std::istringstream words(r.command.substr(at + 11));
        std::string name;
        words >> name;
        // Strips the surrounding quotes: 'tavro_ab' has 10 characters, and the 8 from index 1 are
        // kept.
        if (name.size() > 1 && name.front() == '\'') name = name.substr(1, name.size() - 2);
        return name;
    }
    // Reached when the trace holds no showvminfo; callers assert that the name is not empty before
    // using it in commands.
    return "";
}
