/*
 * Tests VPNCore, the dispatcher that takes command texts from clients, queues them, reads their
 * command number, admits, defers or refuses them and passes what their commands report to
 * subscribers as JSON notifications. The first groups build a VPNCore of their own, with false
 * where no loop is wanted, and call its steps one by one: parsing, credential masking, the bounded
 * queue, the connector table, the routing of reports, the cleanup of finished commands, terminate
 * and the idle DNS check. DispatcherTest instead drives the process-wide instance, whose loop
 * answers through a TextRecorder, so each test resets the connection record in SetUp and waits in
 * TearDown for the queue to run dry. Commands sit in the active list, move to the finished list
 * once their thread has ended and are deleted on a later pass.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "command/checkfirewallstatecommand.h"
#include "command/cleanwgconfigfoldercommand.h"
#include "command/connectcommand.h"
#include "command/disconnectcommand.h"
#include "command/getfirewallstatecommand.h"
#include "command/getipv6statecommand.h"
#include "command/getvpnstatecommand.h"
#include "command/reconnectcommand.h"
#include "core/commandparameters.h"
#include "core/connectioninfo.h"
#include "core/reports.h"
#include "core/vpncore.h"
#include "log/log.h"
#include "platform/systemshell.h"
#include "protocol/vpnconnector.h"
#include "tests/fakecontext.h"
#include "tests/logsupport.h"
#include "tests/recorders.h"
#include "tests/testsupport.h"

namespace {

// Loopback probes, a loopback API host and the stand-in macOS tools for the
// whole run; the namespace child keeps the targets its parent test gives it.
DaemonSandbox& g_sandbox = DaemonSandbox::instance();

// Ends the process-wide dispatcher while the sandbox root still exists
// (environments are torn down in reverse order).
std::atomic<bool> g_coreMade(false);
class DispatcherEnvironment : public ::testing::Environment {
public:
    void TearDown() override
    {
        // Only a run in which a test has made the instance reaches VPNCore::instance() here.
        if (g_coreMade)
            VPNCore::instance()->terminate();
    }
};
// Registered during static initialisation through the comma expression; googletest owns the
// environment from then on and deletes it.
const bool g_dispatcher = (::testing::AddGlobalTestEnvironment(new DispatcherEnvironment), true);

const char* const kHealth = "{\"notificationType\":\"HEALTH_STATE\",\"state\":\"OK\"}";
const char* const kInvalid = "{\"notificationType\":\"ERR_INVALID_COMMAND\"}";
const char* const kExceed = "{\"notificationType\":\"ERR_COMMAND_EXCEED\"}";
const char* const kSyntax = "{\"notificationType\":\"ERR_CMD_INVALID_SYNTAX\"}";
// A CONNECT that is admitted or not by the rules, and then fails to parse:
// its ERR_CMD_INVALID_SYNTAX shows that it was admitted.
const char* const kConnectNoData = "{\"cmd\":0}";

// What the test's own commands are made with; they never reach it. Outlives
// every dispatcher of the tests.
ConnectionContext& unusedContext()
{
    // Made once and never deleted, so no order of static destruction can end it before a command
    // still made with it.
    static FakeContext* context = new FakeContext();
    return *context;
}

// A command under the test's control: it finishes at once and then keeps its
// thread until released.
class TestCommand : public Command {
public:
    TestCommand(std::atomic<bool>* release, std::atomic<int>* deleted, std::atomic<int>* observersAtDeletion)
        : Command(unusedContext()), m_release(release), m_deleted(deleted), m_observersAtDeletion(observersAtDeletion)
    {
    }
    ~TestCommand() override
    {
        *m_observersAtDeletion = int(m_observers.size());
        ++*m_deleted;
    }
    // start() hands run() to the command's own thread; the tests wait on m_running to see that
    // thread end.
    void execute() override { start(); }
    void run() override
    {
        setStatus(RUNNING);
        // FINISHED at once while the thread keeps going until released, so the status alone must
        // never let the dispatcher delete the command.
        setStatus(FINISHED);
        while (!*m_release)
            usleep(1000);
    }

private:
    std::atomic<bool>* m_release;
    std::atomic<int>* m_deleted;
    std::atomic<int>* m_observersAtDeletion;
};

// ---------------------------------------------------------------- parsing

TEST(ParseCommand, CommandNumberRule)
{
    struct Case {
        const char* text;
        int expected;
    };
    // 32 digits are refused though their value is 6, while 31 digits are read, so the length of
    // the number is limited before its value; 31 nines are within the length but too large.
    const std::string tooLong = "{\"cmd\":" + std::string(31, '0') + "6}";
    const std::string longest = "{\"cmd\":" + std::string(30, '0') + "8}";
    const std::string hugeNumber = "{\"cmd\":" + std::string(31, '9') + "}";
    // Accepted are 0 to 8, with an optional sign and leading zeros, read from the leading digits
    // only (1.5 gives 1, 2e5 gives 2, a lone sign gives 0); the value must be a bare number under
    // a key spelled exactly "cmd".
    const Case cases[] = {
        {"{\"cmd\":6}", 6},
        {"{\"cmd\":+7}", 7},
        {"{\"cmd\":-0}", 0},
        {"{\"cmd\":00}", 0},
        {"{\"cmd\":+}", 0},
        {"{\"cmd\":-}", 0},
        {"{\"cmd\":1.5}", 1},
        {"{\"cmd\":8}", 8},
        {"{\"cmd\": 3, \"x\":1}", 3},
        {"{\"cmd\":2e5}", 2},
        {"{\"cmd\":9}", -1},
        {"{\"cmd\":12}", -1},
        {"{\"cmd\":-1}", -1},
        {"{\"cmd\":\"6\"}", -1},
        {"{\"cmd\":'6'}", -1},
        {"{\"cmd\":}", -1},
        {"{\"cmd\"}", -1},
        {"{\"cmd\":", -1},
        {"{\"cmd\":true}", -1},
        {"{\"command\":6}", -1},
        {"{}", -1},
        {"", -1},
        {"not json", -1},
        {tooLong.c_str(), -1},
        {longest.c_str(), 8},
        {hugeNumber.c_str(), -1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(VPNCore::parseCommandFromJSON(c.text), c.expected) << c.text;
    EXPECT_EQ(VPNCore::parseCommandFromJSON(nullptr), -1);

    // A hostile text: very long, many keys, a huge value.
    std::string hostile = "{\"cmd\":" + std::string(1 << 20, '7') + "}";
    // A digit run of 1 << 20 characters is refused by the length limit.
    EXPECT_EQ(VPNCore::parseCommandFromJSON(hostile.c_str()), -1);
    std::string manyKeys;
    for (int i = 0; i < 10000; ++i)
        manyKeys += "\"cm\":1,";
    manyKeys = "{" + manyKeys + "\"cmd\":4}";
    // 10000 keys named "cm" share a prefix with "cmd" and must not keep the search from reaching
    // the real key.
    EXPECT_EQ(VPNCore::parseCommandFromJSON(manyKeys.c_str()), 4);
}

TEST(MaskCredentials, HidesCredentialValues)
{
    struct Case {
        const char* text;
        const char* expected;
    };
    const Case cases[] = {
        {"{\"cmd\":0,\"data\":{\"auth_uname\":\"bob\",\"auth_passwd\":\"s3cr\\\"et\",\"server\":\"a\"}}",
         "{\"cmd\":0,\"data\":{\"auth_uname\":\"***\",\"auth_passwd\":\"***\",\"server\":\"a\"}}"},
        {"{\"auth_passwd\" : \"x y\", \"b\":1}", "{\"auth_passwd\" : \"***\", \"b\":1}"},
        {"{\"auth\\u005fpasswd\":\"x\"}", "{\"auth\\u005fpasswd\":\"***\"}"},
        {"{'auth_passwd':'x'}", "{'auth_passwd':\"***\"}"},
        {"{\"auth_passwd\":{\"a\":\"x}\"},\"c\":2}", "{\"auth_passwd\":\"***\",\"c\":2}"},
        {"{\"auth_passwd\":[\"x\",\"y\"]}", "{\"auth_passwd\":\"***\"}"},
        {"{\"auth_passwd\":12345,\"c\":2}", "{\"auth_passwd\":\"***\",\"c\":2}"},
        {"{\"auth_passwd\":\"unterminated", "{\"auth_passwd\":\"***\""},
        {"{\"auth_passwd\":", "{\"auth_passwd\":\"***\""},
        {"{\"x\":\"auth_passwd\",\"y\":\"z\"}", "{\"x\":\"auth_passwd\",\"y\":\"z\"}"},
        {"{\"server\":\"a\",\"cmd\":9}", "{\"server\":\"a\",\"cmd\":9}"},
        {"", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(VPNCore::maskCredentials(c.text), c.expected) << c.text;
    EXPECT_EQ(VPNCore::maskCredentials(nullptr), "");
}

// ---------------------------------------------------------------- without the loop

TEST(DispatcherQueue, IsBounded)
{
    // No loop runs on this instance, so every text stays in its queue.
    VPNCore core(false);
    for (int i = 0; i < 300; ++i)
        core.invokeCommand(("{\"cmd\":8,\"n\":" + std::to_string(i) + "}").c_str());
    // A null text on a full queue changes nothing.
    core.invokeCommand(nullptr);
    GuardedPtr<std::vector<VPNCore::QueuedCommand>> queue = core.getCommandQueue();
    // The oldest texts are kept and later ones dropped: with n=255 at the back, the bound is 256.
    ASSERT_EQ(queue->size(), VPNCore::MAX_QUEUED_COMMANDS);
    EXPECT_EQ(queue->front().text, "{\"cmd\":8,\"n\":0}");
    EXPECT_EQ(queue->back().text, "{\"cmd\":8,\"n\":255}");
}

TEST(DispatcherQueue, AFloodOfDroppedCommandsWritesAFewLinesASecond)
{
    startLog();
    VPNCore core(false);
    // The pid makes the text this run's own in a log other runs may share.
    const std::string text = "{\"cmd\":8,\"flood\":" + std::to_string(getpid()) + "}";
    const auto start = std::chrono::steady_clock::now();
    const int dropped = 5000;
    for (size_t i = 0; i < VPNCore::MAX_QUEUED_COMMANDS + dropped; ++i)
        core.invokeCommand(text.c_str());
    // Elapsed time plus one second, so even a flood shorter than a second allows five lines.
    const long long seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count() + 1;
    int lines = 0;
    for (const std::string& line : splitLines(logText()))
        lines += line.find("dropping: " + text) != std::string::npos;
    EXPECT_GE(lines, 1);
    // However long the flood took: a few a second, never one each.
    EXPECT_LE(lines, 5 * seconds) << seconds << " s";
    // With 5000 drops, even the per-second bound must stay under 500 lines.
    EXPECT_LT(lines, dropped / 10);
}

TEST(DispatcherTable, ConnectorsByProtocol)
{
    VPNCore core(false);
    // NONE and the unknown value 9 have no connector.
    EXPECT_EQ(core.getConnector(CoreEnumTypes::NONE), nullptr);
    EXPECT_NE(core.getConnector(CoreEnumTypes::IKEV2), nullptr);
    for (CoreEnumTypes::VPNProto proto : {CoreEnumTypes::OPENVPN_UDP, CoreEnumTypes::OPENVPN_TCP, CoreEnumTypes::WIREGUARD})
        EXPECT_TRUE(core.hasConnectorEntry(proto)) << int(proto);
    EXPECT_EQ(core.getConnector(CoreEnumTypes::VPNProto(9)), nullptr);
    EXPECT_EQ(core.getConnectionInfo()->status(), CoreEnumTypes::NOT_CONNECTED);
}

TEST(DispatcherRouting, ByExactCommandType)
{
    VPNCore core(false);
    TextRecorder recorder;
    // Notifications reach the recorder through the core's own subscribers.
    core.subscribe(&recorder);

    VPNStateReport state{CoreEnumTypes::GET_VPN_STATE, CoreEnumTypes::CONNECTED, "s", CoreEnumTypes::IKEV2};
    // As the cases show, a state of 0 reads ENABLED for the firewall and a state of 1 reads
    // DISABLED for IPv6.
    FilterStateReport firewall{CoreEnumTypes::FIREWALL_STATE, 0};
    FilterStateReport ipv6{CoreEnumTypes::IPV6_STATE, 1};
    CleanWGReport clean{CoreEnumTypes::CLEAN_WG_FOLDER_STATUS, true};
    // A log line from a connector; each of the three connection commands turns it into OVPN_LOG.
    ConnectorEvent log;
    char line[] = "hello";
    log.kind = ConnectorEvent::EVENT_LOG;
    log.value1 = line;

    ConnectionContext& context = core.commandContext();
    GetVPNStateCommand getState(context);
    GetFirewallStateCommand getFirewall(context);
    CheckFirewallStateCommand checkFirewall(context);
    GetIPv6StateCommand getIPv6(context);
    CleanWGConfigFolderCommand cleanWG(context);
    ConnectCommand connect(context, nullptr);
    // Left empty; ReconnectCommand takes the unique_ptr by reference, since an lvalue of it cannot
    // be copied.
    std::unique_ptr<CommandParameters> none;
    ReconnectCommand reconnect(context, none);
    DisconnectCommand disconnect(context);
    struct Case {
        Command* command;
        void* data;
        const char* expected;
    };
    const Case cases[] = {
        {&getState, &state,
         "{\"notificationType\":\"GET_VPN_STATE\",\"protocol\":\"ikev2\",\"serverIP\":\"s\",\"state\":\"CONNECTED\"}"},
        {&getFirewall, &firewall, "{\"notificationType\":\"FIREWALL_STATE\",\"state\":\"ENABLED\"}"},
        {&checkFirewall, &firewall, "{\"notificationType\":\"FIREWALL_STATE\",\"state\":\"ENABLED\"}"},
        {&getIPv6, &ipv6, "{\"notificationType\":\"IPV6_STATE\",\"state\":\"DISABLED\"}"},
        {&cleanWG, &clean, "{\"cleanWGResult\":true,\"notificationType\":\"CLEAN_WG_FOLDER_STATUS\"}"},
        {&connect, &log, "{\"message\":\"hello\",\"notificationType\":\"OVPN_LOG\"}"},
        {&reconnect, &log, "{\"message\":\"hello\",\"notificationType\":\"OVPN_LOG\"}"},
        {&disconnect, &log, "{\"message\":\"hello\",\"notificationType\":\"OVPN_LOG\"}"},
    };
    for (const Case& c : cases) {
        // Subscribed only around its notify, so each notification comes from one command and the
        // stack commands leave no observer behind when they go.
        c.command->subscribe(&core.commandObserver());
        c.command->notify(c.data);
        c.command->unsubscribe(&core.commandObserver());
        // Keys appear in sorted order in every expected text.
        EXPECT_EQ(recorder.take(), std::vector<std::string>{c.expected}) << typeid(*c.command).name();
    }
    // Not a command: nothing.
    core.commandObserver().update(&core, &log);
    core.commandObserver().update(nullptr, &log);
    EXPECT_TRUE(recorder.take().empty());
    core.unsubscribe(&recorder);
}

TEST(DispatcherCleanup, DeletesFinishedCommandsOnlyAfterTheirThreads)
{
    VPNCore core(false);
    std::atomic<bool> releaseFirst(true);
    std::atomic<bool> releaseSecond(false);
    std::atomic<int> deleted(0);
    std::atomic<int> observersFirst(-1);
    std::atomic<int> observersSecond(-1);
    // first is released from the start; second holds its thread until told.
    TestCommand* first = new TestCommand(&releaseFirst, &deleted, &observersFirst);
    TestCommand* second = new TestCommand(&releaseSecond, &deleted, &observersSecond);
    for (TestCommand* command : {first, second}) {
        core.getActiveCommands()->push_back(command);
        command->subscribe(&core.commandObserver());
        command->execute();
    }
    // Parameters held for first, which the dispatcher must let go of together with it.
    core.holdPendingParams(static_cast<Subject*>(first), std::unique_ptr<CommandParameters>(new CommandParameters()));
    // first's thread has ended; second is FINISHED but still inside run().
    ASSERT_TRUE(waitUntil([&] { return !first->m_running && second->status() == Command::FINISHED; }));

    // First pass: the ended command moves to the finished list and nothing is deleted; second
    // stays active because its thread still runs.
    core.cleanFinishedCommands();
    EXPECT_EQ(*core.getActiveCommands(), std::vector<Command*>{second});
    EXPECT_EQ(*core.getFinishedCommands(), std::vector<Command*>{first});
    EXPECT_EQ(deleted.load(), 0);

    // Second pass: finished commands are deleted, their observers and held parameters gone before
    // them.
    core.cleanFinishedCommands();
    EXPECT_EQ(deleted.load(), 1);
    EXPECT_EQ(observersFirst.load(), 0); // the dispatcher's observer was gone first
    EXPECT_TRUE(core.getFinishedCommands()->empty());
    EXPECT_TRUE(core.getConnectionInfo().get());
    EXPECT_EQ(core.pendingParamsCount(), 0u);
    EXPECT_EQ(*core.getActiveCommands(), std::vector<Command*>{second});

    releaseSecond = true;
    ASSERT_TRUE(waitUntil([&] { return !second->m_running; }));
    // Two passes again, one to move second and one to delete it.
    core.cleanFinishedCommands();
    core.cleanFinishedCommands();
    EXPECT_EQ(deleted.load(), 2);
    EXPECT_TRUE(core.getActiveCommands()->empty());
}

TEST(DispatcherTerminate, LeavesCommandsWhoseThreadsStillRun)
{
    std::atomic<bool> releaseStuck(false);
    std::atomic<bool> releaseLate(false);
    std::atomic<bool> releaseDone(true);
    std::atomic<int> deleted(0);
    std::atomic<int> observers(-1);
    TestCommand* stuck = new TestCommand(&releaseStuck, &deleted, &observers);
    TestCommand* late = new TestCommand(&releaseLate, &deleted, &observers);
    TestCommand* done = new TestCommand(&releaseDone, &deleted, &observers);
    {
        // With its loop running; its destructor ends the loop and waits up to the time set here
        // for command threads.
        VPNCore core(true);
        core.setTerminateWaitMs(3000);
        for (TestCommand* command : {stuck, late, done}) {
            core.getActiveCommands()->push_back(command);
            command->subscribe(&core.commandObserver());
            command->execute();
        }
        ASSERT_TRUE(waitUntil([&] { return !done->m_running; }));
        // Releases late 50 ms in, well within the 3000 ms wait.
        std::thread releaser([&] {
            usleep(50 * 1000);
            releaseLate = true;
        });
        releaser.detach();
        // The destructor stops the loop, waits for it and for the late command.
    }
    // done and late are deleted; stuck, still running, is left alive.
    EXPECT_EQ(deleted.load(), 2);
    EXPECT_TRUE(stuck->m_running);
    // Its observers are gone, so nothing it reports can reach the dispatcher that has ended.
    EXPECT_TRUE(stuck->m_observers.empty());
    releaseStuck = true;
    ASSERT_TRUE(waitUntil([&] { return !stuck->m_running; }));
    // The test owns it now and deletes it once its thread has ended.
    delete stuck;
}

// A connector whose connect is held until the connector is shut down (then it
// fails, bringing nothing up) or released (then it is up); it counts its
// teardowns.
class HeldConnector : public VPNConnector {
public:
    bool connect(const CommandParameters*) override
    {
        connecting = true;
        // The 60000 cap keeps a failing test from waiting without end.
        waitUntil([&] { return isShutDown() || release.load(); }, 60000);
        if (isShutDown()) {
            // A cancelled attempt brings nothing up, so its failure is stored without an event.
            setStatusSilently(CoreEnumTypes::CONN_FAILED);
            return false;
        }
        updateAndNotifyVPNStatus(CoreEnumTypes::CONNECTED);
        return true;
    }
    bool disconnect() override
    {
        // Counted so that a test can tell whether the dispatcher took the tunnel down.
        ++disconnects;
        updateAndNotifyVPNStatus(CoreEnumTypes::DISCONNECTED);
        return true;
    }
    std::atomic<bool> connecting{false};
    std::atomic<bool> release{false};
    std::atomic<int> disconnects{0};
};

// A command whose thread makes one connect on a connector.
class ConnectingCommand : public Command {
public:
    ConnectingCommand(VPNConnector* connector, std::atomic<int>* deleted)
        : Command(unusedContext()), m_connector(connector), m_deleted(deleted)
    {
    }
    ~ConnectingCommand() override { ++*m_deleted; }
    void execute() override { start(); }
    void run() override
    {
        setStatus(RUNNING);
        // Default parameters, which HeldConnector ignores.
        CommandParameters params;
        m_connector->connect(&params);
        setStatus(FINISHED);
    }

private:
    VPNConnector* m_connector;
    std::atomic<int>* m_deleted;
};

// The daemon's end cancels the attempts under way before it waits for the
// commands running them: they end, and are deleted rather than left running.
TEST(DispatcherTerminate, CancelsAttemptsBeforeItWaitsForTheirCommands)
{
    std::atomic<int> deleted(0);
    HeldConnector* held = new HeldConnector();
    {
        VPNCore core(true);
        core.setTerminateWaitMs(20000);
        // The core takes ownership of held, so the test never deletes it.
        core.replaceConnector(CoreEnumTypes::WIREGUARD, std::unique_ptr<VPNConnector>(held));
        ConnectingCommand* command = new ConnectingCommand(held, &deleted);
        core.getActiveCommands()->push_back(command);
        command->subscribe(&core.commandObserver());
        command->execute();
        ASSERT_TRUE(waitUntil([&] { return held->connecting.load(); }));
        // terminate must shut held down before it waits, or connect would keep the command running
        // past the 20 s wait.
        core.terminate();
        // The command ended and was deleted within terminate.
        EXPECT_EQ(deleted.load(), 1);
    }
}

// A tunnel that is up goes down before the daemon ends, also when a command
// still running keeps the connectors from being deleted.
TEST(DispatcherTerminate, TakesDownTunnelsItLeavesInPlace)
{
    std::atomic<bool> release(false);
    std::atomic<int> deleted(0);
    std::atomic<int> observers(-1);
    TestCommand* stuck = new TestCommand(&release, &deleted, &observers);
    HeldConnector* up = new HeldConnector();
    HeldConnector* idle = new HeldConnector();
    // Marked up before the core gets it, so terminate finds one tunnel up and one idle.
    up->updateAndNotifyVPNStatus(CoreEnumTypes::CONNECTED);
    {
        VPNCore core(true);
        // A 100 ms wait that stuck will outlast, so the connectors stay in place.
        core.setTerminateWaitMs(100);
        core.replaceConnector(CoreEnumTypes::WIREGUARD, std::unique_ptr<VPNConnector>(up));
        core.replaceConnector(CoreEnumTypes::IKEV2, std::unique_ptr<VPNConnector>(idle));
        core.getActiveCommands()->push_back(stuck);
        stuck->subscribe(&core.commandObserver());
        stuck->execute();
        core.terminate();
        EXPECT_TRUE(stuck->m_running);
    }
    // Both connectors were left in place, the command's thread still runs.
    EXPECT_EQ(up->disconnects.load(), 1);
    EXPECT_EQ(up->status(), CoreEnumTypes::DISCONNECTED);
    // The idle connector was never connected and gets no disconnect.
    EXPECT_EQ(idle->disconnects.load(), 0);
    release = true;
    ASSERT_TRUE(waitUntil([&] { return !stuck->m_running; }));
    delete stuck;
}

// ---------------------------------------------------------------- the idle DNS check

// A loopback listener that makes the reachability probe succeed.
class OpenPort {
public:
    OpenPort()
    {
        // Port 0 lets the kernel pick a free port; getsockname then reads which one.
        m_fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
        // A backlog of 64 lets probes connect with accept never called: the kernel completes their
        // handshakes on its own.
        listen(m_fd, 64);
        socklen_t length = sizeof(address);
        getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length);
        m_port = ntohs(address.sin_port);
    }
    ~OpenPort() { close(m_fd); }
    std::string target() const { return "127.0.0.1:" + std::to_string(m_port); }

private:
    int m_fd;
    int m_port;
};

std::string journal()
{
    return g_sandbox.journal();
}

void clearJournal()
{
    g_sandbox.clearJournal();
}

TEST(DispatcherDNSCheck, OnlyWhileDisconnectedAndAtMostOncePerInterval)
{
    OpenPort port;
    // Probes reach the open port and the API host resolves, so the resolver check succeeds.
    ScopedEnv targets("PELLORIX_PROBE_TARGETS", port.target().c_str());
    ScopedEnv host("PELLORIX_API_HOST", "localhost");
    VPNCore core(false);
    clearJournal();

    // Connected: no check at all.
    core.getConnectionInfo()->setStatus(CoreEnumTypes::CONNECTED);
    core.checkAndFixDNSSettings();
    EXPECT_EQ(journal(), "");
    // Even a skipped check stamps the time, which starts a new interval.
    EXPECT_NE(core.lastDNSCheck(), 0u);

    // Disconnected but within the interval: still nothing.
    core.getConnectionInfo()->setStatus(CoreEnumTypes::DISCONNECTED);
    core.checkAndFixDNSSettings();
    EXPECT_EQ(journal(), "");

    // Interval over: the resolver is asked (a cache flush), and it works.
    core.setLastDNSCheck(1);
    core.checkAndFixDNSSettings();
    std::string text = journal();
    EXPECT_NE(text.find("dscacheutil -flushcache"), std::string::npos) << text;
    // The resolver worked, so no network setting is touched.
    EXPECT_EQ(text.find("networksetup"), std::string::npos) << text;
}

// Runs in a mount namespace of its own whose resolv.conf names only
// 127.0.0.1, started by the test below; skipped otherwise.
TEST(DispatcherDNSCheck, RepairWhenTheResolverFails_Child)
{
    // The case needs the namespace its parent test sets up.
    if (!getenv("PELLORIX_DNS_CHILD"))
        GTEST_SKIP() << "run by RepairWhenTheResolverFails";
    VPNCore core(false);
    clearJournal();
    // Every resolver check flushes the cache once; the repair checks again
    // after each of its steps.
    auto checks = [] {
        std::string text = journal();
        size_t count = 0;
        for (size_t at = text.find("dscacheutil -flushcache"); at != std::string::npos;
             at = text.find("dscacheutil -flushcache", at + 1))
            ++count;
        return count;
    };
    // A connect command in course: the resolver is asked, nothing repaired.
    ConnectCommand* connect = new ConnectCommand(core.commandContext(), nullptr);
    core.getActiveCommands()->push_back(connect);
    core.checkAndFixDNSSettings();
    EXPECT_EQ(checks(), 1u) << journal();
    EXPECT_EQ(journal().find("networksetup"), std::string::npos) << journal();
    core.getActiveCommands()->clear();
    delete connect;

    clearJournal();
    // A stamp of 0 forces the next check.
    core.setLastDNSCheck(0);
    core.checkAndFixDNSSettings();
    // A failing resolver leads to repair steps, each followed by another check, so three or more
    // flushes.
    EXPECT_GE(checks(), 3u) << journal();
    // Once per interval, whatever the outcome.
    clearJournal();
    core.checkAndFixDNSSettings();
    // The failed check also stamped the time, so a check at once afterwards does nothing.
    EXPECT_EQ(journal(), "");
}

TEST(DispatcherDNSCheck, RepairWhenTheResolverFails)
{
    if (getenv("PELLORIX_DNS_CHILD"))
        GTEST_SKIP();
    TempDir dir;
    OpenPort port;
    writeWholeFile(dir.file("resolv.conf"), "nameserver 127.0.0.1\n");
    // Zero-filled and read with one byte to spare, because readlink writes no terminator.
    char self[4096] = {0};
    ASSERT_GT(readlink("/proc/self/exe", self, sizeof(self) - 1), 0);
    // Runs this binary again, filtered to the child case, in a new mount namespace where a bind
    // mount puts the temporary resolv.conf over /etc/resolv.conf; a host under .invalid never
    // resolves, and all output goes to a file.
    std::string line = "PELLORIX_DNS_CHILD=1 PELLORIX_PROBE_TARGETS=" + port.target() +
                       " PELLORIX_API_HOST=pellorix-unresolvable.invalid unshare -m /bin/bash -c 'mount --bind " +
                       dir.file("resolv.conf") + " /etc/resolv.conf && exec " + std::string(self) +
                       " --gtest_filter=DispatcherDNSCheck.RepairWhenTheResolverFails_Child' >" + dir.file("out") +
                       " 2>&1";
    int status = SystemShell::run(line.c_str());
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << readWholeFile(dir.file("out"));
    // A skipped child also exits with 0; "1 test" passed shows that it really ran.
    EXPECT_NE(readWholeFile(dir.file("out")).find("[  PASSED  ] 1 test"), std::string::npos)
        << readWholeFile(dir.file("out"));
}

// ---------------------------------------------------------------- through the loop

class DispatcherTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Before the dispatcher thread exists: it logs from its first pass.
        LogManager::instance().init();
        // The process-wide instance with its loop, shared by every DispatcherTest.
        m_core = VPNCore::instance();
        g_coreMade = true;
        // Deferred commands retry every 20 ms, and the huge bound keeps a deferral from ending in
        // ERR_COMMAND_EXCEED unless a test lowers it.
        m_core->setDeferRetryMs(20);
        m_core->setMaxDeferrals(1000000);
        {
            // Earlier tests may have left a status, a server switch or parameters behind.
            GuardedPtr<ConnectionInfo> info = m_core->getConnectionInfo();
            info->setStatus(CoreEnumTypes::NOT_CONNECTED);
            info->setSwitchingServers(false);
            info->clearParams();
        }
        m_core->subscribe(&m_recorder);
    }
    void TearDown() override
    {
        removeFakes();
        // NOT_CONNECTED lets a CONNECT still being deferred be admitted, so the queue can run dry.
        m_core->getConnectionInfo()->setStatus(CoreEnumTypes::NOT_CONNECTED);
        // Let the loop run dry before the next test.
        EXPECT_TRUE(waitUntil([&] { return m_core->getCommandQueue()->empty(); }));
        m_core->unsubscribe(&m_recorder);
    }

    // Commands that are never started: they count as active, and the loop
    // never deletes them (their status is not FINISHED).
    void addFake(Command* command)
    {
        m_fakes.push_back(command);
        // Added to the active list without the dispatcher's observer, so only their presence
        // matters.
        m_core->getActiveCommands()->push_back(command);
    }
    void removeFakes()
    {
        {
            // Taken out of the active list first, and deleted only after the guard is released.
            GuardedPtr<std::vector<Command*>> active = m_core->getActiveCommands();
            for (Command* fake : m_fakes)
                active->erase(std::remove(active->begin(), active->end(), fake), active->end());
        }
        for (Command* fake : m_fakes)
            delete fake;
        m_fakes.clear();
    }

    VPNCore* m_core;
    TextRecorder m_recorder;
    std::vector<Command*> m_fakes;
};

TEST_F(DispatcherTest, InvalidCommandsAndHealthState)
{
    // Six texts the rules refuse (empty, no cmd, out of range, quoted, no value, and 12 even with
    // data) and one HEALTH_STATE, answered in the order sent.
    const char* texts[] = {"", "{}", "{\"cmd\":9}", "{\"cmd\":\"8\"}", "{\"cmd\":}",
                           "{\"cmd\":12,\"data\":{\"auth_passwd\":\"secret\"}}", "{\"cmd\":8}"};
    for (const char* text : texts)
        m_core->invokeCommand(text);
    ASSERT_TRUE(m_recorder.waitFor(7));
    EXPECT_EQ(m_recorder.take(), (std::vector<std::string>{kInvalid, kInvalid, kInvalid, kInvalid, kInvalid,
                                                           kInvalid, kHealth}));
}

// The log keeps the invalid command but not the account's credentials.
TEST_F(DispatcherTest, InvalidCommandLogHidesCredentials)
{
    // An invalid command number with credentials in its data.
    m_core->invokeCommand("{\"cmd\":42,\"data\":{\"auth_uname\":\"someone\",\"auth_passwd\":\"pw-7f3e9\"}}");
    ASSERT_TRUE(m_recorder.waitFor(1));
    EXPECT_EQ(m_recorder.take(), std::vector<std::string>{kInvalid});

    TempDir out;
    std::string logs = g_sandbox.root() + "/Library/Logs/Velmora";
    // The log is read back with the log reader tool built beside the tests and the development
    // key.
    std::string line = binaryDir() + "/pellorix-logread --key " + sourceDir() + "/keys/development-log-private.pem " +
                       logs + "/* >" + out.file("log") + " 2>&1";
    SystemShell::run(line.c_str());
    std::string text = readWholeFile(out.file("log"));
    EXPECT_NE(text.find("VPNCore: An invalid command has been received from GUI: {\"cmd\":42,\"data\":{\"auth_uname\":"
                        "\"***\",\"auth_passwd\":\"***\"}}"),
              std::string::npos)
        << text;
    // Neither credential value appears anywhere in the log.
    EXPECT_EQ(text.find("pw-7f3e9"), std::string::npos);
    EXPECT_EQ(text.find("someone"), std::string::npos);
}

TEST_F(DispatcherTest, HealthStateWhileConnectionCommandsRun)
{
    addFake(new ConnectCommand(m_core->commandContext(), nullptr));
    addFake(new DisconnectCommand(m_core->commandContext()));
    // HEALTH_STATE must not add to the active list.
    size_t active = m_core->getActiveCommands()->size();
    m_core->invokeCommand("{\"cmd\":8}");
    ASSERT_TRUE(m_recorder.waitFor(1));
    EXPECT_EQ(m_recorder.take(), std::vector<std::string>{kHealth});
    EXPECT_EQ(m_core->getActiveCommands()->size(), active);
}

TEST_F(DispatcherTest, ConnectWaitsForARunningDisconnectCommand)
{
    Command* disconnect = new DisconnectCommand(m_core->commandContext());
    addFake(disconnect);
    // Deferred while a disconnect command is active.
    m_core->invokeCommand(kConnectNoData);
    m_core->invokeCommand("{\"cmd\":8}");
    // HEALTH_STATE is answered while the CONNECT waits; a second one shows
    // that the loop went round again and the CONNECT still waits.
    ASSERT_TRUE(m_recorder.waitFor(1));
    m_core->invokeCommand("{\"cmd\":8}");
    ASSERT_TRUE(m_recorder.waitFor(2));
    EXPECT_EQ(m_recorder.texts(), (std::vector<std::string>{kHealth, kHealth}));
    // Between its tries it is back at the front of the queue.
    EXPECT_TRUE(waitUntil([&] { return m_core->getCommandQueue()->size() == 1u; }));

    // The disconnect command is over: the CONNECT is admitted.
    removeFakes();
    ASSERT_TRUE(m_recorder.waitFor(3));
    // Sent without data, the admitted CONNECT fails to parse.
    EXPECT_EQ(m_recorder.take(), (std::vector<std::string>{kHealth, kHealth, kSyntax}));
}

TEST_F(DispatcherTest, DeferralBehindAStuckDisconnectionEnds)
{
    // At most three deferrals.
    m_core->setMaxDeferrals(3);
    // A disconnection under way defers a CONNECT.
    m_core->getConnectionInfo()->setStatus(CoreEnumTypes::DISCONNECTING);
    m_core->invokeCommand(kConnectNoData);
    m_core->invokeCommand("{\"cmd\":9}");
    ASSERT_TRUE(m_recorder.waitFor(2));
    // After three deferrals the CONNECT is refused, and only then is the command behind it
    // handled.
    EXPECT_EQ(m_recorder.take(), (std::vector<std::string>{kExceed, kInvalid}));

    // The status moves on before the bound: admitted.
    m_core->setMaxDeferrals(1000000);
    m_core->invokeCommand(kConnectNoData);
    // Answered only while the CONNECT ahead of it is put off.
    m_core->invokeCommand("{\"cmd\":8}");
    ASSERT_TRUE(m_recorder.waitFor(1));
    EXPECT_EQ(m_recorder.take(), std::vector<std::string>{kHealth});
    // The disconnection is over, so the deferred CONNECT is admitted.
    m_core->getConnectionInfo()->setStatus(CoreEnumTypes::DISCONNECTED);
    ASSERT_TRUE(m_recorder.waitFor(1));
    EXPECT_EQ(m_recorder.take(), std::vector<std::string>{kSyntax});
}

TEST_F(DispatcherTest, ConnectionCommandLimit)
{
    std::unique_ptr<CommandParameters> none;
    // Two connection commands active: another CONNECT is refused.
    addFake(new ConnectCommand(m_core->commandContext(), nullptr));
    addFake(new ReconnectCommand(m_core->commandContext(), none));
    m_core->invokeCommand(kConnectNoData);
    ASSERT_TRUE(m_recorder.waitFor(1));
    EXPECT_EQ(m_recorder.take(), std::vector<std::string>{kExceed});

    // One connection command running: admitted.
    removeFakes();
    addFake(new ConnectCommand(m_core->commandContext(), nullptr));
    // Other commands do not count.
    addFake(new GetVPNStateCommand(m_core->commandContext()));
    addFake(new GetFirewallStateCommand(m_core->commandContext()));
    m_core->invokeCommand(kConnectNoData);
    ASSERT_TRUE(m_recorder.waitFor(1));
    // Admitted with one connection command active; the GET commands are not counted.
    EXPECT_EQ(m_recorder.take(), std::vector<std::string>{kSyntax});
}

TEST_F(DispatcherTest, InvalidConnectLeavesNoPendingParameters)
{
    {
        GuardedPtr<ConnectionInfo> info = m_core->getConnectionInfo();
        std::unique_ptr<CommandParameters> current(new CommandParameters());
        current->setServerAddr("current.example");
        // Current parameters that a refused CONNECT must leave in place.
        info->setParams(current);
    }
    // A CONNECT whose data holds only a protocol fails to parse.
    m_core->invokeCommand("{\"cmd\":0,\"data\":{\"protocol\":\"ikev2\"}}");
    ASSERT_TRUE(m_recorder.waitFor(1));
    EXPECT_EQ(m_recorder.take(), std::vector<std::string>{kSyntax});
    EXPECT_TRUE(m_core->getConnectionInfo().get());
    EXPECT_EQ(m_core->pendingParamsCount(), 0u);

    ConnectorEvent event;
    event.kind = ConnectorEvent::EVENT_STATUS;
    event.status = CoreEnumTypes::CONNECT_STARTED;
    // A connect start announced now must not bring in the refused request's parameters.
    m_core->processVPNCommandResponse(&event);
    EXPECT_STREQ(m_core->getConnectionInfo()->params()->serverAddr(), "current.example");
}

TEST_F(DispatcherTest, QueryCommandsAnswerAndAreCleanedUp)
{
    m_core->invokeCommand("{\"cmd\":6}");
    ASSERT_TRUE(m_recorder.waitFor(1));
    // With no parameters the protocol is none and the server empty; NOT_CONNECTED is reported as
    // DISCONNECTED.
    EXPECT_EQ(m_recorder.take(),
              std::vector<std::string>{
                  "{\"notificationType\":\"GET_VPN_STATE\",\"protocol\":\"none\",\"serverIP\":\"\",\"state\":\"DISCONNECTED\"}"});
    // The finished query command is moved and deleted by the loop.
    EXPECT_TRUE(waitUntil([&] {
        return m_core->getActiveCommands()->empty() && m_core->getFinishedCommands()->empty();
    }));
}

} // namespace

namespace {

std::string ikev2Connect(const char* server)
{
    // A complete IKEv2 CONNECT for the given server.
    return std::string("{\"cmd\":0,\"data\":{\"mode\":\"ikev2\",\"server\":\"") + server +
           "\",\"server_ip\":\"10.0.0.1\",\"auth_uname\":\"user\",\"auth_passwd\":\"secret\",\"ikev2_cert\":\"/c\"}}";
}

std::string vpnState(const char* state, const char* server)
{
    return std::string("{\"notificationType\":\"VPN_STATE\",\"protocol\":\"ikev2\",\"serverIP\":\"") + server +
           "\",\"state\":\"" + state + "\"}";
}

std::vector<std::string> sorted(std::vector<std::string> texts)
{
    // For outcomes whose order is not fixed.
    std::sort(texts.begin(), texts.end());
    return texts;
}

// IKEv2 has no tunnel on this platform: every CONNECT ends in CONN_FAILED,
// carrying the server of its own request.
TEST_F(DispatcherTest, ConnectThenAnInvalidConnect)
{
    m_core->invokeCommand(ikev2Connect("a.example").c_str());
    m_core->invokeCommand(kConnectNoData);
    ASSERT_TRUE(m_recorder.waitFor(2));
    // The syntax error and the failure may come in either order.
    EXPECT_EQ(sorted(m_recorder.take()), sorted({kSyntax, vpnState("CONN_FAILED", "a.example")}));

    m_core->invokeCommand("{\"cmd\":6}");
    ASSERT_TRUE(m_recorder.waitFor(1));
    // The failed attempt's parameters stay current: ikev2 and a.example.
    EXPECT_EQ(m_recorder.take(),
              std::vector<std::string>{"{\"notificationType\":\"GET_VPN_STATE\",\"protocol\":\"ikev2\",\"serverIP\":"
                                       "\"a.example\",\"state\":\"DISCONNECTED\"}"});

    // RECONNECT without "data": the current server with the current parameters.
    m_core->invokeCommand("{\"cmd\":2}");
    ASSERT_TRUE(m_recorder.waitFor(2));
    EXPECT_EQ(m_recorder.take(), (std::vector<std::string>{vpnState("RECONNECTING", "a.example"),
                                                           vpnState("CONN_FAILED", "a.example")}));
    EXPECT_TRUE(waitUntil([&] { return m_core->getActiveCommands()->empty(); }));
    EXPECT_TRUE(m_core->getConnectionInfo().get());
    EXPECT_EQ(m_core->pendingParamsCount(), 0u);
}

// The profile is read with the rights of whoever named it: a RECONNECT that
// names one goes with its sender's, one that reuses the current profile with
// those of the sender who named it, whoever asks now.
TEST_F(DispatcherTest, TheRequesterGoesWithTheProfileItNamed)
{
    ClientIdentity first;
    first.uid = 501;
    first.gid = 20;
    first.groups = {12, 61};
    ClientIdentity second;
    second.uid = 65534;
    second.gid = 65534;
    // Describes the requester kept with the current parameters as uid:gid:number of supplementary
    // groups.
    auto requester = [&]() -> std::string {
        GuardedPtr<ConnectionInfo> info = m_core->getConnectionInfo();
        if (!info->params())
            return "no parameters";
        const ClientIdentity* who = info->params()->requester();
        return who ? std::to_string(who->uid) + ":" + std::to_string(who->gid) + ":" +
                         std::to_string(who->groups.size())
                   : "none";
    };
    // No openvpn there: each ends in CONN_FAILED before any file is read.
    auto openvpn = [](int cmd, const char* profile) {
        // An OpenVPN request naming a profile, with an openvpn_root that leads nowhere.
        return "{\"cmd\":" + std::to_string(cmd) +
               ",\"data\":{\"mode\":\"openvpn\",\"server\":\"o.example\",\"server_ip\":\"192.0.2.9\","
               "\"auth_uname\":\"u\",\"auth_passwd\":\"p\",\"openvpn_root\":\"/nonexistent/\",\"port\":1194,"
               "\"ovpn_profile\":\"" +
               profile + "\"}}";
    };
    struct Step {
        const char* name;
        std::string text;
        const ClientIdentity* sender;
        std::string requester;
    } steps[] = {
        {"connect", ikev2Connect("a.example"), &first, "501:20:2"},
        // IKEv2 reads no file of the request's.
        {"reconnect with data", "{\"cmd\":2,\"data\":{\"mode\":\"ikev2\",\"server\":\"b.example\","
                                "\"server_ip\":\"192.0.2.2\",\"ikev2_cert\":\"c\"}}",
         &second, "501:20:2"},
        {"reconnect without data", "{\"cmd\":2}", &second, "501:20:2"},
        {"a profile named by connect", openvpn(0, "/first.ovpn"), &first, "501:20:2"},
        {"the profile reused by another's reconnect", "{\"cmd\":2}", &second, "501:20:2"},
        {"the same from inside the daemon", "{\"cmd\":2}", nullptr, "501:20:2"},
        {"a profile named by reconnect", openvpn(2, "/second.ovpn"), &second, "65534:65534:0"},
        {"that profile reused by the first's reconnect", "{\"cmd\":2}", &first, "65534:65534:0"},
        {"a profile named inside the daemon", openvpn(2, "/third.ovpn"), nullptr, "none"},
        {"that profile reused by a client's reconnect", "{\"cmd\":2}", &first, "none"},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        // A sender's identity goes with its text; without one the request counts as coming from
        // inside the daemon.
        if (step.sender)
            m_core->invokeCommand(step.text.c_str(), *step.sender);
        else
            m_core->invokeCommand(step.text.c_str());
        ASSERT_TRUE(m_recorder.waitFor(1));
        EXPECT_TRUE(waitUntil([&] { return m_core->getActiveCommands()->empty(); }));
        m_recorder.take();
        // After each step, the requester kept with the current parameters.
        EXPECT_EQ(requester(), step.requester);
    }
}

TEST_F(DispatcherTest, TwoConnectsCloseTogether)
{
    m_core->invokeCommand(ikev2Connect("a.example").c_str());
    m_core->invokeCommand(ikev2Connect("b.example").c_str());
    // Only one notification is waited for here, since how many come depends on the race.
    ASSERT_TRUE(m_recorder.waitFor(1));
    // A dropped request's parameters go with the command itself.
    EXPECT_TRUE(waitUntil(
        [&] { return m_core->getActiveCommands()->empty() && m_core->getFinishedCommands()->empty(); }));
    std::vector<std::string> texts = m_recorder.take();
    // Either the first had failed before the second began, or the second
    // found it still coming up and took it down (its end not announced)
    // before failing itself, or the second request's thread came first and
    // the first request was dropped.
    std::vector<std::vector<std::string>> outcomes = {
        {vpnState("CONN_FAILED", "a.example"), vpnState("CONN_FAILED", "b.example")},
        {vpnState("CONN_FAILED", "b.example")},
        {vpnState("REMOVING_ADAPTER", "a.example"), vpnState("REMOVING_PROTECTION", "a.example"),
         vpnState("CONN_FAILED", "b.example")},
    };
    // The texts must match one of the three outcomes exactly, order included.
    EXPECT_NE(std::find(outcomes.begin(), outcomes.end(), texts), outcomes.end()) << ::testing::PrintToString(texts);
    ASSERT_FALSE(texts.empty());
    // Each request's parameters reached the record once, and none is left
    // pending: the record names the server of the last state sent.
    EXPECT_TRUE(m_core->getConnectionInfo().get());
    EXPECT_EQ(m_core->pendingParamsCount(), 0u);
    std::string last = texts.back().find("b.example") != std::string::npos ? "b.example" : "a.example";
    m_core->invokeCommand("{\"cmd\":6}");
    ASSERT_TRUE(m_recorder.waitFor(1));
    EXPECT_EQ(m_recorder.take(),
              std::vector<std::string>{"{\"notificationType\":\"GET_VPN_STATE\",\"protocol\":\"ikev2\",\"serverIP\":\"" +
                                       last + "\",\"state\":\"DISCONNECTED\"}"});
}

} // namespace
