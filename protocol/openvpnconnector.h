#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/systempaths.h"
#include "protocol/openvpnmanager.h"
#include "protocol/vpnconnector.h"
#include "util/observer.h"
#include "util/process.h"

// Brings OpenVPN tunnels up and down: starts openvpn as a detached child with
// its management interface on a Unix-domain socket, drives it through an
// OpenVPNManager and turns the management messages into ConnectorEvents.
//
// Each connect opens a new session. Everything the management thread of an
// earlier session does after that is ignored, and connect waits for that
// thread and for the earlier openvpn to be gone before it starts another, so
// a connector never runs two openvpn processes and never lets an old thread
// touch the new one.
class OpenVPNConnector : public VPNConnector, private ProcessController {
public:
    class OpenVPNObserver : public TypedObserver<OVPNMgmtMessage> {
    public:
        OpenVPNObserver(OpenVPNConnector* connector, std::uint32_t session);
        void onEvent(Subject* subject, const OVPNMgmtMessage& message) override;

        OpenVPNConnector* m_connector;
        // The session this observer's manager belongs to.
        std::uint32_t m_session;
    };

    static constexpr int kManagementPortBase = 6563;
    // Holds the management sockets; only root may enter it.
    static constexpr const char* kManagementFolder = SystemPaths::fixed(SystemPath::OpenVPNManagementFolder);
    static constexpr const char* kLogFolder = SystemPaths::fixed(SystemPath::LogFolder);
    // Log of the connector with index 0; the others have their own ids.
    static constexpr int kLogId = 1;
    static constexpr int kExtraLogIdBase = 100;
    // How long an openvpn that was asked to end may take before it is killed.
    static constexpr int kExitWaitMs = 5000;

    explicit OpenVPNConnector(int index = 0);
    ~OpenVPNConnector() override;

    bool connect(const CommandParameters* params) override;
    // Always true; the final state arrives when the management dialogue ends.
    bool disconnect() override;
    // Ends a connection that is still coming up; later connects start nothing.
    void shutDown() override;

    void createManager(int index);

    // Handlers of the management messages, on the management thread.
    void onStateChanged(const char* text);
    void parseAndSetIp(const char* text);
    void onPassword(const char* text);
    void onLog(const char* text);
    void onManagerStopped();
    void onByteCount(const char* text);

    int index() const { return m_index; }
    int logId() const;
    std::string logFilePath() const;
    std::string managementPath() const;
    // The argument list openvpn is started with.
    std::vector<std::string> buildArguments(const CommandParameters* params) const;
    pid_t processId() const { return m_processId; }
    // Set the challenge of the last failed challenge-response login.
    CString challenge() const;

    // Test hook: limit of one management connect attempt and read.
    void setManagerReadTimeout(int timeoutMs) { m_managerReadTimeoutMs = timeoutMs; }

    const int m_index;

private:

    // False for a server or profile text that openvpn would read as an option.
    static bool argumentsAreSafe(const CommandParameters* p);
    // False, logged, for a program that someone other than root could have
    // put there or could change.
    static bool programIsTrusted(const CommandParameters* p);
    // Reads and checks the request's profile and writes the copy openvpn reads.
    bool copyProfile(const CommandParameters* p);
    std::string profileCopyPath() const;
    // Makes the management folder (mode 0700, ours) and clears a stale socket.
    bool prepareManagementPath();
    // Ends the previous session: its thread is stopped and waited for, and
    // its openvpn ended and collected.
    void retireSession();
    // Waits for openvpn to exit by itself within waitMs, then kills it; it is
    // collected either way.
    void endChild(int waitMs);
    bool disconnectSession(OpenVPNManager* manager);
    // The manager of the session being handled on this thread, or null.
    OpenVPNManager* handlerManager() const;
    // True on a management thread of an earlier session of this connector.
    bool onStaleHandlerThread() const;

    mutable Mutex m_crv1Mutex;
    CString m_crv1Challenge;
    std::unique_ptr<OpenVPNManager> m_manager;
    std::unique_ptr<OpenVPNObserver> m_observer;
    std::atomic<bool> m_userDisconnect;
    // Serialises connect, disconnect and the destructor on the command threads.
    Mutex m_controlMutex;
    std::atomic<std::uint32_t> m_session;
    int m_managerReadTimeoutMs;
};
