#pragma once

struct XML_SCANNER;

// The user's proxy settings from the client. The user and password fields are
// the user's own credentials, carried as settings: no reader ever prints them.
struct PROXY_SETTINGS {
    bool has_server;  // not read: set when a server name was given
    bool use_http_proxy;
    bool use_http_auth;
    char http_server_name[256];
    int http_server_port;
    char http_user_name[256];
    char http_user_passwd[256];
    bool use_socks_proxy;
    char socks_server_name[256];
    int socks_server_port;
    char socks5_user_name[256];
    char socks5_user_passwd[256];
    char no_proxy[256];

    PROXY_SETTINGS() { reset(); }

    // Flags false, texts empty, both ports 80.
    void reset();

    // Reads the elements after <proxy_info> up to </proxy_info>. The record is
    // zeroed first (both ports become 0). 0, or RC_BAD_XML when the document
    // ends or an item overflows first.
    int read_xml(XML_SCANNER& xp);
};
