/*
 * Holds the thread-local stack of ClientCheckLines holders that buffer the log lines of client
 * checks, and the code-signing comparison that logs through it. A holder's constructor pushes it
 * and its destructor pops it, so holders must end in reverse order. add formats a line and appends
 * it to the innermost holder, or writes it at once when none exists. write replays the buffered
 * lines at their own level and source location. Because getSignKeyInfo and checkXPCClientSignInfo
 * log only through add, a caller holding the lines decides later whether they reach the log.
 */
#include "service/clientsignaturecheck.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/codesign.h"
#include "service/servicename.h"

typedef ClientCheckLines::Level Level;

// ---------------------------------------------------------------- held lines

thread_local ClientCheckLines* ClientCheckLines::s_current = nullptr;

ClientCheckLines::ClientCheckLines() : m_outer(s_current)
{
    s_current = this;
}

ClientCheckLines::~ClientCheckLines()
{
    s_current = m_outer;
}

void ClientCheckLines::write() const
{
    for (const Line& l : m_lines) {
        switch (l.level) {
        case Level::Error: error(l.file, l.function, l.line, "%s", l.text.c_str()); break;
        case Level::Info: info(l.file, l.function, l.line, "%s", l.text.c_str()); break;
        case Level::Detail: detail(l.file, l.function, l.line, "%s", l.text.c_str()); break;
        }
    }
}

void ClientCheckLines::add(Level level, const char* file, const char* function, int line, const char* format, ...)
{
    // Cut where every log line is cut.
    char text[kMaxMessageText + 1];
    va_list args;
    va_start(args, format);
    // vsnprintf cuts longer text at the buffer size and always ends it with NUL.
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    if (ClientCheckLines* held = s_current) {
        held->m_lines.push_back(Line{level, file, function, line, text});
        return;
    }
    // With no holder, a temporary one is made only to reuse write's level dispatch; it is pushed
    // and popped around this call.
    ClientCheckLines now;
    now.m_lines.push_back(Line{level, file, function, line, text});
    now.write();
}

// ---------------------------------------------------------------- signatures

int getSignKeyInfo(int pid, char** teamIdentifier)
{
    if (!teamIdentifier)
        return -1;
    *teamIdentifier = nullptr;
    // Each failed lookup result logs its own error line and then the lookup's reason as a detail
    // line. It returns -1 with *teamIdentifier left null, which was set before the lookup.
    CodeSign::Lookup lookup = CodeSign::lookupProcess(pid);
    switch (lookup.result) {
    case CodeSign::Ok:
        break;
    case CodeSign::InvalidPid:
        ClientCheckLines::add(Level::Error, __FILE__, __FUNCTION__, __LINE__,
                              "XPCServiceManager: Could create value entry for pid %d", pid);
        break;
    case CodeSign::NoProcess:
        ClientCheckLines::add(Level::Error, __FILE__, __FUNCTION__, __LINE__,
                              "XPCServiceManager: Could not copy dictionary of the pid %d. Error %d", pid, lookup.error);
        break;
    case CodeSign::UnreadableCode:
        ClientCheckLines::add(Level::Error, __FILE__, __FUNCTION__, __LINE__,
                              "XPCServiceManager: Could not copy the static code for pid %d", pid);
        break;
    case CodeSign::BadSignature:
        ClientCheckLines::add(Level::Error, __FILE__, __FUNCTION__, __LINE__,
                              "XPCServiceManager: Could not copy the signing information for pid %d. Error %d", pid,
                              lookup.error);
        break;
    case CodeSign::NoTeamIdentifier:
        ClientCheckLines::add(Level::Error, __FILE__, __FUNCTION__, __LINE__,
                              "XPCServiceManager: Could not get the team identifier for pid %d", pid);
        break;
    }
    if (lookup.result != CodeSign::Ok) {
        ClientCheckLines::add(Level::Detail, __FILE__, __FUNCTION__, __LINE__, "XPCServiceManager: %s",
                              lookup.reason.c_str());
        return -1;
    }
    *teamIdentifier = strdup(lookup.team.c_str());
    return *teamIdentifier ? 0 : -1;
}

// Refuses when either identifier cannot be had, and admits only when both are present and
// byte-equal under strcmp. Each string is freed on every path after it was obtained. The caller
// normally holds the lines, so every line here waits for its verdict.
bool checkXPCClientSignInfo(int ownPid, int clientPid)
{
    ClientCheckLines::add(Level::Info, __FILE__, __FUNCTION__, __LINE__,
                          "XPCServiceManager: Comparing code signing info between processes %d and %d", ownPid,
                          clientPid);
    char* own = nullptr;
    if (getSignKeyInfo(ownPid, &own) != 0) {
        ClientCheckLines::add(Level::Error, __FILE__, __FUNCTION__, __LINE__,
                              "XPCServiceManager: Could not get signing certificate for %s",
                              kPellorixServiceName);
        return false;
    }
    char* client = nullptr;
    if (getSignKeyInfo(clientPid, &client) != 0) {
        ClientCheckLines::add(Level::Error, __FILE__, __FUNCTION__, __LINE__,
                              "XPCServiceManager: Could not get signing certificate for the XPC client App");
        free(own);
        return false;
    }
    bool same = own && client && strcmp(own, client) == 0;
    if (same)
        ClientCheckLines::add(Level::Info, __FILE__, __FUNCTION__, __LINE__,
                              "XPCServiceManager: Signing info of %d and %d is the same", ownPid, clientPid);
    else
        ClientCheckLines::add(Level::Info, __FILE__, __FUNCTION__, __LINE__,
                              "XPCServiceManager: Signing info of %d and %d differs", ownPid, clientPid);
    free(own);
    free(client);
    return same;
}
