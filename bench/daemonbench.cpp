// A client of the running daemon for the benchmarks: N persistent connections
// that keep reading everything the daemon sends them.
//   pellorix-daemonbench --socket PATH latency CLIENTS COUNT GAP_MS
//       COUNT requests, taking turns over the clients, half HEALTH_STATE and
//       half GET_VPN_STATE, each GAP_MS after the previous answer; prints
//       "COMMAND p50 p99" in milliseconds per command.
//   pellorix-daemonbench --socket PATH connect CLIENTS TEXT
//       sends TEXT (a CONNECT) from the first client; prints the seconds until
//       it sees VPN_STATE CONNECTED, then disconnects and waits for the end.
#include "platform/ipcclient.h"
#include "util/qjson.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <poll.h>
#include <sys/socket.h>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Note {
    int client;
    std::string type;
    std::string state;
};

class Clients {
public:
    bool open(const std::string& socket, int count)
    {
        for (int i = 0; i < count; ++i) {
            std::unique_ptr<IpcClient> client(new IpcClient);
            std::string error;
            if (!client->connect(socket, error)) {
                fprintf(stderr, "daemonbench: cannot connect: %s\n", error.c_str());
                return false;
            }
            m_clients.push_back(std::move(client));
            m_buffers.emplace_back();
        }
        return true;
    }

    int size() const { return int(m_clients.size()); }

    // Replaces the connection of client with a new one.
    bool reopen(const std::string& socket, int client)
    {
        std::unique_ptr<IpcClient> fresh(new IpcClient);
        std::string error;
        if (!fresh->connect(socket, error)) {
            fprintf(stderr, "daemonbench: cannot connect: %s\n", error.c_str());
            return false;
        }
        m_clients[size_t(client)] = std::move(fresh);
        m_buffers[size_t(client)].clear();
        return true;
    }

    // While allowed, waitFor returns false on a lost connection and lost()
    // names it, instead of ending the program.
    void allowLoss(bool allowed) { m_lossAllowed = allowed; m_lost = -1; }
    int lost() const { return m_lost; }

    bool send(int client, const std::string& text)
    {
        return m_clients[size_t(client)]->send({{"cmd", IpcValue::fromString(text)}});
    }

    // Reads from every client until client sees a note of type (and state,
    // when given) or the time is up. Every client is read, so that none
    // falls behind.
    bool waitFor(int client, const std::string& type, const std::string& state, double seconds)
    {
        const Clock::time_point deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                               std::chrono::duration<double>(seconds));
        std::vector<pollfd> fds(m_clients.size());
        for (;;) {
            for (size_t i = 0; i < m_clients.size(); ++i)
                fds[i] = {m_clients[i]->fd(), POLLIN, 0};
            long long left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left < 0)
                return false;
            if (poll(fds.data(), fds.size(), int(std::min(left + 1, 1000LL))) < 0)
                return false;
            bool found = false;
            for (size_t i = 0; i < fds.size(); ++i) {
                if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                    continue;
                // Read what is there and decode every whole frame of it.
                char chunk[64 * 1024];
                ssize_t n = recv(fds[i].fd, chunk, sizeof chunk, 0);
                if (n <= 0) {
                    if (m_lossAllowed) {
                        m_lost = int(i);
                        return false;
                    }
                    fprintf(stderr, "daemonbench: client %zu lost its connection\n", i);
                    exit(1);
                }
                std::string& buffer = m_buffers[i];
                buffer.append(chunk, size_t(n));
                for (;;) {
                    IpcDictionary message;
                    size_t consumed = 0;
                    IpcDecode result = ipcDecodeFrame(buffer.data(), buffer.size(), message, consumed);
                    if (result == IpcDecode::NeedMore)
                        break;
                    if (result == IpcDecode::Invalid) {
                        fprintf(stderr, "daemonbench: client %zu got a broken frame\n", i);
                        exit(1);
                    }
                    buffer.erase(0, consumed);
                    Note note = parse(int(i), ipcString(message, "notify"));
                    // PELLORIX_BENCH_TRACE: when each of client 0's notifications came.
                    static const bool trace = getenv("PELLORIX_BENCH_TRACE") != nullptr;
                    static const Clock::time_point traceStart = Clock::now();
                    if (trace && i == 0)
                        fprintf(stderr, "%8.1f ms %s %s\n",
                                std::chrono::duration<double, std::milli>(Clock::now() - traceStart).count(),
                                note.type.c_str(), note.state.c_str());
                    if (int(i) == client && note.type == type && (state.empty() || note.state == state))
                        found = true;
                }
            }
            if (found)
                return true;
        }
    }

