// A slot path and a task name full of characters the shell treats specially
// reach the tool unchanged, and the task runs.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "fault_harness.h"
#include "vboxsim_calls.h"

namespace {

// Runs one task in an oddly named slot until a timed quit, then judges it by the argument lists
// the simulator recorded. The machine name is read out of the createvm call first, because the
// modifyvm, storageattach and sharedfolder calls are looked up by it.
class OddNamesTest : public FaultTest {};

// The value after `option` in a call, or "<none>".
std::string option_value(const std::vector<std::string>& call, const std::string& option) {
    for (size_t i = 0; i + 1 < call.size(); i++) {
        if (call[i] == option) return call[i + 1];
    }
    return "<none>";
}

TEST_F(OddNamesTest, SlotPathAndTaskNameReachTheToolUnchanged) {
    // Neither plain kind of quoting carries this path: the ' ends a single-quoted string, while
    // $(slot), the backquotes and $HOME still expand between double quotes. It adds no slash after
    // /slots/, so one mkdir is enough.
    const std::string slot = base_dir + "/slots/it's a \"$(slot)\"; `x` \\ *é名 $HOME";
    const std::string task = "task 'one' \"two\" $(three) `four`; five | six \\ é名";
    ASSERT_EQ(mkdir(slot.c_str(), 0755), 0);
    // The os_name tries to break out of single quotes: put between them unescaped it would read
    // 'Linux26'; touch pwned; '' and run the touch.
    for (const auto& file :
         {std::make_pair(std::string("/vm_image.vdi"), std::string("disk image\n")),
          std::make_pair(
              std::string("/vbox_job.xml"),
              std::string("<vbox_job><job_duration>60</job_duration><os_name>Linux26'; touch "
                          "pwned; '</os_name><memory_size_mb>"
                          "256</memory_size_mb><enable_shared_directory/>"
                          "</vbox_job>\n"))}) {
        FILE* f = fopen((slot + file.first).c_str(), "w");
        ASSERT_NE(f, nullptr);
        fputs(file.second.c_str(), f);
        fclose(f);
    }
    RUNNING_CLIENT client = start_client(slot, {"--set", "result_name=" + task, "--at", "20:quit"});
    TASK_RESULT r = wait_client(client);
    EXPECT_EQ(r.status, 0) << r.log;
    EXPECT_EQ(read_whole_file(slot + "/tavro_temporary_exit"), "86400\n") << r.log;

    auto created = vboxsim::calls_starting_with(home_dir, {"createvm"});
    ASSERT_EQ(created.size(), 1u);
    EXPECT_EQ(option_value(created[0], "--basefolder"), slot);
    EXPECT_EQ(option_value(created[0], "--ostype"), "Linux26'; touch pwned; '");
    std::string machine = option_value(created[0], "--name");
    bool described = false;
    // There may be several modifyvm calls and not each sets a description, so the flag makes sure
    // that at least one did.
    for (const auto& call : vboxsim::calls_starting_with(home_dir, {"modifyvm", machine})) {
        if (option_value(call, "--description") != "<none>") {
            EXPECT_EQ(option_value(call, "--description"), task);
            described = true;
        }
    }
    EXPECT_TRUE(described);
    auto attached = vboxsim::calls_starting_with(home_dir, {"storageattach", machine});
    ASSERT_FALSE(attached.empty());
    EXPECT_EQ(option_value(attached[0], "--medium"), slot + "/vm_image.vdi");
    auto shared = vboxsim::calls_starting_with(home_dir, {"sharedfolder", "add", machine});
    ASSERT_EQ(shared.size(), 1u);
    EXPECT_EQ(option_value(shared[0], "--hostpath"), slot + "/shared");
    // Nothing the shell was handed as data ran.
    EXPECT_EQ(read_whole_file(slot + "/pwned"), "<missing>");
    // No tool call failed on a mangled argument.
    EXPECT_EQ(read_home_file("vboxsim-errors.log"), "<missing>");
}

}  // namespace
