#pragma once

#include <cstddef>
#include <string>

#include "util/nstring.h"

// Whether a path is one that only root controls, so that root may run what it
// names, read it as its own instructions or write into it.
//
// Every folder on the way must be owned by root and writable by nobody else;
// a root-owned folder with the sticky bit (like /tmp) is allowed above, since
// the root-owned entry in it cannot be replaced by anyone else. A symbolic
// link on the way is followed only when root owns it (it then sits in a
// trusted folder, so nobody else can change it) and its target passes the
// same checks: the system's own paths hold such links (/var/run, /sbin).
// Relative paths are refused. On refusal the reason names the path at fault.
class TrustedPath {
public:
    // A regular file, owned by root and writable by nobody else.
    static bool isTrustedFile(const char* path, CString& reason);

    // A folder of the daemon's own: itself a folder and not a link, owned by
    // root and writable by nobody else.
    static bool isTrustedFolder(const char* path, CString& reason);

    // Makes a folder of the daemon's own where it is missing: the deepest
    // folder that exists must be trusted (links above it followed as above),
    // every folder made below it gets mode 0755; then as isTrustedFolder.
    static bool makeTrustedFolder(const char* path, CString& reason);

    // Reads a small file root may believe: a trusted file, opened without
    // following a link, and the file opened (not only the path) root's alone.
    // At most maxSize + 1 bytes are read, so that a caller tells an
    // oversized file by its size.
    static bool readTrustedFile(const char* path, size_t maxSize, std::string& text, CString& reason);
};
