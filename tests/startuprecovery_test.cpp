// What a new daemon ends of an earlier run's: WireGuard tunnels recorded in
// its folder, against the stand-in wg-quick of a root-owned temporary tools
// folder, and openvpn processes on its management sockets, played by the
// stand-in openvpn (tests/tools), and the filters its record names. Whatever
// is not plainly the earlier run's own is left alone.
#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "core/startuprecovery.h"
#include "filter/filterrecord.h"
#include "platform/systempaths.h"
#include "protocol/openvpnconnector.h"
#include "protocol/wireguardconnector.h"
#include "tests/e2esupport.h"
#include "tests/testsupport.h"
#include "tests/wireguardsupport.h"
#include "util/filesystem.h"

namespace {

// Runs during static initialisation, so installSandboxRoot has already run before any test in this
// file starts.
const bool g_sandbox = installSandboxRoot();

bool exists(const std::string& path)
{
    struct stat st;
    // lstat does not follow links, so a symlink counts as existing even when its target is gone.
    // The filter case that swaps the record for a link relies on this to check that the link
    // itself stays.
    return lstat(path.c_str(), &st) == 0;
}

// ---------------------------------------------------------------- WireGuard

class WireguardRecoveryTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Starting from an empty config folder means an earlier test's leftover tunnel cannot add
        // to the count that recover returns.
        WireguardConnector::wipeConfigFolder();
        m_folder = WireguardConnector::getWireguardConfigFolder().m_text;
        ASSERT_TRUE(FileSystem::MakePath(m_folder.c_str(), 0700));
        // Each test gets its own adapter name with the wg3 prefix, so repeated runs never touch
        // each other's tunnels.
        m_adapter = "wg3" + uniqueWireguardNumber();
    }

    std::string config() const { return m_folder + "/" + m_adapter + ".conf"; }
    // The record shares the tunnel's base name and holds only the tools folder path, so the config
    // and its record can be matched by name.
    std::string recordPath() const { return m_folder + "/" + m_adapter + ".tools"; }

    // A tunnel the way the connector leaves it up: its file and its record.
    void leaveTunnel(const std::string& dns, const std::string& tools)
    {
        ASSERT_TRUE(writeWholeFile(config(), "[Interface]\nPrivateKey = x\nAddress = 10.64.0.2/32\nDNS = " + dns +
                                                 "\n\n[Peer]\nPublicKey = y\nAllowedIPs = 0.0.0.0/0\n",
                                   0600));
        ASSERT_TRUE(writeWholeFile(recordPath(), tools, 0600));
    }

    int recover(int wgQuickLimitMs = WireguardConnector::kWgQuickLimitMs)
    {
        StartupRecovery::Services services;
        services.wgQuickLimitMs = wgQuickLimitMs;
        services.repairDNS = [this](const char* dns1, const char* dns2) {
            m_repairs.push_back(std::string(dns1) + "|" + dns2);
        };
        return StartupRecovery(services).takeDownWireguardTunnels();
    }

    StandInWgQuick m_tools;
    std::string m_folder;
    std::string m_adapter;
    std::vector<std::string> m_repairs;
};

TEST_F(WireguardRecoveryTest, ARecordedTunnelGoesDownWithItsToolsAndTheDNSIsRepaired)
{
    struct Case {
        const char* name;
        std::string dns;
        std::string repaired;
    };
    for (const Case& c : {Case{"one server", "10.64.0.1", "10.64.0.1|"},
                          Case{"two servers", "10.0.0.1, 10.0.0.2", "10.0.0.1|10.0.0.2"}}) {
        SCOPED_TRACE(c.name);
        // Clearing the tools' log lets each case check only the wg-quick calls it made itself.
        unlink(m_tools.file("record").c_str());
        m_repairs.clear();
        leaveTunnel(c.dns, m_tools.folder());
        EXPECT_EQ(1, recover());
        // "down-end" is logged only after "down" returns, so the pair shows that the down ran to
        // completion against this config.
        EXPECT_EQ(m_tools.record(), std::vector<std::string>({"down " + config(), "down-end " + config()}));
        EXPECT_FALSE(exists(recordPath()));
        EXPECT_EQ(m_repairs, std::vector<std::string>({c.repaired}));
        // Done once: the next start finds nothing.
        EXPECT_EQ(0, recover());
        // Still two entries after the second recover, so no wg-quick ran for a tunnel whose record
        // is already gone.
        EXPECT_EQ(2u, m_tools.record().size());
    }
}

