// The trick of a local user in a user and pid namespace of its own (as
// "unshare -Urp --fork" makes), for the daemon's end-to-end tests:
//   pellorix-forged-writer CLIENT SOCKET OUTPUT
// It starts the signed client CLIENT, its output in OUTPUT, which connects
// to SOCKET, asks HEALTH_STATE and stays. Once the client has been answered
// (or has ended) it copies the client's connection (pidfd_getfd) and writes
// GET_VPN_STATE and CHECK_FIREWALL on the copy from this unsigned program,
// naming the client as their writer in SCM_CREDENTIALS, which the namespace
// lets it do. Then it waits until OUTPUT holds an answer to them or the
// client has ended (at most 30 s), ends the client and prints what it did:
//   "written", "write failed: ERROR" or "no copy: ERROR".
// Exit status 0 once it got that far, 2 on a usage error, 3 when a step
// before failed.
#include "platform/ipc.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

const auto kWait = std::chrono::seconds(30);

std::string contents(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

bool ended(pid_t client)
{
    return waitpid(client, nullptr, WNOHANG) == client;
}

// The client's descriptor of its connection to socketPath, copied; -1 with
// errno when there is none (it has ended, or never connected).
int copyConnection(pid_t client, const std::string& socketPath)
{
    int pidfd = int(syscall(SYS_pidfd_open, client, 0));
    if (pidfd < 0)
        return -1;
    int copy = -1;
    int error = ESRCH;
    for (int fd = 3; fd < 64 && copy < 0; ++fd) {
        int candidate = int(syscall(SYS_pidfd_getfd, pidfd, fd, 0));
        if (candidate < 0) {
            if (errno != EBADF)
                error = errno;
            continue;
        }
        sockaddr_un peer{};
        socklen_t length = sizeof peer;
        if (getpeername(candidate, reinterpret_cast<sockaddr*>(&peer), &length) == 0 && socketPath == peer.sun_path)
            copy = candidate;
        else
            close(candidate);
    }
    close(pidfd);
    errno = error;
    return copy;
}

// Writes bytes on fd in one message that names pid as its writer.
bool writeAs(int fd, pid_t pid, const std::string& bytes)
{
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))] = {};
    iovec data{const_cast<char*>(bytes.data()), bytes.size()};
    msghdr message{};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr* credentials = CMSG_FIRSTHDR(&message);
    credentials->cmsg_level = SOL_SOCKET;
    credentials->cmsg_type = SCM_CREDENTIALS;
    credentials->cmsg_len = CMSG_LEN(sizeof(ucred));
    // Root of the namespace, which is the user that made it.
    ucred named{pid, 0, 0};
    memcpy(CMSG_DATA(credentials), &named, sizeof named);
    return sendmsg(fd, &message, MSG_NOSIGNAL) == ssize_t(bytes.size());
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 4) {
        fprintf(stderr, "usage: pellorix-forged-writer CLIENT SOCKET OUTPUT\n");
        return 2;
    }
    const std::string clientPath = argv[1], socketPath = argv[2], output = argv[3];
    int out = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out < 0)
        return 3;
    pid_t client = fork();
    if (client == 0) {
        const char* clientArgv[] = {clientPath.c_str(), "--socket", socketPath.c_str(), "--timeout", "60", "--wait",
                                    "NEVER", "--", "{\"cmd\":8}", nullptr};
        if (dup2(out, 1) != 1)
            _exit(126);
        execv(clientArgv[0], const_cast<char**>(clientArgv));
        _exit(127);
    }
    if (client < 0)
        return 3;

    const Clock::time_point deadline = Clock::now() + kWait;
    bool gone = false;
    struct stat printed{};
    while (!gone && Clock::now() < deadline && fstat(out, &printed) == 0 && printed.st_size == 0) {
        gone = ended(client);
        usleep(1000);
    }
    int copy = -1;
    while (!gone && copy < 0 && Clock::now() < deadline) {
        copy = copyConnection(client, socketPath);
        if (copy < 0) {
            gone = ended(client);
            usleep(1000);
        }
    }
    if (copy < 0) {
        printf("no copy: %s\n", strerror(gone ? ESRCH : errno));
        return 0;
    }

    const std::string frames = ipcEncodeFrame({{"cmd", IpcValue::fromString("{\"cmd\":6}")}}) +
                               ipcEncodeFrame({{"cmd", IpcValue::fromString("{\"cmd\":3}")}});
    if (writeAs(copy, client, frames))
        printf("written\n");
    else
        printf("write failed: %s\n", strerror(errno));
    fflush(stdout);
    auto answered = [&] {
        std::string text = contents(output);
        return text.find("VPN_STATE") != std::string::npos || text.find("FIREWALL_STATE") != std::string::npos;
    };
    const Clock::time_point answerDeadline = Clock::now() + kWait;
    while (!gone && !answered() && Clock::now() < answerDeadline) {
        gone = ended(client);
        usleep(1000);
    }
    if (!gone) {
        kill(client, SIGKILL);
        waitpid(client, nullptr, 0);
    }
    return 0;
}
