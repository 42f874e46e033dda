/*
 * Hands the task's data to the guest and the VM's ports to the client. The guest's text is
 * composed first, then passed through send_to_guest to the floppy channel. The two port writers
 * each leave a small XML file and then queue an address with the runtime, whose timer worker posts
 * it for display. They need the port numbers already set in the VM_CONTROLLER, as 0 makes them do
 * nothing.
 */
#include <cstdio>

#include "floppy/floppy_io.h"
#include "os/file_utils.h"
#include "os/log_prefix.h"
#include "runtime/tavro_runtime.h"
#include "supervisor/supervisor.h"
#include "xml/mio_stream.h"

namespace {

// What the floppy's outgoing area carries of a message: the rest of a longer
// file never reaches the guest and is not read.
const size_t kGuestTextMax = FLOPPY_IMAGE_SIZE / 2 - 2;

}  // namespace

// The text takes one of two forms: the start of init_data.xml as it stands, or NAME=value lines
// built from the record. Only the first can fail, and it does not use the record at all.
int compose_guest_init_data(const TASK_INIT_DATA& init_data, const VM_CONTROLLER& vm,
                            std::string& text) {
    text.clear();
    if (!vm.enable_vesk_dataformat) {
        int r = load_file_string("init_data.xml", text, kGuestTextMax);
        // Nothing half read may remain, because send_guest_init_data passes the text on even after
        // an error.
        if (r != 0) text.clear();
        return r;
    }
    char number[256];
    text += "TAVRO_USERNAME=";
    text += init_data.user_name;
    text += "\nTAVRO_AUTHENTICATOR=";
    text += init_data.authenticator;
    snprintf(number, sizeof(number), "%d", init_data.userid);
    text += "\nTAVRO_USERID=";
    text += number;
    snprintf(number, sizeof(number), "%d", init_data.hostid);
    text += "\nTAVRO_HOSTID=";
    text += number;
    // Seventeen significant digits let a double be read back exactly: 0.1 is written as
    // 0.10000000000000001.
    snprintf(number, sizeof(number), "%.17g", init_data.user_total_credit);
    text += "\nTAVRO_USER_TOTAL_CREDIT=";
    text += number;
    snprintf(number, sizeof(number), "%.17g", init_data.host_total_credit);
    text += "\nTAVRO_HOST_TOTAL_CREDIT=";
    text += number;
    text += "\n";
    return 0;
}

void send_guest_init_data(const TASK_INIT_DATA& init_data, VM_CONTROLLER& vm) {
    if (!vm.enable_floppyio) return;
    std::string text;
    if (compose_guest_init_data(init_data, vm, text) != 0) {
        log_line("can't write init_data.xml to floppy abstration device");
    }
    send_to_guest(vm, text);
}

// Returns 1 when floppy exchange is off or has no channel; 0 says only that the message was handed
// over.
int send_to_guest(VM_CONTROLLER& vm, const std::string& text) {
    if (!vm.enable_floppyio || vm.floppy_channel == nullptr) return 1;
    vm.floppy_channel->put_message(text);
    return 0;
}

void write_port_forward_file(const TASK_INIT_DATA&, VM_CONTROLLER& vm) {
    if (vm.pf_guest_port == 0 || vm.pf_host_port == 0) return;
    FILE* f = fopen_retry(PORT_FORWARD_FILE_NAME, "w");
    if (f != nullptr) {
        MIO_STREAM out(f);
        out.write_formatted(
            "<port_forwarding>\n  <rule>\n    <host_port>%d</host_port>\n"
            "    <guest_port>%d</guest_port>\n  </rule>\n</port_forwarding>\n",
            vm.pf_host_port, vm.pf_guest_port);
        fclose(f);
    }
    char url[256];
    snprintf(url, sizeof(url), "http://localhost:%d", vm.pf_host_port);
    tavro_publish_graphics_url(url);
}

void write_remote_desktop_file(const TASK_INIT_DATA&, VM_CONTROLLER& vm) {
    if (vm.desktop_port == 0) return;
    FILE* f = fopen_retry(REMOTE_DESKTOP_FILE_NAME, "w");
    if (f != nullptr) {
        MIO_STREAM out(f);
        out.write_formatted("<remote_desktop>\n  <host_port>%d</host_port>\n</remote_desktop>\n",
                            vm.desktop_port);
        fclose(f);
    }
    char address[256];
    snprintf(address, sizeof(address), "localhost:%d", vm.desktop_port);
    tavro_publish_desktop_addr(address);
}
