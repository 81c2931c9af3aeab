#pragma once

#include <string>
#include <vector>

#include "util/clientidentity.h"
#include "util/nstring.h"

// The OpenVPN profile a request names, as openvpn (running as root) would read
// it. The profile usually belongs to the user, so it may hold only what a VPN
// provider's client profile holds: every option line, however it is spelt,
// must name an option of the list below in a form that neither runs nor
// loads anything, nor reads or writes a file openvpn would open as root.
class OpenVPNProfile {
public:
    // Profiles are small; anything larger is not one.
    static constexpr long kMaxSize = 1024 * 1024;
    // The longest line openvpn reads in one piece (its buffer holds 256
    // bytes with the line feed and the terminator).
    static constexpr size_t kMaxLine = 254;

    // How an option of the list may appear.
    enum Form {
        NotListed,
        Flag,       // alone, without arguments
        Values,     // with arguments openvpn takes as values, never as a path
        InlineOnly, // only as an inline block (<ca> ... </ca>), never with a path
        Checked     // with arguments that pass the option's own rule
    };

    static Form formOf(const std::string& option);
    // Every option of the list, in the list's order.
    static std::vector<std::string> listedOptions();
    // Variables a plain "setenv NAME" may set: openvpn hands them to every
    // program it runs (ifconfig, route), so only names nothing reads.
    static bool isPlainVariable(const std::string& name);

    // True when every option line is on the list in an allowed form; else the
    // reason names the option and its line.
    static bool check(const std::string& text, CString& reason);

    // Reads the regular file at path once (openvpn is then given the copy)
    // with the rights of requester, so that a file the requester may not read
    // fails as a missing one would; null requester: with the daemon's own.
    static bool read(const char* path, const ClientIdentity* requester, std::string& text, CString& reason);
};