// A down that never returns must not keep the daemon from serving: it is
// ended with its process group, and the record stays for the next start.
TEST_F(WireguardRecoveryTest, ADownThatHangsIsEndedAndTheRecordKept)
{
    // With down-hold set, the down never returns, so the 300 ms limit passed below is what ends
    // it.
    m_tools.control("down-hold");
    leaveTunnel("10.64.0.1", m_tools.folder());
    EXPECT_EQ(0, recover(300));
    // There is no "down-end", so the down was cut off rather than finishing, and nothing was
    // counted.
    EXPECT_EQ(m_tools.record(), std::vector<std::string>({"down " + config()}));
    // The whole process group of the waiting down must end, not just the process that recover
    // started.
    EXPECT_TRUE(groupEnds(m_tools.waitingPid("down")));
    EXPECT_TRUE(exists(recordPath()));
    EXPECT_TRUE(m_repairs.empty());
    // Releases the hold so that no later test finds a down still waiting.
    m_tools.release("down-hold");
}

// Root runs the recorded folder's wg-quick: only a record and a program
// that nobody but root could have written or replaced will do.
TEST_F(WireguardRecoveryTest, NothingRunsThatSomeoneElseCouldHaveWritten)
{
    TempDir elsewhere;
    struct Case {
        const char* name;
        std::function<void()> spoil;
        bool recordKept;
    };
    // Every spoiled case keeps its record except the one with no record at all. A record that is
    // kept can be tried again at the next start.
    std::vector<Case> cases = {
        {"tools folder writable by others", [&] { chmod(m_tools.folder().c_str(), 0777); }, true},
        {"wg-quick of another user", [&] { chown(m_tools.file("wg-quick").c_str(), 65534, 65534); }, true},
        {"record writable by others", [&] { chmod(recordPath().c_str(), 0666); }, true},
        {"record of another user", [&] { chown(recordPath().c_str(), 65534, 65534); }, true},
        {"record naming a relative folder", [&] { writeWholeFile(recordPath(), "tools", 0600); }, true},
        {"record naming a folder without wg-quick",
         [&] { writeWholeFile(recordPath(), elsewhere.path(), 0600); }, true},
        {"a configuration without a record", [&] { unlink(recordPath().c_str()); }, false},
        {"wg-quick down fails", [&] { m_tools.control("down-exit", "1"); }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        leaveTunnel("10.64.0.1", m_tools.folder());
        // Spoiling happens after leaveTunnel, so each case changes exactly one thing about an
        // otherwise valid tunnel.
        c.spoil();
        EXPECT_EQ(0, recover());
        EXPECT_EQ(c.recordKept, exists(recordPath()));
        EXPECT_TRUE(m_repairs.empty());
        // Put back for the next case.
        chmod(m_tools.folder().c_str(), 0700);
        chown(m_tools.file("wg-quick").c_str(), 0, 0);
        m_tools.release("down-exit");
        unlink(recordPath().c_str());
    }
    // Only the failing down ran.
    EXPECT_EQ(m_tools.record(), std::vector<std::string>({"down " + config(), "down-end " + config()}));
}

TEST_F(WireguardRecoveryTest, ARecordOfANameNoTunnelCanHaveIsDroppedWithNothingRun)
{
    // "wg3" plus 15 digits is 18 characters, longer than a Linux interface name can be.
    m_adapter = "wg3123456789012345";
    leaveTunnel("10.64.0.1", m_tools.folder());
    EXPECT_EQ(0, recover());
    EXPECT_FALSE(exists(recordPath()));
    // The record is dropped without wg-quick being started at all.
    EXPECT_FALSE(m_tools.ran());
}

// ---------------------------------------------------------------- OpenVPN

std::string fakeOpenVPN() { return binaryDir() + "/pellorix-fake-openvpn"; }

class OpenVPNRecoveryTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The management folder is resolved the way the connector resolves it. Mode 0700 is the
        // state that recovery accepts.
        m_folder = SystemPaths::resolve(OpenVPNConnector::kManagementFolder);
        ASSERT_EQ(0, e2e::runShell("mkdir -p " + e2e::shellQuoted(m_folder)));
        ASSERT_EQ(0, chmod(m_folder.c_str(), 0700));
        ASSERT_EQ(0, access(fakeOpenVPN().c_str(), X_OK)) << fakeOpenVPN();
    }
    // Only the folder's contents go, so SetUp's mkdir -p and chmod find the folder again for the
    // next test.
    void TearDown() override { e2e::runShell("rm -rf " + e2e::shellQuoted(m_folder) + "/*"); }

    std::string socketPath(int index) const { return m_folder + "/management-" + std::to_string(index); }

    // An openvpn as a connector starts it, serving the management socket at
    // path, after its manager has come and gone.
    std::unique_ptr<e2e::Program> leaveOpenVPN(const std::string& path, const std::string& program = fakeOpenVPN())
    {
        // The arguments mirror a connector-started openvpn, naming the socket path after
        // --management. Each process writes its output to its own numbered file.
        std::unique_ptr<e2e::Program> process(new e2e::Program(
            {program, "--config", m_folder + "/profile-0.ovpn", "--remote", "192.0.2.1", "1194", "udp",
             "--management", path, "unix", "--management-query-passwords", "--management-hold"},
            {"PELLORIX_FAKE_OVPN_SCENARIO=mute"}, m_output.file("openvpn" + std::to_string(m_started++))));
        // Waits until the socket is served, so recovery sees a live holder rather than a file
        // nobody has bound to yet.
        EXPECT_TRUE(waitUntil([&] { return e2e::listensOn(path); }));
        return process;
    }

    int recover(int wgQuickLimitMs = WireguardConnector::kWgQuickLimitMs)
    {
        StartupRecovery::Services services;
        services.wgQuickLimitMs = wgQuickLimitMs;
        // OpenVPN recovery must never repair DNS, so any call fails the test.
        services.repairDNS = [](const char*, const char*) { ADD_FAILURE() << "no DNS repair for OpenVPN"; };
        return StartupRecovery(services).endOpenVPNProcesses();
    }

    std::string m_folder;
    TempDir m_output;
    int m_started = 0;
};

