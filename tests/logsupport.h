#pragma once
// The main log of a test program, kept in its sandbox root, and its entries
// decrypted with the development key.
#include <cstdio>
#include <string>

#include "log/log.h"
#include "platform/systempaths.h"
#include "tests/testsupport.h"

inline std::string& sandboxLogFolder()
{
    static std::string folder;
    return folder;
}

inline void startLog()
{
    std::string& folder = sandboxLogFolder();
    if (!folder.empty())
        return;
    folder = SystemPaths::resolve("/Library/Logs/Velmora");
    LogManager::instance().init();
}

inline std::string logText()
{
    std::string command = binaryDir() + "/pellorix-logread --key " + sourceDir() +
                          "/keys/development-log-private.pem " + sandboxLogFolder() + "/*.log 2>/dev/null";
    std::string text;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe)
        return text;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0)
        text.append(buffer, n);
    pclose(pipe);
    return text;
}

// What the main log gained since this was made: a test that counts lines
// counts its own, whatever ran before it in the same process. The main log
// only grows, and a new day's file sorts after the older ones.
class LogFromHere {
public:
    LogFromHere() : m_start(logText().size()) {}
    std::string text() const
    {
        std::string all = logText();
        return m_start <= all.size() ? all.substr(m_start) : all;
    }

private:
    size_t m_start;
};
