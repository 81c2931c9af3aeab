#pragma once

#include <string>

#include "util/nstring.h"

// The OpenVPN profile a request names, as openvpn (running as root) would read
// it. The profile usually belongs to the user, so it may not hold the options
// that make openvpn run a program, load code, read a further configuration or
// write a file where the profile says: those would be the user's instructions
// carried out as root. Everything else a client profile holds (remotes, keys,
// certificates, inline blocks, routes, ciphers) is left as it is.
class OpenVPNProfile {
public:
    // Profiles are small; anything larger is not one.
    static constexpr long kMaxSize = 1024 * 1024;
    // The longest line openvpn reads in one piece (its buffer holds 256
    // bytes with the line feed and the terminator).
    static constexpr size_t kMaxLine = 254;

    // True when the text holds none of those options; else the reason names
    // the line.
    static bool check(const std::string& text, CString& reason);

    // Reads the regular file at path (once: openvpn is then given the copy)
    // and checks it.
    static bool read(const char* path, std::string& text, CString& reason);
};
