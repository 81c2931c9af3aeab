#pragma once

#include <sys/types.h>
#include <vector>

// Who holds the other end of a connected Unix socket.

// The inode of the socket connected to fd's, through sock_diag: 0 when it
// has none (any more). false when the kernel does not tell (no unix_diag).
bool unixPeerInode(int fd, ino_t& peer);

// A process with a descriptor of a socket.
struct SocketHolder {
    int pid;
    // One of its descriptors of the socket stays open across an exec (its
    // close-on-exec flag is clear, or could not be read).
    bool inheritable;
};

// The processes with a descriptor of the socket with that inode: a link
// "socket:[INODE]" in the descriptor table of any of their threads
// (/proc/PID/fd, /proc/PID/task/TID/fd). A process that ends during the
// scan may be missing; one that appears may be left out.
std::vector<SocketHolder> processesHoldingSocket(ino_t inode);

// Whether process pid holds a descriptor of that socket now, as the scan
// above would find it.
bool processHoldsSocket(int pid, ino_t inode);