private:
    static Note parse(int client, const std::string& text)
    {
        Note note{client, "", ""};
        try {
            qjson::value v;
            v.read(text);
            if (v.type != qjson::value::type_map)
                return note;
            auto type = v.map().find("notificationType");
            if (type != v.map().end() && type->second && type->second->type == qjson::value::type_string)
                note.type = type->second->string();
            auto state = v.map().find("state");
            if (state != v.map().end() && state->second && state->second->type == qjson::value::type_string)
                note.state = state->second->string();
        } catch (const qjson::json_error&) {
        }
        return note;
    }

    std::vector<std::unique_ptr<IpcClient>> m_clients;
    std::vector<std::string> m_buffers;
    bool m_lossAllowed = false;
    int m_lost = -1;
};

double percentile(std::vector<double> values, double p)
{
    std::sort(values.begin(), values.end());
    size_t index = size_t(p * double(values.size() - 1) + 0.5);
    return values[std::min(index, values.size() - 1)];
}

// Every client is admitted (its first request answered) before timing starts.
// The daemon gives a closed connection's place back once it has seen the
// close: the previous run's connections may still hold their places for a
// moment, so a refused client connects again.
bool warmUp(Clients& clients, const std::string& socket)
{
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(60);
    for (int i = 0; i < clients.size(); ++i) {
        clients.allowLoss(true);
        const bool sent = clients.send(i, "{\"cmd\":8}");
        const bool answered = sent && clients.waitFor(i, "HEALTH_STATE", "", 60);
        const int lost = sent ? clients.lost() : i;
        if (!answered && lost >= 0 && Clock::now() < deadline) {
            poll(nullptr, 0, 20);
            if (!clients.reopen(socket, lost))
                return false;
            i = std::min(i, lost) - 1;
            continue;
        }
        if (!answered) {
            fprintf(stderr, "daemonbench: client %d got no HEALTH_STATE answer\n", i);
            return false;
        }
    }
    clients.allowLoss(false);
    return true;
}

int latency(Clients& clients, int count, int gapMs)
{
    const struct {
        const char* text;
        const char* answer;
    } kinds[] = {{"{\"cmd\":8}", "HEALTH_STATE"}, {"{\"cmd\":6}", "GET_VPN_STATE"}};
    std::map<std::string, std::vector<double>> times;
    for (int i = 0; i < count; ++i) {
        const int client = i % clients.size();
        const auto& kind = kinds[(i / clients.size()) % 2];
        if (gapMs > 0)
            clients.waitFor(-1, "", "", gapMs / 1000.0);
        const Clock::time_point start = Clock::now();
        if (!clients.send(client, kind.text) || !clients.waitFor(client, kind.answer, "", 60)) {
            fprintf(stderr, "daemonbench: no %s answer\n", kind.answer);
            return 1;
        }
        times[kind.answer].push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    for (const auto& t : times)
        printf("%s %.2f %.2f\n", t.first.c_str(), percentile(t.second, 0.5), percentile(t.second, 0.99));
    return 0;
}

int connect(Clients& clients, const std::string& text)
{
    const Clock::time_point start = Clock::now();
    if (!clients.send(0, text) || !clients.waitFor(0, "VPN_STATE", "CONNECTED", 120)) {
        fprintf(stderr, "daemonbench: not CONNECTED\n");
        return 1;
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (!clients.send(0, "{\"cmd\":1}") || !clients.waitFor(0, "VPN_STATE", "DISCONNECTED", 120)) {
        fprintf(stderr, "daemonbench: not DISCONNECTED\n");
        return 1;
    }
    printf("%.3f\n", seconds);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 6 || argc > 7 || std::string(argv[1]) != "--socket") {
        fprintf(stderr, "usage: pellorix-daemonbench --socket PATH latency CLIENTS COUNT [GAP_MS]\n"
                        "       pellorix-daemonbench --socket PATH connect CLIENTS TEXT\n");
        return 2;
    }
    const std::string mode = argv[3];
    Clients clients;
    if (!clients.open(argv[2], std::max(1, atoi(argv[4]))) || !warmUp(clients, argv[2]))
        return 1;
    if (mode == "latency")
        return latency(clients, std::max(1, atoi(argv[5])), argc > 6 ? atoi(argv[6]) : 0);
    if (mode == "connect")
        return connect(clients, argv[5]);
    return 2;
}
