/*
 * Passes text messages between two processes through fixed areas of one image file, with a control
 * byte per direction to say that a message is waiting. The constructor opens the file and decides
 * which area and byte are outgoing and which incoming; sending and receiving then work from those
 * offsets alone. Errors detected here go through record_error(), and since no method resets
 * error_code, even a time-out makes is_usable() false and later messages are refused with -4.
 */
#include "floppy/floppy_io.h"

#include <sys/stat.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "os/clock.h"

FloppyIOException::FloppyIOException(int code, const std::string& text)
    : error_code(code),
      error_text(text),
      what_text_(text + ". Error code = " + std::to_string(code)) {}

FloppyIOException::~FloppyIOException() = default;

const char* FloppyIOException::what() const noexcept {
    return what_text_.c_str();
}

FloppyIO::FloppyIO(const char* path, int flags)
    : in_offset(0),
      in_size(0),
      out_offset(0),
      out_size(0),
      in_flag_offset(0),
      out_flag_offset(0),
      handshake(false),
      wait_timeout(5),
      error_code(0),
      throw_on_error(false),
      image_stream(nullptr),
      image_size(FLOPPY_IMAGE_SIZE) {
    // A constructor that throws gets no destructor call: release the stream here.
    try {
        open_image(path, flags);
    } catch (...) {
        delete image_stream;
        image_stream = nullptr;
        throw;
    }
}

void FloppyIO::open_image(const char* path, int flags) {
    std::ios_base::openmode mode = std::ios_base::in | std::ios_base::out | std::ios_base::binary;
    // Opening for both reading and writing fails on a missing file unless trunc is given, so this
    // bit also creates the image.
    if (!(flags & F_NOCREATE)) mode |= std::ios_base::trunc;

    image_stream = new std::fstream();
    if (flags & F_THROW) {
        image_stream->exceptions(std::ios_base::failbit | std::ios_base::badbit);
        throw_on_error = true;
    }

    // Under F_THROW a failed open raises the stream's own failure exception
    // here, before any retry: with F_NOCREATE a missing image is then never
    // created.
    auto open = [&](std::ios_base::openmode m) {
        image_stream->open(path, m);
        return image_stream->is_open();
    };

    if (flags & F_NOCREATE) {
        if (!open(mode)) {
            image_stream->clear();
            if (!open(mode | std::ios_base::trunc)) {
                record_error(-3,
                             "Error while creating floppy I/O file, because it wasn't found even "
                             "though F_NOCREATE was specified!");
                return;
            }
            // Truncation left the file empty, and a read from it would hit the end of file;
            // zeroing gives it its full length.
            flags &= ~F_KEEP_IMAGE;  // a new image is zeroed in any case
        }
    } else if (!open(mode)) {
        record_error(-3, "Error while creating floppy I/O file!");
        return;
    }

    // The host hands the guest the user's credentials through the image:
    // only the user's own processes (the hypervisor among them) may read it.
    if (!(flags & F_GUEST_SIDE)) chmod(path, S_IRUSR | S_IWUSR);

    // 28672 / 2 - 1 = 14335, so the two areas fill bytes 0 to 28669 and leave the last two for the
    // control bytes.
    in_size = out_size = FLOPPY_IMAGE_SIZE / 2 - 1;
    if (flags & F_GUEST_SIDE) {
        in_offset = 0;
        out_offset = in_size;
        in_flag_offset = FLOPPY_IMAGE_SIZE - 2;
        out_flag_offset = FLOPPY_IMAGE_SIZE - 1;
    } else {
        out_offset = 0;
        in_offset = out_size;
        out_flag_offset = FLOPPY_IMAGE_SIZE - 2;
        in_flag_offset = FLOPPY_IMAGE_SIZE - 1;
    }
    handshake = (flags & F_HANDSHAKE) != 0;
    wait_timeout = 5;

    if (!(flags & F_KEEP_IMAGE)) zero_image();
}

FloppyIO::~FloppyIO() {
    if (image_stream) {
        // A destructor must not throw, whatever the stream's exception mask.
        image_stream->exceptions(std::ios_base::goodbit);
        image_stream->close();
        delete image_stream;
    }
}

bool FloppyIO::is_usable() const {
    return error_code == 0 && image_stream && image_stream->good();
}

