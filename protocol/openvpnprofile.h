#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "util/clientidentity.h"
#include "util/nstring.h"

// The OpenVPN profile a request names, and the copy of it openvpn (running as
// root) reads. The profile usually belongs to the user, so it may hold only
// what a VPN provider's client profile holds: every option line, however it
// is spelt, must name an option of the list below in a form that neither runs
// nor loads anything, nor has root open a file or a device, nor bind a port
// its owner could not. The files a profile names (certificates, keys) are
// read with the user's rights and written into the copy as inline blocks;
// of them and of the inline blocks a profile holds, the copy keeps only the
// encoded blocks each option reads (see InlineBlock).
class OpenVPNProfile {
public:
    // Profiles and the files they name are small; anything larger is not one.
    static constexpr long kMaxSize = 1024 * 1024;
    // The copy, with every file written into it.
    static constexpr long kMaxCopySize = 4 * kMaxSize;
    // The longest line openvpn reads in one piece (its buffer holds 256
    // bytes with the line feed and the terminator).
    static constexpr size_t kMaxLine = 254;
    // The lowest local port root's openvpn may bind for a profile.
    static constexpr long kLowestLocalPort = 1024;

    // How an option of the list may appear.
    enum Form {
        NotListed,
        Flag,       // alone, without arguments
        Values,     // with arguments openvpn takes as values, never as a path
        File,       // an inline block (<ca> ... </ca>); in a profile also a
                    // file, which the copy holds inline instead
        InlineOnly, // only as an inline block (<connection>)
        Checked     // with arguments that pass the option's own rule
    };

    static Form formOf(const std::string& option);
    // Every option of the list, in the list's order.
    static std::vector<std::string> listedOptions();
    // Variables a plain "setenv NAME" may set: openvpn hands them to every
    // program it runs (ifconfig, route), so only names nothing reads.
    static bool isPlainVariable(const std::string& name);

    // Reads a file a profile names (the path as the profile's folder makes
    // it), at most maxSize bytes; false with "PATH: REASON" in reason.
    using FileReader =
        std::function<bool(const std::string& path, size_t maxSize, std::string& data, CString& reason)>;

    // Judges a profile as its owner wrote it and makes the copy openvpn is
    // given: each file it names is read through readFile (a relative path is
    // taken from folder) and its blocks written inline, and the lines openvpn
    // would take otherwise than they are meant are written in a form it takes
    // as meant ("auth-user-pass FILE" as "auth-user-pass", "script-security
    // 2" as 1, ...). False with the reason naming the option and its line;
    // nothing of a file is in the reason.
    static bool prepare(const std::string& text, const std::string& folder, const FileReader& readFile,
                        std::string& copy, CString& reason);

    // True when text may be given to openvpn as it stands: every option line
    // is on the list in the form a copy holds it (files inline only, each
    // inline block nothing but the blocks its option reads); else the reason
    // names the option and its line.
    static bool check(const std::string& text, CString& reason);

    // Reads the regular file at path once, and every file it names, with the
    // rights of requester (so that a file the requester may not read fails
    // as a missing one would; null requester: with the daemon's own), all
    // within UserFile's time limit, and makes the copy openvpn is given.
    static bool read(const char* path, const ClientIdentity* requester, std::string& copy, CString& reason);
};
