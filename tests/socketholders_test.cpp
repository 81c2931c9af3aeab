#include "platform/socketholders.h"
#include "tests/testsupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// How a child holds its copy of the socket.
enum class Holds {
    CloseOnExec,          // one descriptor, closed by an exec
    AcrossExec,           // one descriptor that stays open across an exec
    Closed,               // it had one and closed it
    ByThreadMainEnded,    // another thread runs on after the main one ended
    ByThreadOwnTable,     // a thread with a table of its own, the main one closed its copy
    ByThreadOwnTableKept, // as above, the thread's copy stays open across an exec
    BySeveralThreads,     // three threads share the main one's table
};

struct ThreadArgs {
    int fd;
    int ready;
    Holds how;
};

void* holdingThread(void* arg)
{
    const ThreadArgs& a = *static_cast<ThreadArgs*>(arg);
    if (a.how == Holds::ByThreadOwnTable || a.how == Holds::ByThreadOwnTableKept) {
        if (unshare(CLONE_FILES) != 0)
            _exit(3);
        if (a.how == Holds::ByThreadOwnTableKept && fcntl(a.fd, F_SETFD, 0) != 0)
            _exit(3);
    }
    char byte = 't';
    if (write(a.ready, &byte, 1) != 1)
        _exit(3);
    for (;;)
        pause();
}

// A child holding a copy of fd as how says; it tells ready once it does
// and runs until killed. System calls and threads only: the test is
// multithreaded.
pid_t startHolder(int fd, Holds how, int ready[2])
{
    pid_t child = fork();
    if (child != 0)
        return child;
    close(ready[0]);
    // Its one copy: the one it inherited goes.
    int copy = fcntl(fd, F_DUPFD_CLOEXEC, 10);
    if (copy < 0 || close(fd) != 0 || (how == Holds::AcrossExec && fcntl(copy, F_SETFD, 0) != 0))
        _exit(2);
    static ThreadArgs args;
    args = ThreadArgs{copy, ready[1], how};
    const bool byThread =
        how == Holds::ByThreadMainEnded || how == Holds::ByThreadOwnTable || how == Holds::ByThreadOwnTableKept;
    int threads = how == Holds::BySeveralThreads ? 3 : byThread ? 1 : 0;
    int tell[2];
    if (pipe(tell) != 0)
        _exit(2);
    args.ready = tell[1];
    for (int i = 0; i < threads; ++i) {
        pthread_t thread;
        if (pthread_create(&thread, nullptr, holdingThread, &args) != 0)
            _exit(2);
        char byte;
        if (read(tell[0], &byte, 1) != 1)
            _exit(2);
    }
    if (how == Holds::Closed || how == Holds::ByThreadOwnTable || how == Holds::ByThreadOwnTableKept)
        close(copy);
    char byte = 'r';
    if (write(ready[1], &byte, 1) != 1)
        _exit(2);
    if (how == Holds::ByThreadMainEnded)
        syscall(SYS_exit, 0);  // this thread only
    for (;;)
        pause();
}

} // namespace

// Every way a process holds a socket is found, through the descriptor table
// of any of its threads, with whether a descriptor stays open across an exec;
// one that let go of it is not.
TEST(SocketHoldersTest, EveryProcessHoldingTheSocketIsFoundThroughAnyOfItsThreads)
{
    struct Case {
        const char* name;
        Holds how;
        bool found;
        bool inheritable;
    };
    const std::vector<Case> cases = {
        {"a close-on-exec descriptor", Holds::CloseOnExec, true, false},
        {"a descriptor that stays open across an exec", Holds::AcrossExec, true, true},
        {"closed", Holds::Closed, false, false},
        {"a thread that runs on after the main one ended", Holds::ByThreadMainEnded, true, false},
        {"a thread with a table of its own", Holds::ByThreadOwnTable, true, false},
        {"a thread with a table of its own, kept across an exec", Holds::ByThreadOwnTableKept, true, true},
        {"three threads sharing the main one's table", Holds::BySeveralThreads, true, false},
    };
    int ends[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends));
    struct stat st;
    ASSERT_EQ(0, fstat(ends[1], &st));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int ready[2];
        ASSERT_EQ(0, pipe2(ready, O_CLOEXEC));
        pid_t child = startHolder(ends[1], c.how, ready);
        ASSERT_GT(child, 0);
        close(ready[1]);
        char byte = 0;
        bool started = read(ready[0], &byte, 1) == 1 && byte == 'r';
        close(ready[0]);
        std::shared_ptr<void> end(nullptr, [&](void*) {
            kill(child, SIGKILL);
            waitpid(child, nullptr, 0);
        });
        ASSERT_TRUE(started);
        if (c.how == Holds::ByThreadMainEnded) {
            ASSERT_TRUE(waitUntil([&] { return mainThreadState(child) == 'Z'; }));
            ASSERT_EQ(0, countEntries("/proc/" + std::to_string(child) + "/fd"));
        }

        std::vector<SocketHolder> holders = processesHoldingSocket(st.st_ino);
        auto it = std::find_if(holders.begin(), holders.end(), [&](const SocketHolder& h) { return h.pid == child; });
        EXPECT_EQ(c.found, it != holders.end());
        if (it != holders.end()) {
            EXPECT_EQ(c.inheritable, it->inheritable);
            EXPECT_EQ(1, std::count_if(holders.begin(), holders.end(),
                                       [&](const SocketHolder& h) { return h.pid == child; }));
        }
        EXPECT_EQ(c.found, processHoldsSocket(child, st.st_ino));
        // This test holds both ends, close-on-exec.
        auto self = std::find_if(holders.begin(), holders.end(), [](const SocketHolder& h) { return h.pid == getpid(); });
        ASSERT_NE(holders.end(), self);
        EXPECT_FALSE(self->inheritable);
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
