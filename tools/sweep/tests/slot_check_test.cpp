// When a VM whose settings file is gone counts as a leftover: only its slot
// may be gone, never the disk that holds it.

#include "slot_check.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

TEST(MountPoints, ReadsTheFieldOfEachEntryDecoded) {
    const std::string fstab =
        "# <file system> <mount point> <type>\n"
        "UUID=1234 / ext4 errors=remount-ro 0 1\n"
        "\n"
        "   # indented comment /not/this\n"
        "/dev/sdb1\t/mnt/data\\040disk/\text4 defaults 0 2\n"
        "LABEL=x /srv/tasks///   xfs nofail\n"
        "none swap swap sw 0 0\n"
        "short\n";
    EXPECT_EQ(sweep::mount_points_in(fstab, 2),
              (std::vector<std::string>{"/", "/mnt/data disk", "/srv/tasks"}));
    const std::string mountinfo =
        "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
        "40 22 8:17 / /media/vol\\134x rw - ext4 /dev/sdb1 rw\n";
    EXPECT_EQ(sweep::mount_points_in(mountinfo, 5),
              (std::vector<std::string>{"/", "/media/vol\\x"}));
}

TEST(SlotParent, OnlyAGoneSlotIsALeftover) {
    std::string pattern = (fs::temp_directory_path() / "kelvorn_slot_check_XXXXXX").string();
    ASSERT_NE(mkdtemp(&pattern[0]), nullptr);
    const std::string base = pattern;
    fs::create_directories(base + "/slots/other");
    fs::create_directories(base + "/empty");
    fs::create_directories(base + "/mounted");
    std::ofstream(base + "/file") << "x";
    const std::vector<std::string> mounts = {base + "/mounted"};
    struct {
        std::string slot;
        std::vector<std::string> mounts;
        std::string problem;  // "" or the start of the reason
    } const cases[] = {
        // The slot alone is gone: a leftover.
        {base + "/slots/dead", mounts, ""},
        {base + "/slots/dead/", mounts, ""},
        // An empty parent that is no mount point (the last slot was deleted).
        {base + "/empty/dead", mounts, ""},
        // The disk's folder is gone with the slot.
        {base + "/disk/slots/dead", mounts,
         "its slot's parent directory " + base + "/disk/slots is gone too"},
        {base + "/file/dead", mounts, "its slot's parent " + base + "/file is not a directory"},
        // The mount point is there, empty: its disk is not mounted.
        {base + "/mounted/dead", mounts,
         "its slot's parent directory " + base + "/mounted is an empty mount point"},
        // A mount point with something in it is mounted.
        {base + "/slots/dead", {base + "/slots"}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.slot);
        std::string problem = sweep::slot_parent_problem(c.slot, c.mounts);
        if (c.problem.empty())
            EXPECT_EQ(problem, "");
        else
            EXPECT_EQ(problem.rfind(c.problem, 0), 0u) << problem;
    }
    fs::remove_all(base);
}

}  // namespace
