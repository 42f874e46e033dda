// Pulse and command messages as the client leaves them in the segment, taken
// by one tick of the timer worker; the item parsers and the status report
// composer on their own. A box text may lack its NUL: nothing may read past
// the box, and every flag must follow the message.

#include <cmath>
#include <cstring>
#include <memory>

#include "fuzz_support.h"
#include "runtime/runtime_state.h"
#include "runtime/shmem.h"

namespace {

// Fills box with the chunk as the client would, without adding a NUL when
// the chunk fills the whole text; returns the text a reader must see.
std::string fill_box(MAILBOX& box, const uint8_t* chunk, size_t length) {
    memset(box.text, 0, sizeof box.text);
    size_t copied = length < sizeof box.text ? length : sizeof box.text;
    memcpy(box.text, chunk, copied);
    box.presence = 1;
    std::string seen(box.text, strnlen(box.text, MAILBOX_TEXT_MAX));
    return seen;
}

bool has(const std::string& text, const char* needle) {
    return text.find(needle) != std::string::npos;
}

void one_tick(const uint8_t* data, size_t size) {
    // Pulse text up to the first NUL of the input, the command text after it.
    const uint8_t* split = static_cast<const uint8_t*>(memchr(data, 0, size));
    size_t pulse_length = split ? static_cast<size_t>(split - data) : size;
    const uint8_t* command = split ? split + 1 : data + size;
    size_t command_length = static_cast<size_t>(data + size - command);

    std::unique_ptr<SHMEM_CHANNELS> segment(new SHMEM_CHANNELS());
    std::unique_ptr<RUNTIME_STATE> state(new RUNTIME_STATE());
    state->options.watch_heartbeat = 1;
    state->options.handle_control = 1;
    state->options.allow_trickle_ups = 1;
    state->segment = segment.get();
    state->checkpoint_countdown = 300;
    state->heartbeat_deadline = 300;
    std::string pulse = fill_box(segment->pulse_box, data, pulse_length);
    std::string control = fill_box(segment->command_box, command, command_length);

    timer_tick(*state);

    fuzz_check(!mailbox_has_message(segment->pulse_box), "pulse message left in its box");
    fuzz_check(!mailbox_has_message(segment->command_box), "command message left in its box");
    const CONTROL_STATUS& status = state->status;
    fuzz_check(
        std::isfinite(status.working_set.load()) && std::isfinite(status.working_set_limit.load()),
        "working set not finite");
    fuzz_check(status.network_paused == 0 || status.network_paused == 1, "network flag not 0/1");
    if (has(control, "<quit/>")) fuzz_check(status.quit_requested == 1, "quit not kept");
    if (has(control, "<abort/>")) fuzz_check(status.abort_requested == 1, "abort not kept");
    if (has(control, "<reread_app_info/>")) {
        fuzz_check(status.reload_init_data == 1, "reread not kept");
    }
    if (has(control, "<resume/>")) {
        fuzz_check(status.is_suspended == 0, "suspended after a resume");
    } else if (has(control, "<suspend/>")) {
        fuzz_check(status.is_suspended == 1, "suspend not kept");
    }
    if (has(pulse, "<heartbeat/>")) {
        fuzz_check(state->heartbeat_deadline > state->tick_count, "heartbeat not renewed");
    }
    if (!has(pulse, "suspend_network")) {
        fuzz_check(status.network_paused == 0, "network paused without the item");
    }
}

void parsers(const uint8_t* data, size_t size) {
    std::string text = input_text(data, size);
    double value = 0;
    if (parse_double_item(text.c_str(), "<wss>", value)) {
        fuzz_check(std::isfinite(value), "parse_double_item gave a value that is not finite");
    }
    bool flag = false;
    parse_bool_item(text.c_str(), "suspend_network", flag);

    // Report figures from the input's bytes, into a buffer of a size it picks.
    double figures[5] = {0, 0, 0, 0, 0};
    memcpy(figures, data, size < sizeof figures ? size : sizeof figures);
    int other_pid = size > 40 ? static_cast<int>(data[40]) * 1000 - 5 : 0;
    size_t buffer_size = size > 41 ? data[41] : 300;
    std::unique_ptr<char[]> buffer(new char[buffer_size + 1]);
    buffer[buffer_size] = 'G';
    int n = compose_status_report(buffer.get(), buffer_size, figures[0], figures[1], figures[2],
                                  other_pid, figures[3], figures[4]);
    fuzz_check(buffer[buffer_size] == 'G', "status report written past its buffer");
    if (buffer_size == 0) {
        fuzz_check(n == 0, "a status report into no room");
    } else {
        fuzz_check(n >= 0 && static_cast<size_t>(n) < buffer_size, "status report length");
        fuzz_check(strlen(buffer.get()) == static_cast<size_t>(n), "status report length wrong");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    one_tick(data, size);
    parsers(data, size);
    return 0;
}
