#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <typeindex>
#include <vector>

#include "core/coreenumtypes.h"
#include "platform/loglimiter.h"
#include "task/connectioncontext.h"
#include "util/clientidentity.h"
#include "util/observer.h"
#include "util/qjson.h"
#include "util/thread.h"

class Command;
class CommandParameters;
class ConnectArbiter;
class ConnectionInfo;
class VPNConnector;

// The daemon's one dispatcher: takes the clients' command texts in order,
// turns each into a Command on a thread of its own, owns the connection
// record, the connectors and the commands, and makes every notification text
// the clients receive (handed to its observers through Subject::notify).
class VPNCore : public Subject, public Thread {
public:
    // Subscribed to every started command; routes its results by the
    // command's exact type to the owner's processors.
    class CommandObserver : public Observer {
    public:
        CommandObserver();
        ~CommandObserver() override;
        void update(Subject* command, void* data) override;

        VPNCore* m_owner;
    };

    // What the dispatcher hands to every command it makes: its own record
    // and connectors, the filters, and the arbiter of connect requests,
    // which it holds.
    class CommandContext : public ConnectionContext {
    public:
        explicit CommandContext(VPNCore& owner);
        ~CommandContext() override;
        GuardedPtr<ConnectionInfo> getConnectionInfo() override;
        VPNConnector* getConnector(CoreEnumTypes::VPNProto proto) override;
        FilterManager& filterManager() override;
        ConnectArbiter& arbiter() override;

    private:
        VPNCore& m_owner;
        std::unique_ptr<ConnectArbiter> m_arbiter;
    };

    // Texts waiting beyond this are dropped (and logged without credentials).
    static constexpr std::size_t MAX_QUEUED_COMMANDS = 256;
    // A CONNECT deferred behind a disconnection is retried this often, this
    // many times, and then refused with ERR_COMMAND_EXCEED.
    static constexpr int DEFAULT_DEFER_RETRY_MS = 1000;
    static constexpr int DEFAULT_MAX_DEFERRALS = 30;
    static constexpr std::int64_t DEFAULT_DNS_CHECK_INTERVAL_US = 60000000;
    // terminate waits this long for command threads before it leaves them.
    static constexpr int DEFAULT_TERMINATE_WAIT_MS = 5000;

    // A command text and the client that sent it (none for a text made
    // inside the daemon).
    struct QueuedCommand {
        std::string text;
        std::optional<ClientIdentity> sender;
    };

    // The process-wide dispatcher, made (and its thread started) by the first call.
    static VPNCore* instance();

    // startThread false leaves the loop unstarted (the processors still work).
    explicit VPNCore(bool startThread = true);
    ~VPNCore() override;

    // ---- dispatcher

    // Appends a copy of the text to the queue; no reply. Any thread.
    void invokeCommand(const char* text);
    // The same for a client's request: the files a CONNECT or RECONNECT
    // names are read with the sender's rights.
    void invokeCommand(const char* text, const ClientIdentity& sender);

    // The connection record, locked for as long as the returned pointer lives.
    GuardedPtr<ConnectionInfo> getConnectionInfo();
    GuardedPtr<std::vector<QueuedCommand>> getCommandQueue();
    GuardedPtr<std::vector<Command*>> getActiveCommands();
    GuardedPtr<std::vector<Command*>> getFinishedCommands();

    // The connector of a protocol, null for NONE and for a protocol without one.
    VPNConnector* getConnector(CoreEnumTypes::VPNProto proto);
    // Whether the table has an entry for the protocol (it may hold no connector).
    bool hasConnectorEntry(CoreEnumTypes::VPNProto proto) const;
    // Puts connector in the protocol's entry and returns the one it held;
    // tests put fakes in this way.
    std::unique_ptr<VPNConnector> replaceConnector(CoreEnumTypes::VPNProto proto,
                                                   std::unique_ptr<VPNConnector> connector);

    // What every command made here is handed.
    ConnectionContext& commandContext();
    // Routes a command's results to the processors below; subscribed to
    // every command started here.
    Observer& commandObserver();

    // Parameters held for a command until its CONNECT_STARTED moves them to
    // the record (startCommand does this for the commands it starts).
    void holdPendingParams(const Subject* owner, std::unique_ptr<CommandParameters> params);
    size_t pendingParamsCount();
    void clearPendingParams();

    // Active commands that are not FINISHED and whose exact type is one of types.
    int countActiveCommands(const std::vector<std::type_index>& types);

    // Idle work of the loop.
    void cleanFinishedCommands();
    void checkAndFixDNSSettings();

