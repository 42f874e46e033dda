#include "os/file_utils.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <vector>

#include "os/clock.h"
#include "os/log_prefix.h"
#include "os/random.h"
#include "xml/error_codes.h"
#include "xml/string_helpers.h"
#include "xml/xml_scanner.h"

char tavro_failed_file[4096];

namespace {

void make_blocking(int fd) {
    int flags = fcntl(fd, F_GETFL);
    if (flags >= 0 && (flags & O_NONBLOCK)) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
}

// A link where kelvorn writes is reported once per name: the writers run
// every second and one line tells the whole story.
void report_once(const char* path, const char* format) {
    static std::mutex guard;
    static std::set<std::string> reported;
    {
        std::lock_guard<std::mutex> lock(guard);
        if (!reported.insert(std::string(format) + '\0' + path).second) return;
    }
    log_line(format, path);
}

void report_link(const char* path) {
    report_once(path, "WARNING: '%s' is a symbolic link; it is not written.");
}

// A name beside path for a file that is renamed over it. The counter makes
// the name unique among this process's files, so a file already there was
// left by a killed run with the same process id (common in containers).
std::string temporary_name(const char* path) {
    static std::atomic<unsigned> counter{0};
    return std::string(path) + ".tmp" + std::to_string(getpid()) + "." + std::to_string(++counter);
}

// Creates the temporary file, removing a stale one in its way.
int create_temporary(const std::string& temp) {
    const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    int fd = open(temp.c_str(), flags, 0666);
    if (fd < 0 && errno == EEXIST && unlink(temp.c_str()) == 0)
        fd = open(temp.c_str(), flags, 0666);
    return fd;
}

// The file at path has other hard links, which may lie outside the slot:
// writing into it would write there, and its bytes are not the slot's to
// keep. The name gets a new, empty file of its own instead, renamed into
// place with the old permission bits; appends go on in it. Its descriptor,
// or -1 with errno.
int give_own_file(const char* path, const struct stat& old) {
    std::string temp = temporary_name(path);
    int fd = create_temporary(temp);
    if (fd < 0) return -1;
    if (fchmod(fd, old.st_mode & 0777) != 0) errno = 0;
    if (rename(temp.c_str(), path) != 0) {
        int saved = errno;
        close(fd);
        unlink(temp.c_str());
        errno = saved;
        return -1;
    }
    report_once(path, "WARNING: '%s' had other hard links; it was replaced by a file of its own.");
    return fd;
}

// A stream over a descriptor, closing the descriptor if that fails.
FILE* stream_over(int fd, const char* mode) {
    if (fd < 0) return nullptr;
    FILE* f = fdopen(fd, mode);
    if (!f) {
        int saved = errno;
        close(fd);
        errno = saved;
    }
    return f;
}

// Plain reads and plain writes go through the checked openers; other modes
// ("r+", "w+") are opened as fopen would, close-on-exec in the same call, so
// that no command started meanwhile can inherit the descriptor.
FILE* open_close_on_exec(const char* path, const char* mode) {
    if (!strchr(mode, '+')) {
        if (mode[0] == 'r') return stream_over(open_regular_file(path), "r");
        if (mode[0] == 'w' || mode[0] == 'a') {
            return stream_over(open_file_for_writing(path, mode[0] == 'a'),
                               mode[0] == 'a' ? "a" : "w");
        }
    }
    char with_e[16];
    size_t n = strlen(mode);
    if (n + 2 <= sizeof with_e) {
        memcpy(with_e, mode, n);
        with_e[n] = 'e';
        with_e[n + 1] = '\0';
        return fopen(path, with_e);
    }
    FILE* f = fopen(path, mode);
    if (f) fcntl(fileno(f), F_SETFD, FD_CLOEXEC);
    return f;
}

}  // namespace

