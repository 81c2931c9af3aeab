#pragma once

#include <sys/types.h>
#include <vector>

// The user a client request came from, as the kernel named the client when it
// connected: files the request names are opened with these rights.
struct ClientIdentity {
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups; // supplementary groups

    bool operator==(const ClientIdentity& other) const
    {
        return uid == other.uid && gid == other.gid && groups == other.groups;
    }
    bool operator!=(const ClientIdentity& other) const { return !(*this == other); }
};
