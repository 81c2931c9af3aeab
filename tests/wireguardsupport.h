// Stand-ins for the WireGuard connector's outside: a wg-quick script in a
// root-owned temporary tools folder, and a scripted userspace-API socket.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "tests/testsupport.h"
#include "util/process.h"

namespace {

// The stand-in wg-quick: "up|down CONFIG". Control files beside it: up-exit
// and down-exit (exit codes), show-name (up writes the name file), up-hold
// and down-hold (the run waits while the file exists, for at most a minute,
// after writing its pid to up-waiting or down-waiting). Every run appends
// "VERB CONFIG" on start and "VERB-end CONFIG" on its end to "record".
[[maybe_unused]] const char* const kFakeWgQuick = R"(#!/bin/sh
dir=$(dirname "$0")
verb=$1
conf=$2
name=$(basename "$conf" .conf)
echo "$verb $conf" >> "$dir/record"
echo "stand-in wg-quick $verb"
if [ -f "$dir/$verb-hold" ]; then
  echo $$ > "$dir/$verb-waiting.tmp" && mv "$dir/$verb-waiting.tmp" "$dir/$verb-waiting"
  i=0
  while [ -f "$dir/$verb-hold" ] && [ $i -lt 6000 ]; do sleep 0.01; i=$((i+1)); done
fi
code=$(cat "$dir/$verb-exit" 2>/dev/null || echo 0)
if [ "$verb" = up ] && [ -f "$dir/show-name" ]; then
  mkdir -p /var/run/wireguard
  echo "$name" > "/var/run/wireguard/$name.name"
fi
if [ "$verb" = down ]; then
  rm -f "/var/run/wireguard/$name.name"
fi
echo "$verb-end $conf" >> "$dir/record"
exit $code
)";

// A userspace-API socket that answers every "get=1" with reply(n), n
// counting the requests from 0.
class FakeUapi {
public:
    FakeUapi(const std::string& path, std::function<std::string(int)> reply) : m_path(path), m_reply(std::move(reply))
    {
        m_fd = unixSocketAt(m_path);
        if (m_fd < 0)
            ADD_FAILURE() << "cannot serve " << m_path << ": " << strerror(errno);
        m_thread = std::thread([this] { serve(); });
    }
    ~FakeUapi()
    {
        m_stop = true;
        shutdown(m_fd, SHUT_RDWR);
        close(m_fd);
        m_thread.join();
        unlink(m_path.c_str());
    }
    int requests() const { return m_count.load(); }

private:
    void serve()
    {
        while (!m_stop) {
            int client = accept(m_fd, nullptr, nullptr);
            if (client < 0)
                return;
            std::string request;
            char c;
            while (request.find("\n\n") == std::string::npos && read(client, &c, 1) == 1)
                request += c;
            // `wg` run by another test lists every socket here: only this
            // process's requests count.
            ucred peer{};
            socklen_t length = sizeof peer;
            bool ours = getsockopt(client, SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0 && peer.pid == getpid();
            std::string answer = m_reply(ours ? m_count.fetch_add(1) : m_count.load());
            // A reader that gave up must not end the test with SIGPIPE.
            if (send(client, answer.data(), answer.size(), MSG_NOSIGNAL) < 0) {
            }
            close(client);
        }
    }

    std::string m_path;
    std::function<std::string(int)> m_reply;
    int m_fd = -1;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_count{0};
    std::thread m_thread;
};

[[maybe_unused]] std::string counts(unsigned long long received, unsigned long long sent)
{
    return "private_key=00\npublic_key=01\nrx_bytes=" + std::to_string(received) + "\ntx_bytes=" + std::to_string(sent)
           + "\nerrno=0\n\n";
}

// The tools folder with the stand-in wg-quick, and what it was asked.
class StandInWgQuick {
public:
    StandInWgQuick()
    {
        std::string tool = m_dir.file("wg-quick");
        if (!writeWholeFile(tool, kFakeWgQuick, 0755) || chmod(tool.c_str(), 0755) != 0)
            ADD_FAILURE() << "cannot write " << tool;
        // The daemon hands its children the environment main() received.
        g_EnvironmentVariables = environ;
    }
    const std::string& folder() const { return m_dir.path(); }
    std::string file(const char* name) const { return m_dir.file(name); }
    void control(const char* name, const std::string& text = "") const { writeWholeFile(m_dir.file(name), text); }
    void release(const char* name) const { unlink(m_dir.file(name).c_str()); }
    bool waitFor(const char* name) const
    {
        std::string path = m_dir.file(name);
        struct stat st;
        return waitUntil([&] { return lstat(path.c_str(), &st) == 0; });
    }
    // The pid of the run that wrote VERB-waiting (0 before it did).
    pid_t waitingPid(const char* verb) const
    {
        return pid_t(atoi(readWholeFile(m_dir.file(std::string(verb) + "-waiting")).c_str()));
    }
    std::vector<std::string> record() const { return splitLines(readWholeFile(m_dir.file("record"))); }
    bool ran() const { return access(m_dir.file("record").c_str(), F_OK) == 0; }

private:
    TempDir m_dir;
};

// A WireGuard server number no other running test uses: the name files
// under /var/run/wireguard are shared by the whole machine.
[[maybe_unused]] std::string uniqueWireguardNumber()
{
    static int serial = 0;
    return "9" + fixedWidthPid() + std::to_string(10 + serial++ % 90);
}

} // namespace