    // The command number 0 to 8 of a command text, or -1.
    static int parseCommandFromJSON(const char* text);

    // The text with the values of credential keys ("auth_passwd",
    // "auth_uname") replaced by "***", for log lines.
    static std::string maskCredentials(const char* text);

    void run() override;
    // Raises the stop flag that the loop polls; releases libcurl.
    void stop() override;
    // Ends the loop and deletes what the dispatcher owns (not what still runs).
    void terminate();

    // ---- notifications

    // Prints the value compactly, logs it when asked, hands it to the observers.
    void sendMessage(qjson::value& notification, bool log);
    // Only ERR_DNS, INVALID_PARAM, ERR_INVALID_COMMAND, ERR_COMMAND_EXCEED and
    // ERR_CMD_INVALID_SYNTAX are sent; message may be null.
    void notifyError(CoreEnumTypes::NotifycationType type, const char* message);
    void processHealthStatus();

    void processGetVPNStateResponse(void* report);
    void processGetFirewallStateResponse(void* report);
    void processGetIPv6StateResponse(void* report);
    void processCleanWGFolderResponse(void* report);
    // A ConnectorEvent. source is the command that raised it: a CONNECT_STARTED
    // or CONNECTING moves only the parameters queued for that command. A null
    // source stands for the newest request's command.
    void processVPNCommandResponse(void* event);
    void processVPNCommandResponse(void* event, const Subject* source);

    // ---- tuning (tests shorten them)
    void setDeferRetryMs(int ms);
    void setMaxDeferrals(int count);
    void setTerminateWaitMs(int ms);
    // When the idle DNS check last ran (0: never; it runs again once the
    // interval has passed).
    std::uint64_t lastDNSCheck() const;
    void setLastDNSCheck(std::uint64_t when);

private:
    std::atomic<std::int64_t> m_dnsCheckInterval; // microseconds
    std::atomic<int> m_deferRetryMs;
    std::atomic<int> m_maxDeferrals;
    std::atomic<int> m_terminateWaitMs;

    // Fields (declared order matters for destruction). The context stays
    // with the commands that terminate leaves running.
    std::unique_ptr<CommandContext> m_commandContext;
    std::unique_ptr<ConnectionInfo> m_connectionInfo;
    Mutex m_connectionInfoMutex;
    CommandObserver m_commandObserver;
    std::vector<Command*> m_activeCommands;
    std::vector<Command*> m_finishedCommands;
    Mutex m_activeCommandsMutex;
    Mutex m_finishedCommandsMutex;
    std::map<CoreEnumTypes::VPNProto, std::unique_ptr<VPNConnector>> m_connectors;

    // Parameters of a CONNECT or RECONNECT, tied to the command made for it,
    // oldest first; under m_connectionInfoMutex.
    struct PendingParams {
        const Subject* owner;
        std::unique_ptr<CommandParameters> params;
        PendingParams();
        PendingParams(const Subject* o, std::unique_ptr<CommandParameters> p);
        PendingParams(PendingParams&&) noexcept;
        PendingParams& operator=(PendingParams&&) noexcept;
        ~PendingParams();
    };
    std::vector<PendingParams> m_pendingParams;

    std::vector<QueuedCommand> m_commandQueue;
    Mutex m_commandQueueMutex;
    // A client faster than the loop gets a few drop lines a second.
    LogLimiter m_droppedLines{"VPNCore", "dropped commands"};
    std::uint64_t m_lastDNSCheck;

    void queue(QueuedCommand command);
    // Logs the text when asked and hands it to the observers.
    void sendMessage(std::string text, bool log);
    void dispatch(const QueuedCommand& command, int cmd);
    // Returns true when the text was put back to be tried again.
    bool processConnect(const QueuedCommand& command);
    void processReconnect(const QueuedCommand& command);
    void processStatusEvent(CoreEnumTypes::ConnectionStatus status, const Subject* source);
    void startCommand(Command* command, std::unique_ptr<CommandParameters> pending);
    // HEALTH_STATE texts queued behind a deferred CONNECT are answered now.
    void answerQueuedHealthChecks();
    void dropPendingOf(const Subject* owner);
    bool hasCommandThreadsRunning();
    // Waits up to ms for a queued command (or the stop flag).
    void waitForCommand(int ms);
    void wakeLoop();

    int m_deferrals;
    std::atomic<bool> m_curlInitialized;
    std::atomic<bool> m_terminated;
    // Wakes the loop when a command is queued; the queue itself stays under
    // m_commandQueueMutex.
    std::mutex m_wakeMutex;
    std::condition_variable m_wakeCondition;
};
