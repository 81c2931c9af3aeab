#pragma once

#include <cstddef>
#include <string>

#include "util/clientidentity.h"
#include "util/nstring.h"

// Reads a file a client named with that client's rights, never root's: a
// short-lived child takes the client's user, group and supplementary groups
// (the daemon's threads keep theirs) and hands the bytes back through a pipe.
// Only a regular file is read, opened without blocking on a pipe or a device;
// never one of /proc or /sys, nor through a link of /proc.
class UserFile {
public:
    // How long the child may take; a file system that never answers (a FUSE
    // mount of the client's) must not hold the caller.
    static constexpr int kTimeoutMs = 10000;

    // True with the file's bytes in text (at most maxSize of them). False with
    // "PATH: REASON" in reason: the file is missing or not readable by
    // requester (as strerror says), not a regular file, on /proc or /sys,
    // reached through a link of /proc, larger than maxSize, or could not be
    // read in time. A null requester, or root, reads with the daemon's own
    // rights in this process, under the same rules.
    static bool read(const ClientIdentity* requester, const char* path, size_t maxSize, std::string& text,
                     CString& reason, int timeoutMs = kTimeoutMs);
};