bool write_whole(int fd, const char* data, size_t length) {
    while (length > 0) {
        ssize_t n = write(fd, data, length);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

int open_regular_file(const char* path, bool follow_links) {
    // Non-blocking, so that a FIFO or a device cannot hold the open.
    int flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    if (!follow_links) flags |= O_NOFOLLOW;
    int fd = open(path, flags);
    if (fd < 0) return -1;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        errno = EINVAL;
        return -1;
    }
    make_blocking(fd);
    return fd;
}

int open_file_for_writing(const char* path, bool append, bool exclusive) {
    int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    if (append) flags |= O_APPEND;
    if (exclusive) flags |= O_EXCL;
    int fd = open(path, flags, 0666);
    if (fd < 0) {
        int saved = errno;
        // O_EXCL refuses a link with EEXIST before O_NOFOLLOW sees it.
        if (saved == ELOOP || (exclusive && saved == EEXIST && is_symbolic_link(path))) {
            report_link(path);
            saved = ELOOP;
        }
        errno = saved;
        return -1;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        errno = EINVAL;
        return -1;
    }
    if (st.st_nlink > 1 && !exclusive) {
        int own = give_own_file(path, st);
        int saved = errno;
        close(fd);
        if (own < 0) {
            errno = saved;
            return -1;
        }
        if (append) fcntl(own, F_SETFL, fcntl(own, F_GETFL) | O_APPEND);
        return own;
    }
    // Truncated only now that it is known to be a regular file.
    if (!append && !exclusive && st.st_size != 0 && ftruncate(fd, 0) != 0) {
        int saved = errno;
        close(fd);
        errno = saved;
        return -1;
    }
    make_blocking(fd);
    return fd;
}

bool resolves_inside(const char* path, const char* directory) {
    char* real_path = realpath(path, nullptr);
    char* real_directory = realpath(directory, nullptr);
    bool inside = false;
    if (real_path && real_directory) {
        size_t n = strlen(real_directory);
        inside = strncmp(real_path, real_directory, n) == 0 &&
                 (real_path[n] == '/' || (n == 1 && real_directory[0] == '/'));
    }
    free(real_path);
    free(real_directory);
    return inside;
}

FILE* fopen_retry(const char* path, const char* mode) {
    if (strchr(mode, 'r') && !file_exists(path)) return nullptr;
    FILE* f = open_close_on_exec(path, mode);
    if (f) return f;
    // A link or a file of another kind at the name is refused for good (a
    // FIFO without a reader gives ENXIO to the non-blocking open): waiting
    // would only slow the writers that run with every command.
    if (errno == ELOOP || errno == EINVAL || errno == ENXIO) return nullptr;
    for (int attempt = 0; attempt < 5; ++attempt) {
        sleep_seconds(random_fraction());
        // Read after the pause: a pause cut short by a signal also retries.
        if (errno != EINTR) return nullptr;
        f = open_close_on_exec(path, mode);
        if (f) return f;
    }
    return nullptr;
}

bool file_exists(const char* path) {
    struct stat st;
    return stat(path, &st) == 0;
}

bool is_directory(const char* path) {
    struct stat st;
    return lstat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_symbolic_link(const char* path) {
    struct stat st;
    return lstat(path, &st) == 0 && S_ISLNK(st.st_mode);
}

int size_of_file(const char* path, double& size) {
    struct stat st;
    if (stat(path, &st) != 0) return RC_NOT_FOUND;
    size = static_cast<double>(st.st_size);
    return 0;
}

int make_directory(const char* path) {
    if (is_directory(path)) return 0;
    mode_t old_mask = umask(0);
    int rc = mkdir(path, 0771);
    umask(old_mask);
    return rc == 0 ? 0 : RC_MKDIR_FAILED;
}

int copy_file(const char* source, const char* destination, bool exclusive) {
    FILE* in = fopen_retry(source, "r");
    if (!in) return RC_FOPEN_FAILED;
    FILE* out = exclusive ? stream_over(open_file_for_writing(destination, false, true), "w")
                          : fopen_retry(destination, "w");
    if (!out) {
        fclose(in);
        return RC_FOPEN_FAILED;
    }
    int result = 0;
    std::vector<char> block(65536);
    for (;;) {
        size_t got = fread(block.data(), 1, block.size(), in);
        if (got == 0) {
            // A read error is not the end of the file: the copy is incomplete.
            if (ferror(in)) result = -104;  // "fread() failed"
            break;
        }
        if (fwrite(block.data(), 1, got, out) < got) {
            result = RC_FWRITE_FAILED;
            break;
        }
    }
    struct stat st;
    if (fstat(fileno(in), &st) == 0) {
        // Through the descriptors, so that nothing put at either name since
        // is touched. Either may fail (an ordinary account cannot give files
        // away): the copy is still good.
        if (fchown(fileno(out), st.st_uid, st.st_gid) != 0) errno = 0;
        if (fchmod(fileno(out), st.st_mode & 0777) != 0) errno = 0;
    }
    fclose(in);
    // Buffered data reaches the file only here; a full disk shows up now.
    if (fclose(out) != 0 && result == 0) result = RC_FWRITE_FAILED;
    return result;
}

int delete_file(const char* path) {
    if (!file_exists(path)) return 0;
    if (unlink(path) == 0) return 0;
    // A step of the time of day must neither end the retries at once nor
    // stretch them.
    double start = monotonic_clock();
    for (;;) {
        sleep_seconds(random_fraction() * 2);
        if (unlink(path) == 0) return 0;
        if (monotonic_clock() >= start + 5) {
            copy_bounded(tavro_failed_file, path, sizeof tavro_failed_file);
            return RC_UNLINK_FAILED;
        }
    }
}

int load_file_text(const char* path, char*& text, size_t max_size, bool tail, size_t* length,
                   bool follow_links) {
    double file_size = 0;
    int rc = size_of_file(path, file_size);
    if (rc) return rc;
    FILE* f = stream_over(open_regular_file(path, follow_links), "rb");
    if (!f) return RC_FOPEN_FAILED;
    struct stat st;
    if (fstat(fileno(f), &st) == 0) file_size = static_cast<double>(st.st_size);
    if (max_size != 0 && file_size > static_cast<double>(max_size)) {
        if (tail)
            fseeko(f, static_cast<off_t>(file_size - static_cast<double>(max_size)), SEEK_SET);
        file_size = static_cast<double>(max_size);
    }
    // A file too large for this address space cannot be held whole.
    if (file_size + 1 > static_cast<double>(static_cast<size_t>(-1))) {
        fclose(f);
        return RC_MALLOC_FAILED;
    }
    size_t size = static_cast<size_t>(file_size);
    char* buffer = static_cast<char*>(malloc(size + 1));
    if (!buffer) {
        fclose(f);
        return RC_MALLOC_FAILED;
    }
    size_t got = size ? fread(buffer, 1, size, f) : 0;
    buffer[got] = '\0';
    fclose(f);
    text = buffer;
    if (length) *length = got;
    return 0;
}

int load_file_string(const char* path, std::string& out, size_t max_size, bool tail,
                     bool follow_links) {
    out.clear();
    char* text = nullptr;
    size_t length = 0;
    int rc = load_file_text(path, text, max_size, tail, &length, follow_links);
    if (rc) return rc;
    out.assign(text, length);
    free(text);
    return 0;
}

int follow_soft_link(const char* name, char* out, size_t size) {
    if (!name) return RC_NULL_POINTER;
    copy_bounded(out, name, size);
    if (is_symbolic_link(name)) return 0;
    FILE* f = fopen_retry(name, "r");
    if (!f) return 0;
    char line[512];
    bool have_line = fgets(line, sizeof line, f) != nullptr;
    fclose(f);
    if (!have_line || size == 0) return 0;
    std::vector<char> target(size);
    if (find_text_value(line, "<soft_link>", target.data(), size)) {
        copy_bounded(out, target.data(), size);
    }
    return 0;
}

int write_file_atomic(const char* path, const char* data, size_t length) {
    std::string temp = temporary_name(path);
    int fd = create_temporary(temp);
    if (fd < 0) return RC_FOPEN_FAILED;
    if (!write_whole(fd, data, length)) {
        close(fd);
        unlink(temp.c_str());
        return RC_FWRITE_FAILED;
    }
    if (fsync(fd) != 0) {
        close(fd);
        unlink(temp.c_str());
        return RC_FSYNC_FAILED;
    }
    if (close(fd) != 0) {
        unlink(temp.c_str());
        return RC_FWRITE_FAILED;
    }
    if (rename(temp.c_str(), path) != 0) {
        unlink(temp.c_str());
        return RC_RENAME_FAILED;
    }
    // Make the rename itself durable; a failure here loses nothing written.
    std::string dir(path);
    size_t slash = dir.rfind('/');
    dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : dir.substr(0, slash));
    int dir_fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd >= 0) {
        fsync(dir_fd);
        close(dir_fd);
    }
    return 0;
}

SLOT_LOCK::~SLOT_LOCK() {
    if (descriptor != -1) close(descriptor);
}

int SLOT_LOCK::acquire(const char* path) {
    if (descriptor == -1) {
        // Close-on-exec: the lock file is no business of the commands we run.
        // Never through a link: the lock file is the slot's own.
        descriptor = open(path, O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0664);
        if (descriptor == -1) return RC_OPEN_FAILED;
    }
    struct flock request;
    memset(&request, 0, sizeof request);
    request.l_type = F_WRLCK;
    request.l_whence = SEEK_SET;
    request.l_start = 0;
    request.l_len = 0;
    if (fcntl(descriptor, F_SETLK, &request) == -1) return RC_FCNTL_FAILED;
    locked = true;
    return 0;
}

int SLOT_LOCK::release(const char* path) {
    if (descriptor != -1) close(descriptor);
    descriptor = -1;
    delete_file(path);
    locked = false;
    return 0;
}
