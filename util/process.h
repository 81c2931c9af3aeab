#pragma once

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <sstream>
#include <string>
#include <sys/types.h>
#include <vector>

#include "log/log.h"
#include "util/nstring.h"
#include "util/thread.h"

// The environment array main() receives; every new runner copies it.
extern char** g_EnvironmentVariables;

// The environment of a child: owned "name=value" texts.
class EnvironmentStrings : public std::vector<CString> {
public:
    void clear();
    void initFromCurrentProcess();
    void append(const char* text);
    void append(CString&& text);
    // The texts themselves (borrowed) and a final null pointer: an environ array.
    std::vector<char*> getStrings();
};

class ProcessController;

// Kills a child that has not written its start marker in time.
class ChildWatchDog : public Thread {
public:
    ChildWatchDog(ProcessController* owner, pid_t processId, const char* infoName, int timeoutMs);
    void run() override;
    void Run();

    pid_t m_processId;
    CString m_infoName;
    ProcessController* m_owner;
    int m_timeoutMs;
};

// Runs an external program by path and argument list, without a shell, and
// turns its output lines into log entries.
//
// Results of exec(): the child's exit code (0-255) when it exited; 128 plus
// the signal number when a signal ended it (a SIGKILL gives 137); -1 when the
// program could not be started (not found, not executable, no pipes, no
// fork); 0 when nothing was started because the runner was terminated.
// execDetached() gives 0 once the program runs, -1 when it could not start.
class ProcessController {
public:
    // How long a child may take to write its start marker, and how long exec
    // waits for a child that has closed its output to exit.
    static const int kDefaultWatchdogTimeoutMs = 60000;
    // Exit status of the child-side start failure.
    static const int kStartFailureStatus = 254;

    ProcessController();
    virtual ~ProcessController();
    ProcessController(const ProcessController&) = delete;
    ProcessController& operator=(const ProcessController&) = delete;

    virtual bool readLine(char* buffer, int size, FILE* pipe);
    virtual void addMessage(Message::EKind kind, const char* text);
    virtual const char* getOptValue(const char* name, const char* defaultValue);

    void resetEnv();
    int exec();
    int execDetached(const char* stdinText);
    void terminate();
    // The child's exit code; 0 while it has not exited within limit
    // microseconds (128 + signal when a signal ended it).
    int waitProcess(int limit);
    void renew();
    // Waits up to timeoutUs for the child to exit and collects it; true when
    // no child is left running (or none was started).
    bool waitForExit(long timeoutUs);
    void processOutput(const char* line);
    void printMessage(Message::EKind kind, const char* format, ...) NSTRING_PRINTF(3, 4);

    static void terminateAll();
    bool interrupt();
    void detach();
    void write(const char* text);
    void setEnvVar(const char* name, const char* value);
    void setIntEnvVar(const char* name, int value);
    void setEnvVarSpecial(const char* a, const char* b, const char* value);

    // The result of the last exec or execDetached (0 before the first run).
    int lastResult() const { return m_lastResult; }

    std::vector<CString> m_args;
    const char* m_workingDir;
    CString m_script;
    CString m_infoName;
    CString m_stdinText;
    const char* m_logPrefix;
    EnvironmentStrings m_environment;
    std::atomic<bool> m_terminated;
    std::atomic<bool> m_completed;
    std::atomic<bool> m_detached;
    bool m_needWrite;
    bool m_logOutput;
    FILE* m_readPipe;
    FILE* m_writePipe;
    std::atomic<pid_t> m_processId;

    // The marker time-out; tests shorten it.
    int m_watchdogTimeoutMs;
    // How long a killed child is waited for before a thread of its own is
    // left to collect it; tests shorten it.
    long m_killWaitUs;

    static std::vector<ProcessController*> m_runningScripts;
    static Mutex m_runningMutex;

private:
    friend class ChildWatchDog;

    // Forks the child. readFd is -1 when nothing was started; writeFd is -1
    // without an input pipe; statusFd reports a failed exec (an errno value).
    void startProcess(int& readFd, int& writeFd, int& statusFd);
    // One start attempt; restart is set when the child never wrote its marker
    // or when its program was made executable (permissionsFixed, once a run).
    int runOnce(bool& restart, bool& permissionsFixed);
    // Adds execute permission to a program that could not start for lack of
    // it, when only root controls its path; true when a retry makes sense.
    bool fixExecPermission();
    // Waits for the child within the time-out, then kills it; its result.
    int collectChild();
    const char* name() const;
    // Sends sig to the child (its process group when group is set) only while
    // it has not been reaped.
    bool signalChild(int sig, bool group);
    // Collects the child's status, polling for at most timeoutUs; true when
    // the child is collected (its result in m_exitResult).
    bool reapChild(long timeoutUs);
    // Leaves a child that may still run to a thread that collects it when it
    // ends (lock held).
    void abandonChildLocked();
    static int resultOfStatus(int status);

    // Guards the child's pid against being signalled once it is reaped.
    Mutex m_childMutex;
    bool m_childAlive;
    int m_exitResult;
    std::atomic<bool> m_execActive;
    std::atomic<int> m_lastResult;
};

// A runner that also collects the untagged output lines.
class ProcessBuffered : public ProcessController {
public:
    void addMessage(Message::EKind kind, const char* text) override;
    std::string getBufferedOutput() const;
    // The collected lines, without their line feeds.
    std::vector<std::string> getBufferedLines() const;

private:
    std::ostringstream m_buffer;
};
