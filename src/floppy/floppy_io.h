#pragma once

#include <exception>
#include <fstream>
#include <string>

// A floppy-disk image used as a two-way message channel between the host and
// the guest. Both sides read and write fixed regions of the same image file:
//
//   offset 0      14335 bytes  host-to-guest data area
//   offset 14335  14335 bytes  guest-to-host data area
//   offset 28670  1 byte       host-to-guest control byte
//   offset 28671  1 byte       guest-to-host control byte
//
// A data area holds a text of at most 14334 bytes padded with zero bytes. A
// control byte is 0x01 while a message waits in its area, 0x00 once taken.
//
// Host side (this program): FloppyIO channel(path, 0); channel.put_message(text).
// Guest side (a simulated guest): open the existing image without zeroing it,
// then take what the host wrote:
//
//   FloppyIO guest(path, F_GUEST_SIDE | F_NOCREATE | F_KEEP_IMAGE);
//   std::string text;
//   if (guest.is_usable() && guest.take_message(text) >= 0) { ... }
//
// Add F_HANDSHAKE on both sides to make a send wait until the message was
// taken and a receive wait until one arrived (wait_timeout seconds each).

constexpr int FLOPPY_IMAGE_SIZE = 28672;

// Constructor option flags, combined with '|'.
constexpr int F_KEEP_IMAGE = 1;   // do not zero the image after opening
constexpr int F_NOCREATE = 2;     // open an existing image as it is; create only if missing
                                  // (never under F_THROW: the failed open throws first)
constexpr int F_HANDSHAKE = 4;    // sends and receives wait for the other side
constexpr int F_THROW = 8;        // errors raise FloppyIOException; a failed open or
                                  // stream raises std::ios_base::failure
constexpr int F_GUEST_SIDE = 16;  // the guest's view: areas and control bytes swapped

// Raised under F_THROW for the one error that occurred.
class FloppyIOException : public std::exception {
  public:
    int error_code;
    std::string error_text;

    FloppyIOException(int code, const std::string& text);
    ~FloppyIOException() override;
    // error_text, ". Error code = ", error_code.
    const char* what() const noexcept override;

  private:
    std::string what_text_;
};

class FloppyIO {
  public:
    int in_offset;
    int in_size;
    int out_offset;
    int out_size;
    int in_flag_offset;
    int out_flag_offset;
    bool handshake;
    int wait_timeout;  // seconds
    int error_code;    // 0, or the code of the last error
    // The recorded errors, the newest first, older ones nested in parentheses.
    std::string error_text;
    bool throw_on_error;
    std::fstream* image_stream;  // owned
    int image_size;

    // Opens (and unless F_KEEP_IMAGE zeroes) the image. Never fails by
    // returning: a failure is recorded and leaves the channel unusable; test
    // is_usable() afterwards. Under F_THROW a failed open throws the stream's
    // std::ios_base::failure instead, and other failures FloppyIOException.
    FloppyIO(const char* path, int flags = 0);
    virtual ~FloppyIO();
    FloppyIO(const FloppyIO&) = delete;
    FloppyIO& operator=(const FloppyIO&) = delete;

    // No error recorded and the stream in a good state.
    bool is_usable() const;

    // Writes text (cut to 14334 bytes) into the outgoing area and raises the
    // outgoing control byte. Returns the bytes placed, or a negative code.
    int put_message(const std::string& text);

    // Reads the incoming area up to its first zero byte into text and clears
    // the incoming control byte. Returns the length, or a negative code.
    int take_message(std::string& text);

    // Polls the byte at offset every 0.25 s until it equals value; limit in
    // seconds, 0 for none. 0, or -2 on time-out, -1 on a bad stream.
    int await_control_byte(int offset, unsigned char value, int limit);

    // Writes image_size zero bytes from offset 0.
    void zero_image();

    // Records an error (see error_text) and returns code, or throws under
    // F_THROW an exception carrying this code and message.
    int record_error(int code, const std::string& message);

  private:
    void open_image(const char* path, int flags);
};
