#pragma once

// Whether a VM whose settings file is gone may count as a task's leftover:
// only its slot may be gone. A slot whose parent directory is gone too, or is
// an empty mount point, lies on a disk that is not mounted right now, and its
// VM may come back with the disk.

#include <string>
#include <vector>

namespace sweep {

// The mount points named in a table of fstab's shape (second field) or of
// /proc/self/mountinfo's (fifth field), octal escapes (\040) decoded;
// comments and short lines skipped.
std::vector<std::string> mount_points_in(const std::string& table, int field);

// "" when the slot's parent directory is there, a directory, and not an
// empty mount point (mount_points, or a device other than its own parent's);
// otherwise why the VM is passed over.
std::string slot_parent_problem(const std::string& slot,
                                const std::vector<std::string>& mount_points);

// The mount points the host knows of: /etc/fstab and the current mounts,
// each read with a bound.
std::vector<std::string> host_mount_points();

}  // namespace sweep
