/*
 * Passes short texts between two processes through fixed-size boxes, and creates, attaches, counts
 * and removes the System V segment or mapped file that holds them. The first byte of a box is its
 * flag and decides whose turn it is: a poster writes while the flag is zero, a taker reads while
 * it is nonzero, and each flips it last. That turn-taking replaces a lock, so a box needs a single
 * poster and a single taker. A segment has to be created first and then attached or mapped before
 * a box in it is used.
 */
#include "mailboxes.h"

#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

// Box numbers are offsets in units of 1024 bytes, so display (3) starts at byte 3072. Nothing
// checks that the segment reaches that far; the caller must know it does.
char* box_start(char* segment, Box box) {
    return segment + static_cast<size_t>(box) * kMailboxSize;
}

}  // namespace

const char* box_name(Box box) {
    switch (box) {
        case Box::command:
            return "command_box";
        case Box::spare_1:
            return "spare_box_1";
        case Box::spare_2:
            return "spare_box_2";
        case Box::display:
            return "display_box";
        case Box::pulse:
            return "pulse_box";
        case Box::report:
            return "report_box";
        case Box::trickle_out:
            return "trickle_out_box";
        case Box::trickle_in:
            return "trickle_in_box";
    }
    return "unknown_box";
}

bool box_full(const char* segment, Box box) {
    const char* start = segment + static_cast<size_t>(box) * kMailboxSize;
    return __atomic_load_n(start, __ATOMIC_ACQUIRE) != 0;
}

// A false result leaves the text with the caller, who has to keep it and try again later.
bool box_post(char* segment, Box box, const std::string& text) {
    char* start = box_start(segment, box);
    if (__atomic_load_n(start, __ATOMIC_ACQUIRE) != 0) return false;
    // A longer text is cut without notice. At the limit the text fills bytes 1 to 1022 and the NUL
    // lands on byte 1023, the last of the box.
    size_t n = text.size() < kMailboxTextMax ? text.size() : kMailboxTextMax;
    memcpy(start + 1, text.data(), n);
    start[1 + n] = '\0';
    // The release store pairs with the acquire load on the other side: whoever sees the flag
    // raised also sees the whole text.
    __atomic_store_n(start, static_cast<char>(1), __ATOMIC_RELEASE);
    return true;
}

bool box_take(char* segment, Box box, std::string* text) {
    char* start = box_start(segment, box);
    if (__atomic_load_n(start, __ATOMIC_ACQUIRE) == 0) return false;
    // The task may have left no NUL within the box; never read past it.
    size_t n = strnlen(start + 1, kMailboxTextMax);
    text->assign(start + 1, n);
    // From here the other process may overwrite the box, so the text must already be copied.
    __atomic_store_n(start, static_cast<char>(0), __ATOMIC_RELEASE);
    return true;
}

int create_sysv_segment(int key, size_t size, SysvSegment* out) {
    if (key != 0) {
        // IPC_EXCL makes a key already in use an error, so a segment left by another run is not
        // joined by mistake.
        int id = shmget(static_cast<key_t>(key), size, IPC_CREAT | IPC_EXCL | 0600);
        if (id < 0) {
            fprintf(stderr, "tavroclient: can't create segment with key %d: %s\n", key,
                    strerror(errno));
            return -1;
        }
        out->key = key;
        out->id = id;
        return 0;
    }
    // Pick a key unlikely to be taken, avoiding 0 (IPC_PRIVATE) and -1.
    unsigned int seed = static_cast<unsigned int>(getpid()) * 2654435761u ^
                        static_cast<unsigned int>(time(nullptr));
    for (int attempt = 0; attempt < 200; ++attempt) {
        seed = seed * 1103515245u + 12345u;
        // The mask keeps 30 bits and the OR sets bit 24, so a candidate lies between 0x01000000
        // and 0x3fffffff: positive and not zero.
        int candidate = static_cast<int>((seed >> 1) & 0x3fffffff) | 0x01000000;
        int id = shmget(static_cast<key_t>(candidate), size, IPC_CREAT | IPC_EXCL | 0600);
        if (id >= 0) {
            out->key = candidate;
            out->id = id;
            return 0;
        }
        // Only a taken key is worth another try; other errors, such as a size over the system's
        // limit, would repeat with a new key.
        if (errno != EEXIST) {
            fprintf(stderr, "tavroclient: can't create segment: %s\n", strerror(errno));
            return -1;
        }
    }
    fprintf(stderr, "tavroclient: can't find a free segment key\n");
    return -1;
}

char* attach_sysv_segment(int id) {
    void* address = shmat(id, nullptr, 0);
    if (address == reinterpret_cast<void*>(-1)) return nullptr;
    return static_cast<char*>(address);
}

bool remove_sysv_segment(int id) {
    if (id < 0) return false;
    return shmctl(id, IPC_RMID, nullptr) == 0;
}

int sysv_attach_count(int id) {
    struct shmid_ds info;
    if (shmctl(id, IPC_STAT, &info) != 0) return -1;
    return static_cast<int>(info.shm_nattch);
}

int create_mapped_file(const std::string& path, size_t size) {
    // No O_TRUNC: a task that still maps an older file must never see it
    // shrink under it (that would fault). The boxes are cleared instead.
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        fprintf(stderr, "tavroclient: can't create %s: %s\n", path.c_str(), strerror(errno));
        return -1;
    }
    int rc = ftruncate(fd, static_cast<off_t>(size));
    if (rc == 0) {
        // Zeros over the whole file lower the flags, so a message left from an earlier run is not
        // taken for a new one.
        std::vector<char> zeros(size, 0);
        size_t done = 0;
        while (rc == 0 && done < size) {
            ssize_t n = pwrite(fd, zeros.data() + done, size - done, static_cast<off_t>(done));
            // An interrupted write is tried again, and a short one continues from where it
            // stopped.
            if (n < 0 && errno != EINTR) rc = -1;
            if (n > 0) done += static_cast<size_t>(n);
        }
    }
    if (rc != 0) {
        fprintf(stderr, "tavroclient: can't prepare %s: %s\n", path.c_str(), strerror(errno));
    }
    close(fd);
    return rc == 0 ? 0 : -1;
}

char* map_file(const std::string& path, size_t* size) {
    int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return nullptr;
    struct stat info;
    if (fstat(fd, &info) != 0 || info.st_size <= 0) {
        close(fd);
        return nullptr;
    }
    *size = static_cast<size_t>(info.st_size);
    void* address = mmap(nullptr, *size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    // The mapping outlives the descriptor, so closing it here loses nothing.
    close(fd);
    if (address == MAP_FAILED) return nullptr;
    return static_cast<char*>(address);
}
