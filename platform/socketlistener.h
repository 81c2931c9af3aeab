#pragma once

#include <memory>
#include <string>
#include <sys/types.h>

#include "platform/peerprocess.h"

// Who listens on a Unix-domain stream socket: the peer credentials that a
// connection to it carries, which the kernel took from the process that began
// to listen. Only a connection is made; nothing is sent.
class SocketListener {
public:
    enum Outcome {
        Listening,     // process and uid are set
        NobodyListens, // the file is a socket that nobody serves any more
        Unknown,       // not a socket, a full queue, or no credentials
    };

    static Outcome find(const std::string& path, std::unique_ptr<PeerProcess>& process, uid_t& uid);
};