TEST_F(OpenVPNRecoveryTest, TheOpenVPNOnAManagementSocketIsEndedAndItsSocketGoes)
{
    std::unique_ptr<e2e::Program> udp = leaveOpenVPN(socketPath(0));
    std::unique_ptr<e2e::Program> tcp = leaveOpenVPN(socketPath(1));
    // Two processes on two sockets, each ended, give the count of 2.
    EXPECT_EQ(2, recover());
    // Ended by SIGTERM, which openvpn answers by taking its tunnel down.
    for (e2e::Program* process : {udp.get(), tcp.get()}) {
        // Waits up to 10000 ms. A status of -1 means the process is still running.
        int status = process->wait(10000);
        ASSERT_NE(-1, status) << "still running";
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
    }
    EXPECT_FALSE(exists(socketPath(0)));
    EXPECT_FALSE(exists(socketPath(1)));
}

TEST_F(OpenVPNRecoveryTest, ASocketNobodyServesIsRemoved)
{
    // The socket is bound and then closed, so the file exists but no process holds it.
    int fd = unixSocketAt(socketPath(0));
    ASSERT_GE(fd, 0);
    close(fd);
    // Removing an unserved socket does not count as ending a process, so recover returns 0.
    EXPECT_EQ(0, recover());
    EXPECT_FALSE(exists(socketPath(0)));
}

