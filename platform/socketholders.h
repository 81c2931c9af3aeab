#pragma once

#include <sys/types.h>
#include <vector>

// Who holds the other end of a connected Unix socket.

// The inode of the socket connected to fd's, through sock_diag: 0 when it
// has none (any more). false when the kernel does not tell (no unix_diag).
bool unixPeerInode(int fd, ino_t& peer);

// The processes with a descriptor of the socket with that inode (their
// /proc/PID/fd links read "socket:[INODE]"). A process that ends during the
// scan may be missing; one that appears may be left out.
std::vector<int> processesHoldingSocket(ino_t inode);
