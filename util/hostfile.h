#pragma once

// Adds one address-to-name entry, framed by two marker lines, to the hosts
// file, and removes it again. Both keep the hosts file whole at every moment:
// a removal writes a new file beside it and renames it over the old one.
class HostFile {
public:
    static const char* const kHostsPath;     // "/etc/hosts"
    static const char* const kTemporaryPath; // "/etc/hosts.velmora"
    static const char* const kBeginMarker;   // with its newline
    static const char* const kEndMarker;

    static bool addEntry(const char* address, const char* hostName);
    // Removes every line equal to the entry line and the two marker lines
    // around each; other entries keep theirs.
    static bool removeEntry(const char* address, const char* hostName);
};