// Only root's program serving the socket that its own command line names is
// the daemon's openvpn; anything else keeps running.
TEST_F(OpenVPNRecoveryTest, AProcessThatIsNotPlainlyTheDaemonsOpenVPNIsLeftAlone)
{
    TempDir elsewhere;
    struct Case {
        const char* name;
        std::function<std::unique_ptr<e2e::Program>()> leave;
        std::function<void()> undo;
    };
    std::vector<Case> cases = {
        {"its command line names another socket",
         [&] {
             std::unique_ptr<e2e::Program> process = leaveOpenVPN(m_folder + "/elsewhere");
             // After the rename, the socket at management-0 is served by a process whose command
             // line names "elsewhere", so the socket and the command line disagree.
             EXPECT_EQ(0, rename((m_folder + "/elsewhere").c_str(), socketPath(0).c_str()));
             return process;
         },
         [] {}},
        {"a program others may change",
         [&] {
             std::string copy = elsewhere.file("openvpn");
             EXPECT_EQ(0, e2e::runShell("cp " + e2e::shellQuoted(fakeOpenVPN()) + " " + e2e::shellQuoted(copy)));
             // A copy of the program that anyone may write fails the check on the binary, even
             // though it is otherwise identical.
             EXPECT_EQ(0, chmod(copy.c_str(), 0777));
             return leaveOpenVPN(socketPath(0), copy);
         },
         [] {}},
        {"a management folder others may enter",
         [&] {
             std::unique_ptr<e2e::Program> process = leaveOpenVPN(socketPath(0));
             // Widening the folder after the process is already listening shows that the folder is
             // checked at recovery time.
             EXPECT_EQ(0, chmod(m_folder.c_str(), 0777));
             return process;
         },
         [&] { chmod(m_folder.c_str(), 0700); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<e2e::Program> process = c.leave();
        EXPECT_EQ(0, recover());
        // The process must still be alive, and wait(0) returning -1 confirms it has not exited.
        EXPECT_TRUE(e2e::alive(process->pid()));
        EXPECT_EQ(-1, process->wait(0));
        c.undo();
        process.reset();
        // Removes the socket file so the next case can bind or rename to the same path.
        unlink(socketPath(0).c_str());
    }
}

// ---------------------------------------------------------------- filters

class FilterRecoveryTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_support = FileSystem::GetSystemConfigPath().m_text;
        ASSERT_EQ(0, e2e::runShell("mkdir -p " + e2e::shellQuoted(m_support)));
        // The support folder's mode is reset, because the spoiled cases widen it.
        ASSERT_EQ(0, chmod(m_support.c_str(), 0755));
    }
    void TearDown() override
    {
        chmod(m_support.c_str(), 0755);
        chown(m_support.c_str(), 0, 0);
        // rm -rf is used because one case turns the record into a folder, which unlink cannot
        // remove.
        e2e::runShell("rm -rf " + e2e::shellQuoted(recordPath()));
    }

    std::string recordPath() const { return m_support + "/" + FilterRecord::kFileName; }

    // The masks handed to the filters' revert; those in m_stuck stay applied.
    int recover()
    {
        StartupRecovery::Services services;
        services.revertFilters = [this](int mask) {
            m_reverted.push_back(mask);
            // The mask returned is the set of filters actually reverted. For example, with m_stuck
            // 8 a revert of 10 returns 2.
            return mask & ~m_stuck;
        };
        return StartupRecovery(services).revertRecordedFilters();
    }

    std::string m_support;
    std::vector<int> m_reverted;
    int m_stuck = 0;
};

