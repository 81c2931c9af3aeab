#pragma once
// The stand-in HTTPS backend (tests/tools/fakebackend.py) and its throw-away
// PKI (scripts/backend-pki.sh), for tests of the backend client.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "tests/testsupport.h"
#include "util/qjson.h"

namespace backend {

// A PKI made by scripts/backend-pki.sh in a folder of its own.
class Pki {
public:
    Pki(const std::string& name, const std::vector<std::string>& addresses)
    {
        std::string line = sourceDir() + "/scripts/backend-pki.sh " + m_dir.path() + " " + name;
        for (const std::string& a : addresses)
            line += " " + a;
        m_ok = system((line + " >/dev/null 2>&1").c_str()) == 0;
    }
    bool ok() const { return m_ok; }
    std::string file(const std::string& name) const { return m_dir.file(name); }

private:
    TempDir m_dir;
    bool m_ok = false;
};

// One fake backend process on loopback; ended (by its pid) on destruction.
class FakeBackend {
public:
    // cert: the base name of a certificate of pki ("server", "wrongname",
    // "other-server"); extra: more arguments (--user U --password P ...).
    FakeBackend(const Pki& pki, const std::string& cert, const std::vector<std::string>& extra = {})
    {
        mkdir(m_dir.file("control").c_str(), 0755);
        std::vector<std::string> argv = {"python3",
                                         sourceDir() + "/tests/tools/fakebackend.py",
                                         "--listen",
                                         "127.0.0.1:0",
                                         "--cert",
                                         pki.file(cert + ".pem"),
                                         "--key",
                                         pki.file(cert + "-key.pem"),
                                         "--journal",
                                         journalPath(),
                                         "--control",
                                         m_dir.file("control")};
        argv.insert(argv.end(), extra.begin(), extra.end());
        std::string out = m_dir.file("stdout"), err = m_dir.file("stderr");
        m_pid = fork();
        if (m_pid == 0) {
            int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (o < 0 || e < 0)
                _exit(126);
            dup2(o, 1);
            dup2(e, 2);
            std::vector<char*> args;
            for (std::string& a : argv)
                args.push_back(&a[0]);
            args.push_back(nullptr);
            execvp(args[0], args.data());
            _exit(127);
        }
        waitUntil(
            [&] {
                std::string text = readWholeFile(out);
                size_t colon = text.rfind(':');
                if (text.compare(0, 10, "listening ") != 0 || colon == std::string::npos ||
                    text.find('\n') == std::string::npos)
                    return false;
                m_port = atoi(text.c_str() + colon + 1);
                return true;
            },
            15000);
    }
    ~FakeBackend()
    {
        if (m_pid > 0) {
            kill(m_pid, SIGTERM);
            int status;
            for (int i = 0; i < 300 && waitpid(m_pid, &status, WNOHANG) == 0; ++i)
                usleep(10000);
            if (waitpid(m_pid, &status, WNOHANG) == 0) {
                kill(m_pid, SIGKILL);
                waitpid(m_pid, &status, 0);
            }
        }
    }
    FakeBackend(const FakeBackend&) = delete;
    FakeBackend& operator=(const FakeBackend&) = delete;

    // 0 when it did not start.
    int port() const { return m_port; }
    std::string address() const { return "127.0.0.1:" + std::to_string(m_port); }
    std::string journalPath() const { return m_dir.file("journal"); }

    // The requests so far, one JSON object each.
    std::vector<qjson::value> journal() const
    {
        std::vector<qjson::value> out;
        for (const std::string& line : splitLines(readWholeFile(journalPath()))) {
            if (line.empty())
                continue;
            qjson::value v;
            try {
                v.read(line);
            } catch (const qjson::json_error&) {
                continue;
            }
            out.push_back(v);
        }
        return out;
    }
    // Scripted one-shot replies of "token" or "peer": a JSON list text.
    void script(const std::string& endpoint, const std::string& jsonList) const
    {
        writeWholeFile(m_dir.file("control/" + endpoint), jsonList);
    }
    std::string stderrText() const { return readWholeFile(m_dir.file("stderr")); }

private:
    TempDir m_dir;
    pid_t m_pid = -1;
    int m_port = 0;
};

// A member text of a journal entry ("" when absent): "body", "path", "query".
inline std::string field(const qjson::value& entry, const std::string& name)
{
    auto it = entry.members.find(name);
    return it == entry.members.end() || !it->second ? std::string() : it->second->text;
}

// A request header of a journal entry (lower-case name), "" when absent.
inline std::string header(const qjson::value& entry, const std::string& name)
{
    auto it = entry.members.find("headers");
    if (it == entry.members.end() || !it->second)
        return std::string();
    auto h = it->second->members.find(name);
    return h == it->second->members.end() || !h->second ? std::string() : h->second->text;
}

inline bool hasHeader(const qjson::value& entry, const std::string& name)
{
    auto it = entry.members.find("headers");
    return it != entry.members.end() && it->second && it->second->members.count(name);
}

} // namespace backend
