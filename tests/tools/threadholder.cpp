// Holds a socket through threads, for the tests of who holds a connection:
//   pellorix-thread-holder MODE
// The socket is descriptor 3, made close-on-exec as a client's copy is; then
// it writes "s" to standard output. At the first byte on standard input it
// does what MODE says, writes "r" and stays until it is killed:
//   main-ends       a second thread runs on and the main thread ends
//   own-table       a second thread takes a descriptor table of its own; the
//                   main thread closes its copy, so only that thread holds it
//   own-table-kept  as own-table, the thread's copy stays open across an exec
//   shared-table    three more threads share the main thread's table
// Exit status 2 on a usage error, 3 when a step fails. A forked child of a
// threaded test cannot start threads under the thread sanitizer; this
// program, exec'd, can.
#include <fcntl.h>
#include <pthread.h>
#include <future>
#include <sched.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

const int kSocket = 3;

[[noreturn]] void stay()
{
    for (;;)
        pause();
}

[[noreturn]] void fail()
{
    _exit(3);
}

} // namespace

int main(int argc, char** argv)
{
    const std::string mode = argc == 2 ? argv[1] : "";
    if (mode != "main-ends" && mode != "own-table" && mode != "own-table-kept" && mode != "shared-table")
        return 2;
    if (fcntl(kSocket, F_SETFD, FD_CLOEXEC) != 0 || write(1, "s", 1) != 1)
        fail();
    char go;
    if (read(0, &go, 1) != 1)
        fail();

    const int threads = mode == "shared-table" ? 3 : 1;
    for (int i = 0; i < threads; ++i) {
        std::promise<bool> started;
        std::future<bool> done = started.get_future();
        std::thread([started = std::move(started), mode]() mutable {
            bool ok = true;
            if (mode == "own-table" || mode == "own-table-kept")
                ok = unshare(CLONE_FILES) == 0 && (mode == "own-table" || fcntl(kSocket, F_SETFD, 0) == 0);
            started.set_value(ok);
            stay();
        }).detach();
        if (!done.get())
            fail();
    }
    if ((mode == "own-table" || mode == "own-table-kept") && close(kSocket) != 0)
        fail();
    if (write(1, "r", 1) != 1)
        fail();
    if (mode == "main-ends")
        pthread_exit(nullptr);
    stay();
}
