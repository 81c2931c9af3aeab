// A signed client that starts programs while it talks to the daemon, as a
// GUI that runs helpers does:
//   pellorix-forking-client SOCKET ROUNDS GAP_US
// One thread forks without pause; each child works GAP_US microseconds and
// execs /bin/true, so a child holds a copy of whatever connection is open at
// the fork until its exec closes it. Meanwhile the main thread makes ROUNDS
// connections, each sending HEALTH_STATE and waiting for the answer. It
// prints "answered N of ROUNDS" and exits 0 when every round was answered,
// 1 when one was not, 2 on a usage error.
#include "platform/ipcclient.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

const int kAnswerTimeoutMs = 60000;

// Async-signal-safe: the child of a threaded process only spins and execs.
[[noreturn]] void helperChild(long gapUs)
{
    timespec start, now;
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
        clock_gettime(CLOCK_MONOTONIC, &now);
        long elapsedUs = (now.tv_sec - start.tv_sec) * 1000000L + (now.tv_nsec - start.tv_nsec) / 1000L;
        if (elapsedUs >= gapUs)
            break;
    }
    const char* argv[] = {"true", nullptr};
    execv("/bin/true", const_cast<char**>(argv));
    _exit(127);
}

bool answered(const std::string& socketPath)
{
    IpcClient client;
    std::string error;
    if (!client.connect(socketPath, error)) {
        fprintf(stderr, "pellorix-forking-client: %s\n", error.c_str());
        return false;
    }
    if (!client.send({{"cmd", IpcValue::fromString("{\"cmd\":8}")}}))
        return false;
    IpcDictionary message;
    while (client.receive(message, kAnswerTimeoutMs) == IpcClient::Receive::Message) {
        auto it = message.find("notify");
        if (it != message.end() && it->second.isString() &&
            it->second.text.find("\"HEALTH_STATE\"") != std::string::npos)
            return true;
    }
    return false;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 4) {
        fprintf(stderr, "usage: pellorix-forking-client SOCKET ROUNDS GAP_US\n");
        return 2;
    }
    const std::string socketPath = argv[1];
    const int rounds = atoi(argv[2]);
    const long gapUs = atol(argv[3]);
    if (rounds <= 0 || gapUs < 0) {
        fprintf(stderr, "pellorix-forking-client: bad ROUNDS or GAP_US\n");
        return 2;
    }

    std::atomic<bool> stop(false);
    std::atomic<long> forks(0);
    std::thread forker([&] {
        while (!stop) {
            pid_t child = fork();
            if (child == 0)
                helperChild(gapUs);
            if (child > 0)
                ++forks;
            // A helper a millisecond, whether the last one is done or not.
            usleep(1000);
            while (waitpid(-1, nullptr, WNOHANG) > 0) {
            }
        }
        while (waitpid(-1, nullptr, 0) > 0 || errno == EINTR) {
        }
    });
    // The rounds start once helpers are being started.
    while (forks == 0)
        usleep(100);

    int ok = 0;
    for (int round = 0; round < rounds; ++round) {
        if (answered(socketPath))
            ++ok;
        else
            fprintf(stderr, "pellorix-forking-client: round %d was not answered\n", round);
    }
    stop = true;
    forker.join();
    printf("answered %d of %d (%ld helpers started)\n", ok, rounds, forks.load());
    return ok == rounds ? 0 : 1;
}