TEST_F(FilterRecoveryTest, ExactlyTheRecordedFiltersAreRevertedAndTheRecordCleared)
{
    struct Case {
        const char* record; // null: none
        int stuck;
        std::vector<int> reverted;
        const char* left; // null: no record left
    };
    // Worked example for the stuck case: record "10\n" with 8 stuck calls revert(10), which
    // returns 2. The record is then rewritten as "8\n". A record of "0" or empty text calls revert
    // not at all, and "15" parses without a newline.
    const std::vector<Case> cases = {
        {nullptr, 0, {}, nullptr},
        {"", 0, {}, nullptr},
        {"0\n", 0, {}, nullptr},
        {"1\n", 0, {1}, nullptr},
        {"10\n", 0, {10}, nullptr},
        {"15", 0, {15}, nullptr},
        // What does not revert is named for the next start.
        {"10\n", 8, {10}, "8\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.record ? "\"" + std::string(c.record) + "\"" : "no record");
        unlink(recordPath().c_str());
        if (c.record) {
            ASSERT_TRUE(writeWholeFile(recordPath(), c.record, 0600));
        }
        m_reverted.clear();
        m_stuck = c.stuck;
        // The expected result is the first recorded mask minus the stuck bits: 10 & ~8 = 2, and 0
        // when revert should not be called.
        int wanted = c.reverted.empty() ? 0 : c.reverted[0] & ~c.stuck;
        EXPECT_EQ(wanted, recover());
        EXPECT_EQ(c.reverted, m_reverted);
        if (c.left) {
            EXPECT_EQ(c.left, readWholeFile(recordPath()));
        } else {
            EXPECT_FALSE(exists(recordPath()));
        }
    }
}

// Root reverts what the record names: only a record that nobody but root
// could have written is believed. It is left where it is.
TEST_F(FilterRecoveryTest, ARecordSomeoneElseCouldHaveWrittenIsIgnored)
{
    TempDir elsewhere;
    struct Case {
        const char* name;
        std::function<void()> spoil;
    };
    // Ownership, write access, link, folder and content problems are each tested alone on an
    // otherwise valid "10\n" record.
    const std::vector<Case> cases = {
        {"a record of another user", [&] { chown(recordPath().c_str(), 65534, 65534); }},
        {"a record others may write", [&] { chmod(recordPath().c_str(), 0666); }},
        {"a support folder others may write", [&] { chmod(m_support.c_str(), 0777); }},
        {"a support folder of another user", [&] { chown(m_support.c_str(), 65534, 65534); }},
        {"a link to a record of root's",
         [&] {
             writeWholeFile(elsewhere.file("record"), "10\n", 0600);
             unlink(recordPath().c_str());
             symlink(elsewhere.file("record").c_str(), recordPath().c_str());
         }},
        {"a folder in its place",
         [&] {
             unlink(recordPath().c_str());
             mkdir(recordPath().c_str(), 0700);
         }},
        {"not a mask", [&] { writeWholeFile(recordPath(), "pfctl -d\n", 0600); }},
        {"ids beyond the four filters", [&] { writeWholeFile(recordPath(), "31\n", 0600); }},
        {"a negative mask", [&] { writeWholeFile(recordPath(), "-1\n", 0600); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // rm -rf clears a record that the previous case may have turned into a folder.
        e2e::runShell("rm -rf " + e2e::shellQuoted(recordPath()));
        ASSERT_TRUE(writeWholeFile(recordPath(), "10\n", 0600));
        c.spoil();
        m_reverted.clear();
        EXPECT_EQ(0, recover());
        EXPECT_TRUE(m_reverted.empty());
        // The record stays in place in every case, even as a link or a folder, so recovery neither
        // deletes nor rewrites what it refused to trust.
        EXPECT_TRUE(exists(recordPath()));
        chmod(m_support.c_str(), 0755);
        // Restores the support folder's mode and owner, so the next case's only fault is its own.
        chown(m_support.c_str(), 0, 0);
    }
}

} // namespace