void FloppyIO::zero_image() {
    if (!is_usable()) {
        record_error(-4, "Stream is not ready!");
        return;
    }
    std::vector<char> zeros(image_size, 0);
    image_stream->seekp(0);
    image_stream->write(zeros.data(), image_size);
    image_stream->flush();
}

int FloppyIO::put_message(const std::string& text) {
    // The whole zero-filled area is written each time, so a short message also wipes the tail of a
    // longer earlier one.
    std::vector<char> buffer(out_size, 0);
    if (!is_usable()) return record_error(-4, "Stream is not ready!");

    size_t count = text.size();
    // Keeps at least one zero byte as terminator: of 20000 bytes, 14334 are sent and that count is
    // returned.
    if (count > static_cast<size_t>(out_size - 1)) count = out_size - 1;
    memcpy(buffer.data(), text.data(), count);

    if (!image_stream->good())
        return record_error(-1, "I/O Stream reported no-good state while sending!");
    image_stream->seekp(out_offset);
    image_stream->write(buffer.data(), out_size);
    if (!image_stream->good())
        return record_error(-1, "I/O Stream reported no-good state while sending!");

    // The data is in place before the control byte announces it.
    image_stream->seekp(out_flag_offset);
    image_stream->put(static_cast<char>(0x01));
    image_stream->flush();

    if (handshake) {
        // On a time-out the message and its raised control byte stay in the image.
        int r = await_control_byte(out_flag_offset, 0x00, wait_timeout);
        if (r < 0) return r;
    }
    return static_cast<int>(count);
}

// Only with handshake is the control byte checked first; otherwise the area is read as it stands,
// and an all-zero one gives an empty text and 0. On an error return text is unchanged.
int FloppyIO::take_message(std::string& text) {
    std::vector<char> buffer(in_size, 0);
    if (!is_usable()) return record_error(-4, "Stream is not ready!");

    if (handshake) {
        int r = await_control_byte(in_flag_offset, 0x01, wait_timeout);
        if (r < 0) return r;
    }
    if (!image_stream->good())
        return record_error(-1, "I/O Stream reported no-good state while receiving!");

    image_stream->seekg(in_offset);
    image_stream->read(buffer.data(), in_size);

    // Cleared only after the data is copied out, since 0x00 lets a waiting sender go on and
    // overwrite the area. The seek is also needed to switch the file stream from reading to
    // writing.
    image_stream->seekp(in_flag_offset);
    image_stream->put(static_cast<char>(0x00));
    image_stream->flush();

    // A zero byte inside a message ends it here, although the sender counted the bytes after it.
    size_t length = strnlen(buffer.data(), buffer.size());
    text.assign(buffer.data(), length);
    return static_cast<int>(length);
}

int FloppyIO::await_control_byte(int offset, unsigned char value, int limit) {
    // Whole seconds are compared, so a limit of 5 lasts between 5 and 6 seconds: started at 100.9,
    // the deadline is 105 and polling goes on until the clock reaches 106. A limit of 0 skips the
    // clock test.
    double deadline = floor(wall_clock()) + limit;
    while (limit == 0 || floor(wall_clock()) <= deadline) {
        if (!image_stream->good())
            return record_error(-1, "I/O Stream reported no-good state while waiting for sync!");
        // Seeking drops the stream's buffer, so each read sees what the
        // other side wrote since.
        image_stream->seekg(offset);
        char c = 0;
        image_stream->read(&c, 1);
        // A failed read leaves c at 0, which would pass for the awaited 0x00 without the good()
        // test.
        if (image_stream->good() && static_cast<unsigned char>(c) == value) return 0;
        sleep_seconds(0.25);
    }
    return record_error(-2, "Timed-out while waiting for sync!");
}

// A time-out followed by another send leaves code -4 and the text "Stream is not ready! (Timed-out
// while waiting for sync!)".
int FloppyIO::record_error(int code, const std::string& message) {
    error_code = code;
    if (error_text.empty()) {
        error_text = message;
    } else {
        error_text = message + " (" + error_text + ")";
    }
    // Thrown after the fields are set, so a caller that catches it can still read the full history
    // from the channel.
    if (throw_on_error) throw FloppyIOException(code, message);
    return code;
}
