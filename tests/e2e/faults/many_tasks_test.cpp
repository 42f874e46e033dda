// Eight tasks of one host at once, with suspends, quits and restarts
// interleaved: each keeps to its own VM, ports and files, and nothing is
// left behind.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fault_harness.h"

namespace {

const int kTasks = 8;

// Machine names ("tavro_" and 16 hexadecimal digits) in a text.
std::set<std::string> machine_names(const std::string& text) {
    std::set<std::string> names;
    for (size_t at = text.find("tavro_"); at != std::string::npos;
         at = text.find("tavro_", at + 1)) {
        std::string name = text.substr(at, 22);
        if (name.size() == 22 &&
            name.find_first_not_of("0123456789abcdef", 6) == std::string::npos) {
            names.insert(name);
        }
    }
    return names;
}

// Ids of the System V segments that exist now.
std::set<long> shared_segments() {
    std::set<long> ids;
    std::istringstream in(read_whole_file("/proc/sysvipc/shm"));
    std::string line;
    std::getline(in, line);  // the header
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        long key, id;
        if (fields >> key >> id) ids.insert(id);
    }
    return ids;
}

class ManyTasksTest : public FaultTest {};

TEST_F(ManyTasksTest, RunSideBySideWithoutCrossing) {
    speedup = 40;
    write_home_file("vboxsim-guest", "cpu 0.05\n");
    std::vector<std::string> slots;
    for (int i = 0; i < kTasks; i++) {
        std::string slot = base_dir + "/slots/t" + std::to_string(i);
        ASSERT_EQ(mkdir(slot.c_str(), 0755), 0);
        std::ofstream(slot + "/vm_image.vdi") << "disk image " << i << "\n";
        std::ofstream(slot + "/vbox_job.xml")
            << "<vbox_job><job_duration>120</job_duration><minimum_checkpoint_interval>10"
               "</minimum_checkpoint_interval><enable_network/><pf_guest_port>80"
               "</pf_guest_port><enable_floppyio/></vbox_job>\n";
        slots.push_back(slot);
    }

    // Task i: even ones are suspended for a while, every third one quits
    // half-way and is started again.
    std::vector<std::vector<TASK_RESULT>> results(kTasks);
    std::vector<std::thread> threads;
    for (int i = 0; i < kTasks; i++) {
        threads.emplace_back([&, i] {
            std::vector<std::string> options = {"--slot-number",
                                                std::to_string(10 + i),
                                                "--set",
                                                "result_name=many_task_" + std::to_string(i),
                                                "--checkpoint-period",
                                                "10"};
            std::vector<std::string> first = options;
            if (i % 2 == 0) {
                first.insert(first.end(), {"--at", std::to_string(5 + i) + ":suspend", "--at",
                                           std::to_string(15 + i) + ":resume"});
            }
            if (i % 3 == 0) first.insert(first.end(), {"--at", std::to_string(30 + i) + ":quit"});
            results[i].push_back(run_task_in(slots[i], first));
            if (i % 3 == 0) results[i].push_back(run_task_in(slots[i], options));
        });
    }
    for (std::thread& t : threads) t.join();

    std::set<std::string> all_names;
    std::set<int> ports;
    for (int i = 0; i < kTasks; i++) {
        SCOPED_TRACE("task " + std::to_string(i));
        const TASK_RESULT& last = results[i].back();
        EXPECT_EQ(results[i].size(), i % 3 == 0 ? 2u : 1u);
        EXPECT_EQ(last.status, 0) << last.log;
        EXPECT_TRUE(read_whole_file(slots[i] + "/tavro_finish_called") != "<missing>");
        // One VM per task, named only in its own slot's files.
        std::set<std::string> names = machine_names(read_whole_file(slots[i] + "/vbox_replay.txt"));
        ASSERT_EQ(names.size(), 1u) << read_whole_file(slots[i] + "/vbox_replay.txt");
        EXPECT_EQ(machine_names(last.log), names);
        all_names.insert(*names.begin());
        // Its own floppy image, by its own slot number.
        EXPECT_NE(read_whole_file(slots[i] + "/vbox_replay.txt")
                      .find("vm_floppy_" + std::to_string(10 + i) + ".img"),
                  std::string::npos);
        // Every path it handed the tool lies in its own slot.
        std::istringstream replay(read_whole_file(slots[i] + "/vbox_replay.txt"));
        std::string line;
        while (std::getline(replay, line)) {
            for (int j = 0; j < kTasks; j++) {
                if (j == i) continue;
                EXPECT_EQ(line.find(slots[j] + "/"), std::string::npos) << line;
            }
        }
        int port = host_port_in(read_whole_file(slots[i] + "/vbox_port_forward.xml"));
        EXPECT_GT(port, 0);
        ports.insert(port);
        if (i % 3 == 0) {
            // The restart kept its port.
            EXPECT_EQ(
                parse_checkpoint_text(read_whole_file(slots[i] + "/vbox_checkpoint.txt")).host_port,
                port);
        }
    }
    EXPECT_EQ(all_names.size(), static_cast<size_t>(kTasks));
    EXPECT_EQ(ports.size(), static_cast<size_t>(kTasks));

    // Nothing left: no VM registered, no VM process, no segment.
    EXPECT_TRUE(registered_vms().empty());
    auto vm_processes = [&] {
        std::vector<std::string> found;
        for (int pid : processes_with_home(home_dir)) {
            std::string cmdline = read_whole_file("/proc/" + std::to_string(pid) + "/cmdline");
            if (cmdline.find("vboxsim-vm") != std::string::npos && process_alive(pid)) {
                found.push_back(std::to_string(pid) + " " + cmdline);
            }
        }
        return found;
    };
    // A powered-off VM process may take a moment to go.
    wait_until([&] { return vm_processes().empty(); }, 5);
    EXPECT_EQ(vm_processes(), std::vector<std::string>());
    std::set<long> segments = shared_segments();
    for (int i = 0; i < kTasks; i++) {
        for (const TASK_RESULT& r : results[i]) {
            for (const std::string& event : r.records("event")) {
                size_t at = event.find(" id=");
                if (event.compare(0, 13, "segment sysv ") != 0 || at == std::string::npos) {
                    continue;
                }
                EXPECT_EQ(segments.count(atol(event.c_str() + at + 4)), 0u) << event;
            }
        }
    }
}

}  // namespace
