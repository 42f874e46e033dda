/*
 * Checks what the supervisor hands to the guest and to the host side: the init data sent through a
 * floppy image, and the small XML files that announce forwarded ports. compose_guest_init_data
 * builds the text either from the TASK_INIT_DATA fields or from init_data.xml, and
 * send_guest_init_data passes it to the floppy channel. The tests then open the same image from
 * the guest side and compare what arrives.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>

#include "floppy/floppy_io.h"
#include "slot_fixture.h"
#include "supervisor/supervisor.h"

namespace {

class GuestHandoffTest : public SlotTest {
  protected:
    void SetUp() override {
        SlotTest::SetUp();
        init_data.reset();
        // The angle brackets here and the quotes below would be escaped in XML; the key form has
        // to pass them on unchanged.
        snprintf(init_data.user_name, sizeof(init_data.user_name), "%s", "Ada <L>");
        snprintf(init_data.authenticator, sizeof(init_data.authenticator), "%s", "k3y=\"x\"");
        init_data.userid = 42;
        init_data.hostid = 7;
        init_data.user_total_credit = 0.1;
        init_data.host_total_credit = 1234.5;
    }

    // The text the guest side of the floppy image receives, or "<none>" when
    // the host-to-guest control byte is not raised.
    std::string guest_message(const std::string& image) {
        std::ifstream in(image, std::ios::binary);
        in.seekg(28670);
        if (in.get() != 1) return "<none>";
        FloppyIO guest(image.c_str(), F_GUEST_SIDE | F_NOCREATE | F_KEEP_IMAGE);
        std::string text;
        if (!guest.is_usable() || guest.take_message(text) < 0) return "<none>";
        return text;
    }

    TASK_INIT_DATA init_data;
    VM_CONTROLLER vm;
};

TEST_F(GuestHandoffTest, KeyFormLines) {
    vm.enable_vesk_dataformat = true;
    std::string text;
    ASSERT_EQ(compose_guest_init_data(init_data, vm, text), 0);
    // Credits are written with up to 17 significant digits, enough to restore a double exactly.
    // That is why 0.1 appears as 0.10000000000000001 while 1234.5 stays short.
    EXPECT_EQ(text,
              "TAVRO_USERNAME=Ada <L>\n"
              "TAVRO_AUTHENTICATOR=k3y=\"x\"\n"
              "TAVRO_USERID=42\n"
              "TAVRO_HOSTID=7\n"
              "TAVRO_USER_TOTAL_CREDIT=0.10000000000000001\n"
              "TAVRO_HOST_TOTAL_CREDIT=1234.5\n");
}

TEST_F(GuestHandoffTest, XmlFormIsTheFileByteForByte) {
    // The mixed line ends, the tab and the absent final newline show up any text-mode conversion
    // or trimming.
    std::string contents = "<app_init_data>\r\n<userid>42</userid>\n\t</app_init_data>";
    write_file("init_data.xml", contents);
    std::string text;
    ASSERT_EQ(compose_guest_init_data(init_data, vm, text), 0);
    EXPECT_EQ(text, contents);
}

// Only what the floppy carries is read of a long file: the file's first
// 14334 bytes, which the guest then receives whole.
TEST_F(GuestHandoffTest, XmlFormReadsNoMoreThanTheFloppyCarries) {
    std::string contents;
    for (int i = 0; contents.size() < 100000; ++i) {
        // Numbered lines make the content differ along the file, so a piece read from the wrong
        // offset cannot match.
        contents += "<line>" + std::to_string(i) + "</line>\n";
    }
    write_file("init_data.xml", contents);
    std::string text;
    ASSERT_EQ(compose_guest_init_data(init_data, vm, text), 0);
    EXPECT_EQ(text.size(), 14334u);
    EXPECT_EQ(text, contents.substr(0, 14334));

    vm.enable_floppyio = true;
    vm.floppy_channel = new FloppyIO("vm_floppy_0.img");
    ASSERT_TRUE(vm.floppy_channel->is_usable());
    send_guest_init_data(init_data, vm);
    EXPECT_EQ(guest_message("vm_floppy_0.img"), contents.substr(0, 14334));
}

TEST_F(GuestHandoffTest, SendsThroughFloppyOnlyWhenEnabled) {
    write_file("init_data.xml", "<app_init_data/>");
    vm.floppy_channel = new FloppyIO("vm_floppy_0.img");
    ASSERT_TRUE(vm.floppy_channel->is_usable());

    // The channel exists and works, so the switch alone has to stop the message.
    vm.enable_floppyio = false;
    send_guest_init_data(init_data, vm);
    EXPECT_EQ(guest_message("vm_floppy_0.img"), "<none>");
    EXPECT_EQ(send_to_guest(vm, "x"), 1);

    vm.enable_floppyio = true;
    send_guest_init_data(init_data, vm);
    EXPECT_EQ(guest_message("vm_floppy_0.img"), "<app_init_data/>");

    vm.enable_vesk_dataformat = true;
    send_guest_init_data(init_data, vm);
    EXPECT_EQ(guest_message("vm_floppy_0.img").rfind("TAVRO_USERNAME=Ada <L>\n", 0), 0u);
}

TEST_F(GuestHandoffTest, NoChannelMeansNothingSent) {
    vm.enable_floppyio = true;
    // Returns 1, the same answer as for a disabled floppy.
    EXPECT_EQ(send_to_guest(vm, "hello"), 1);
}

TEST_F(GuestHandoffTest, UnreadableInitDataSendsEmptyMessage) {
    vm.enable_floppyio = true;
    vm.floppy_channel = new FloppyIO("vm_floppy.img");
    // If the send were skipped on failure, the guest would still find "stale". The empty result
    // below proves that the old message was overwritten.
    vm.floppy_channel->put_message("stale");
    ::testing::internal::CaptureStderr();
    send_guest_init_data(init_data, vm);
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(" can't write init_data.xml to floppy abstration device\n"),
              std::string::npos);
    EXPECT_EQ(guest_message("vm_floppy.img"), "");
}

TEST_F(GuestHandoffTest, PortForwardFile) {
    struct {
        int host_port, guest_port;
        const char* contents;
    } cases[] = {
        {35000, 80,
         "<port_forwarding>\n  <rule>\n    <host_port>35000</host_port>\n"
         "    <guest_port>80</guest_port>\n  </rule>\n</port_forwarding>\n"},
        {35000, 0, "<missing>"},
        {0, 80, "<missing>"},
    };
    for (const auto& c : cases) {
        // Clears the file of the case before; otherwise it would still be there when a zero port
        // should produce none.
        std::remove("vbox_port_forward.xml");
        vm.pf_host_port = c.host_port;
        vm.pf_guest_port = c.guest_port;
        write_port_forward_file(init_data, vm);
        EXPECT_EQ(read_file("vbox_port_forward.xml"), c.contents);
    }
}

TEST_F(GuestHandoffTest, RemoteDesktopFile) {
    vm.desktop_port = 0;
    // With port 0 the function must not touch the file, so this text has to survive. The second
    // call, with a real port, replaces it whole.
    write_file("vbox_remote_desktop.xml", "earlier run");
    write_remote_desktop_file(init_data, vm);
    EXPECT_EQ(read_file("vbox_remote_desktop.xml"), "earlier run");
    vm.desktop_port = 40001;
    write_remote_desktop_file(init_data, vm);
    EXPECT_EQ(read_file("vbox_remote_desktop.xml"),
              "<remote_desktop>\n  <host_port>40001</host_port>\n</remote_desktop>\n");
}

}  // namespace
