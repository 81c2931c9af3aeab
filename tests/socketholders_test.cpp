#include "platform/socketholders.h"
#include "tests/testsupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <fcntl.h>
#include <memory>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// A forked child with one copy of fd, close-on-exec unless acrossExec, or
// none when closeIt; it tells ready once it is so and stays until killed.
pid_t startHolder(int fd, bool acrossExec, bool closeIt, int ready[2])
{
    pid_t child = fork();
    if (child != 0)
        return child;
    close(ready[0]);
    // Its one copy: the one it inherited goes.
    int copy = fcntl(fd, F_DUPFD_CLOEXEC, 10);
    if (copy < 0 || close(fd) != 0 || (acrossExec && fcntl(copy, F_SETFD, 0) != 0) || (closeIt && close(copy) != 0))
        _exit(2);
    if (write(ready[1], "r", 1) != 1)
        _exit(2);
    for (;;)
        pause();
}

// The holders of the socket that are process pid.
std::vector<SocketHolder> holdersThatAre(const std::vector<SocketHolder>& holders, pid_t pid)
{
    std::vector<SocketHolder> out;
    std::copy_if(holders.begin(), holders.end(), std::back_inserter(out),
                 [pid](const SocketHolder& h) { return h.pid == pid; });
    return out;
}

} // namespace

// Every way a process holds a socket is found, through the descriptor table
// of any of its threads, once, with whether a descriptor stays open across
// an exec; one that let go of it is not.
TEST(SocketHoldersTest, EveryProcessHoldingTheSocketIsFoundThroughAnyOfItsThreads)
{
    struct Case {
        const char* name;
        const char* threadMode;  // a pellorix-thread-holder mode; null: one thread
        bool acrossExec;
        bool closed;
        bool found;
        bool inheritable;
    };
    const std::vector<Case> cases = {
        {"a close-on-exec descriptor", nullptr, false, false, true, false},
        {"a descriptor that stays open across an exec", nullptr, true, false, true, true},
        {"closed", nullptr, false, true, false, false},
        {"a thread that runs on after the main one ended", "main-ends", false, false, true, false},
        {"a thread with a table of its own", "own-table", false, false, true, false},
        {"a thread with a table of its own, kept across an exec", "own-table-kept", false, false, true, true},
        {"four threads sharing one table", "shared-table", false, false, true, false},
    };
    int ends[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends));
    struct stat st;
    ASSERT_EQ(0, fstat(ends[1], &st));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        pid_t child = -1;
        std::unique_ptr<ThreadHolder> threaded;
        std::shared_ptr<void> end(nullptr, [&](void*) {
            if (!threaded && child > 0) {
                kill(child, SIGKILL);
                waitpid(child, nullptr, 0);
            }
        });
        if (c.threadMode) {
            threaded.reset(new ThreadHolder(ends[1], c.threadMode));
            child = threaded->pid();
            ASSERT_TRUE(threaded->started());
            ASSERT_TRUE(threaded->act());
        } else {
            int ready[2];
            ASSERT_EQ(0, pipe2(ready, O_CLOEXEC));
            child = startHolder(ends[1], c.acrossExec, c.closed, ready);
            close(ready[1]);
            char byte = 0;
            bool started = read(ready[0], &byte, 1) == 1;
            close(ready[0]);
            ASSERT_GT(child, 0);
            ASSERT_TRUE(started);
        }
        if (c.threadMode && std::string(c.threadMode) == "main-ends") {
            ASSERT_TRUE(waitUntil([&] { return mainThreadState(child) == 'Z'; }));
            ASSERT_EQ(0, countEntries("/proc/" + std::to_string(child) + "/fd"));
        }

        std::vector<SocketHolder> holders = processesHoldingSocket(st.st_ino);
        std::vector<SocketHolder> theChild = holdersThatAre(holders, child);
        if (c.found) {
            ASSERT_EQ(1u, theChild.size());
            EXPECT_EQ(c.inheritable, theChild[0].inheritable);
        } else {
            EXPECT_TRUE(theChild.empty());
        }
        EXPECT_EQ(c.found, processHoldsSocket(child, st.st_ino));
        // This test holds both ends, close-on-exec.
        std::vector<SocketHolder> self = holdersThatAre(holders, getpid());
        ASSERT_EQ(1u, self.size());
        EXPECT_FALSE(self[0].inheritable);
    }
    close(ends[0]);
    close(ends[1]);
}

TEST(SocketHoldersTest, ASocketNobodyHoldsHasNoHolders)
{
    int ends[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends));
    struct stat st;
    ASSERT_EQ(0, fstat(ends[1], &st));
    close(ends[1]);
    EXPECT_TRUE(processesHoldingSocket(st.st_ino).empty());
    EXPECT_FALSE(processHoldsSocket(getpid(), st.st_ino));
    close(ends[0]);
}
