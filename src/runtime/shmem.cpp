#include "runtime/shmem.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "xml/error_codes.h"

bool mailbox_has_message(const MAILBOX& box) {
    return __atomic_load_n(&box.presence, __ATOMIC_ACQUIRE) != 0;
}

bool mailbox_post(MAILBOX& box, const char* text) {
    if (mailbox_has_message(box)) return false;
    size_t length = text ? strnlen(text, MAILBOX_TEXT_MAX) : 0;
    if (length > 0) memcpy(box.text, text, length);
    box.text[length] = '\0';
    // The text must be complete before the client can see the box as full.
    __atomic_store_n(&box.presence, static_cast<char>(1), __ATOMIC_RELEASE);
    return true;
}

bool mailbox_take(MAILBOX& box, char* buffer) {
    if (!mailbox_has_message(box)) return false;
    // The client's text may lack its NUL; never read past the box.
    size_t length = strnlen(box.text, MAILBOX_TEXT_MAX);
    memcpy(buffer, box.text, length);
    buffer[length] = '\0';
    // The copy must be finished before the client may write the next message.
    __atomic_store_n(&box.presence, static_cast<char>(0), __ATOMIC_RELEASE);
    return true;
}

int attach_shmem(int key, SHMEM_CHANNELS*& address) {
    // IPC_PRIVATE would name a new segment: the task never creates one.
    int id = -1;
    if (static_cast<key_t>(key) == IPC_PRIVATE) {
        errno = EINVAL;
    } else {
        id = shmget(static_cast<key_t>(key), 0, 0);
    }
    if (id < 0) {
        perror("shmget in attach_shmem");
        return RC_SHMGET_FAILED;
    }
    struct shmid_ds info;
    if (shmctl(id, IPC_STAT, &info) == 0 &&
        info.shm_segsz < static_cast<size_t>(SHMEM_SEGMENT_SIZE)) {
        // Writing our mailboxes would run past the client's memory.
        fprintf(stderr, "shmget in attach_shmem: segment of %lu bytes is smaller than %d\n",
                static_cast<unsigned long>(info.shm_segsz), SHMEM_SEGMENT_SIZE);
        return RC_SHMGET_FAILED;
    }
    void* p = shmat(id, nullptr, 0);
    if (p == reinterpret_cast<void*>(-1)) {
        perror("shmat");
        return RC_SHMAT_FAILED;
    }
    address = static_cast<SHMEM_CHANNELS*>(p);
    return 0;
}

int attach_mapped_file(const char* path, SHMEM_CHANNELS*& address) {
    address = nullptr;
    // The mailboxes are written through the mapping: only the slot's own
    // regular file will do, never one reached through a link, a second hard
    // link or a special file (non-blocking, so that a FIFO cannot hold the
    // open).
    int fd = open(path, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return RC_SHMGET_FAILED;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 ||
        st.st_size < static_cast<off_t>(SHMEM_SEGMENT_SIZE)) {
        close(fd);
        return RC_SHMGET_FAILED;
    }
    // The mailboxes and no more, whatever the file's size.
    void* p = mmap(nullptr, static_cast<size_t>(SHMEM_SEGMENT_SIZE), PROT_READ | PROT_WRITE,
                   MAP_SHARED, fd, 0);
    close(fd);
    if (p == MAP_FAILED) return RC_SHMGET_FAILED;
    address = static_cast<SHMEM_CHANNELS*>(p);
    return 0;
}

bool parse_double_item(const char* message, const char* start_tag, double& value) {
    const char* p = strstr(message, start_tag);
    if (!p) return false;
    p += strlen(start_tag);
    errno = 0;
    double v = strtod(p, nullptr);
    if (errno == ERANGE || !std::isfinite(v)) return false;
    value = v;
    return true;
}

bool parse_bool_item(const char* message, const char* name, bool& value) {
    if (!strstr(message, name)) return false;
    char pattern[256];
    snprintf(pattern, sizeof(pattern), "<%s/>", name);
    if (strstr(message, pattern)) {
        value = true;
        return true;
    }
    snprintf(pattern, sizeof(pattern), "<%s />", name);
    if (strstr(message, pattern)) {
        value = true;
        return true;
    }
    snprintf(pattern, sizeof(pattern), "<%s>", name);
    const char* p = strstr(message, pattern);
    if (!p) return false;
    errno = 0;
    long n = strtol(p + strlen(pattern), nullptr, 0);
    if (errno == ERANGE) return false;
    value = n != 0;
    return true;
}

int compose_status_report(char* buffer, size_t size, double cpu_time, double checkpoint_cpu_time,
                          double fraction_done, int other_pid, double bytes_sent,
                          double bytes_received) {
    if (size == 0) return 0;
    buffer[0] = '\0';
    size_t used = 0;
    auto append = [&](int n) {
        if (n < 0) return;
        used += static_cast<size_t>(n);
        if (used >= size) used = size - 1;
    };
    append(snprintf(buffer, size,
                    "<current_cpu_time>%e</current_cpu_time>\n"
                    "<checkpoint_cpu_time>%e</checkpoint_cpu_time>\n"
                    "<fraction_done>%e</fraction_done>\n",
                    cpu_time, checkpoint_cpu_time, fraction_done));
    if (other_pid != 0) {
        append(snprintf(buffer + used, size - used, "<other_pid>%d</other_pid>\n", other_pid));
    }
    // A NaN compares unequal to 0 and is reported.
    if (bytes_sent != 0) {
        append(snprintf(buffer + used, size - used, "<bytes_sent>%f</bytes_sent>\n", bytes_sent));
    }
    if (bytes_received != 0) {
        append(snprintf(buffer + used, size - used, "<bytes_received>%f</bytes_received>\n",
                        bytes_received));
    }
    return static_cast<int>(used);
}
