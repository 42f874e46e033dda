/*
 * Clears the proxy record and fills it from the XML scanner. The reader starts inside the element
 * and stores flags, names, ports and credentials in whatever order they come. Reaching the closing
 * tag is its sole success; running out of input is an error.
 */
#include "records/proxy_settings.h"

#include <cstring>

#include "xml/error_codes.h"
#include "xml/xml_scanner.h"

void PROXY_SETTINGS::reset() {
    // Zeroing the bytes works because the record holds just flags, numbers and character arrays; a
    // member with its own constructor or heap memory would break it.
    memset(static_cast<void*>(this), 0, sizeof(*this));
    http_server_port = 80;
    socks_server_port = 80;
}

int PROXY_SETTINGS::read_xml(XML_SCANNER& xp) {
    memset(static_cast<void*>(this), 0, sizeof(*this));
    // Unknown items and text are passed over silently: a stray password must
    // never reach the log.
    while (!xp.next_tag()) {
        if (!xp.current_is_tag) continue;
        if (!strcmp(xp.current_tag, "/proxy_info")) {
            // Derived at the closing tag, so a failed read leaves it false even if a name was
            // already stored.
            has_server = http_server_name[0] || socks_server_name[0];
            return 0;
        }
        if (xp.match_bool("use_http_proxy", use_http_proxy)) continue;
        if (xp.match_bool("use_socks_proxy", use_socks_proxy)) continue;
        if (xp.match_bool("use_http_auth", use_http_auth)) continue;
        if (xp.match_text("socks_server_name", socks_server_name, sizeof(socks_server_name)))
            continue;
        if (xp.match_int("socks_server_port", socks_server_port)) continue;
        if (xp.match_text("http_server_name", http_server_name, sizeof(http_server_name))) continue;
        if (xp.match_int("http_server_port", http_server_port)) continue;
        if (xp.match_text("socks5_user_name", socks5_user_name, sizeof(socks5_user_name))) continue;
        if (xp.match_text("socks5_user_passwd", socks5_user_passwd, sizeof(socks5_user_passwd)))
            continue;
        if (xp.match_text("http_user_name", http_user_name, sizeof(http_user_name))) continue;
        if (xp.match_text("http_user_passwd", http_user_passwd, sizeof(http_user_passwd))) continue;
        if (xp.match_text("no_proxy", no_proxy, sizeof(no_proxy))) continue;
    }
    return RC_BAD_XML;
}
