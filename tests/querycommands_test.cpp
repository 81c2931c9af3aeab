/*
 * Tests the query commands (VPN state, firewall and IPv6 filter state, firewall check, WireGuard
 * folder cleaning) through one helper that runs a command against a fake connection context and
 * collects its report. Each test first sets the state a command reads, such as the fake
 * connectors' record, the filters the FilterManager singleton has applied, or a folder under the
 * sandbox's support folder. It then compares the report fields and, where the command acts, the
 * state left behind. The filter tests also read the sandbox journal, which lists the outside
 * commands that were run.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "command/command.h"
#include "core/commandparameters.h"
#include "core/connectioninfo.h"
#include "core/vpncore.h"
#include "filter/filtermanager.h"
#include "platform/platformenv.h"
#include "protocol/vpnconnector.h"
#include "tests/commandfixture.h"
#include "tests/recorders.h"
#include "tests/testsupport.h"
#include "util/dnsmanager.h"
#include "util/process.h"
#include "command/checkfirewallstatecommand.h"
#include "command/cleanwgconfigfoldercommand.h"
#include "command/getfirewallstatecommand.h"
#include "command/getipv6statecommand.h"
#include "command/getvpnstatecommand.h"
#include "core/reports.h"
#include "util/filesystem.h"

#include <ftw.h>

namespace {
using S = CoreEnumTypes;

// Runs a query command to its end and returns the one report it gave.
template <typename CommandType, typename Report>
Report runQuery(ConnectionContext& context)
{
    // The recorder is subscribed before execute, so a report raised at once, before waitFinished
    // returns, is still kept.
    ReportRecorder<Report> recorder;
    CommandType command(context);
    command.subscribe(&recorder);
    command.execute();
    // EXPECT rather than ASSERT: a timeout or a wrong report count is marked as a failure, and the
    // test goes on with what was recorded.
    EXPECT_TRUE(waitFinished(command));
    std::vector<Report> reports = recorder.reports();
    EXPECT_EQ(reports.size(), 1u);
    // With no report a default-built Report is returned, so the caller's field checks fail instead
    // of reading past the vector.
    return reports.empty() ? Report() : reports[0];
}

TEST(GetVPNStateCommand, ReportsTheRecord)
{
    // params false stores the status with no parameters at all, so the report shows what a record
    // without a connection attempt gives.
    struct Case {
        const char* name;
        CoreEnumTypes::ConnectionStatus status;
        bool params;
        CoreEnumTypes::VPNProto proto;
        std::string server;
        std::string expectedServer;
        CoreEnumTypes::VPNProto expectedProto;
    };
    // The report's serverIP holds at most 127 characters: from this 200-character name only the
    // first 127 'x' are expected back.
    const std::string longName(200, 'x');
    const std::vector<Case> cases = {
        {"no connection ever made", S::NOT_CONNECTED, false, S::NONE, "", "", S::NONE},
        {"connected", S::CONNECTED, true, S::WIREGUARD, "wg.example", "wg.example", S::WIREGUARD},
        {"failed, parameters kept", S::AUTH_FAILED, true, S::OPENVPN_TCP, "tcp.example", "tcp.example",
         S::OPENVPN_TCP},
        {"long server name", S::CONNECTING, true, S::IKEV2, longName, longName.substr(0, 127), S::IKEV2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeConnectors fakes;
        CommandParameters params = makeParams(c.proto, c.server.c_str());
        // The record keeps a pointer to params, which lives until the end of this iteration, past
        // the query.
        fakes.setRecord(c.status, c.params ? &params : nullptr);
        VPNStateReport report = runQuery<GetVPNStateCommand, VPNStateReport>(fakes.context());
        EXPECT_EQ(report.type, S::GET_VPN_STATE);
        EXPECT_EQ(report.status, c.status);
        EXPECT_EQ(std::string(report.serverIP), c.expectedServer);
        EXPECT_EQ(report.protocol, c.expectedProto);
    }
}

// A protocol set without a server name is not reported: serverIP stays empty and the protocol
// becomes NONE, not OPENVPN_UDP.
TEST(GetVPNStateCommand, ParametersWithoutAServerNameReportNone)
{
    FakeConnectors fakes;
    CommandParameters params;
    params.setVpnProto(S::OPENVPN_UDP);
    fakes.setRecord(S::CONNECTED, &params);
    VPNStateReport report = runQuery<GetVPNStateCommand, VPNStateReport>(fakes.context());
    EXPECT_STREQ(report.serverIP, "");
    EXPECT_EQ(report.protocol, S::NONE);
}

TEST(GetVPNStateCommand, FreshRecordGivesTheDisconnectedNotification)
{
    // In DISPATCHER mode the report goes through the core's dispatcher, which turns it into the
    // JSON text that core subscribers get.
    FakeConnectors fakes(FakeConnectors::DISPATCHER);
    VPNCore* core = VPNCore::instance();
    TextRecorder texts;
    core->subscribe(&texts);
    {
        GetVPNStateCommand command(fakes.context());
        routeToRecord(command);
        command.execute();
        EXPECT_TRUE(waitFinished(command));
        stopRoutingToRecord(command);
    }
    core->unsubscribe(&texts);
    EXPECT_EQ(texts.texts(), (std::vector<std::string>{
                                 "{\"notificationType\":\"GET_VPN_STATE\",\"protocol\":\"none\",\"serverIP\":\"\","
                                 "\"state\":\"DISCONNECTED\"}"}));
}

TEST(FilterStateCommands, ReportTheKillSwitchesAndTheIPv6Filter)
{
    struct Case {
        const char* name;
        int applied;
        std::uint32_t firewall;
        std::uint32_t ipv6;
    };
    // Both kill switches show up as one firewall ENABLED; only FILTER_IPV6 turns on the IPv6
    // state, and FILTER_DNS alone shows in neither.
    const std::uint32_t on = S::FirewallStatus::ENABLED;
    const std::uint32_t off = S::FirewallStatus::DISABLED;
    const std::vector<Case> cases = {
        {"nothing applied", 0, off, off},
        {"weak kill switch only", FilterManager::FILTER_WEAK_KILLSWITCH, on, off},
        {"full kill switch and IPv6", FilterManager::FILTER_FULL_KILLSWITCH | FilterManager::FILTER_IPV6, on, on},
        {"DNS filter only", FilterManager::FILTER_DNS, off, off},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeConnectors fakes;
        std::unique_ptr<CommandParameters> params(
            new CommandParameters(makeParams(S::OPENVPN_UDP, "ovpn.example", true, true)));
        // apply returns the mask it managed to apply. Asserting it equals the request makes sure
        // the state the queries see is the one the case names.
        ASSERT_EQ(FilterManager::instance()->apply(params, c.applied), c.applied);

        FilterStateReport firewall = runQuery<GetFirewallStateCommand, FilterStateReport>(fakes.context());
        EXPECT_EQ(firewall.type, S::FIREWALL_STATE);
        EXPECT_EQ(firewall.state, c.firewall);
        FilterStateReport ipv6 = runQuery<GetIPv6StateCommand, FilterStateReport>(fakes.context());
        EXPECT_EQ(ipv6.type, S::IPV6_STATE);
        EXPECT_EQ(ipv6.state, c.ipv6);
        // Asking changes nothing.
        for (int id : {1, 2, 4, 8})
            EXPECT_EQ(FilterManager::instance()->isFilterApplied(id), (c.applied & id) != 0) << id;
    }
}

// The check reports DISABLED after it has removed every applied filter, even though FILTER_ALL was
// in place just before.
TEST(CheckFirewallStateCommand, RevertsEveryFilterFirst)
{
    FakeConnectors fakes;
    std::unique_ptr<CommandParameters> params(
        new CommandParameters(makeParams(S::OPENVPN_UDP, "ovpn.example", true, true)));
    ASSERT_EQ(FilterManager::instance()->apply(params, FilterManager::FILTER_ALL), FilterManager::FILTER_ALL);
    // The journal is emptied after the filters are applied, so the two lines checked below must
    // come from the check command itself.
    g_sandbox.clearJournal();
    FilterStateReport report = runQuery<CheckFirewallStateCommand, FilterStateReport>(fakes.context());
    EXPECT_EQ(report.type, S::FIREWALL_STATE);
    EXPECT_EQ(report.state, std::uint32_t(S::FirewallStatus::DISABLED));
    for (int id : {1, 2, 4, 8})
        EXPECT_FALSE(FilterManager::instance()->isFilterApplied(id)) << id;
    EXPECT_TRUE(contains(g_sandbox.journal(), "pfctl -d"));
    EXPECT_TRUE(contains(g_sandbox.journal(), "networksetup -setv6automatic Wi-Fi"));
}

// nftw callback: remove() deletes a file, a link or an already emptied folder. Its result goes
// back to nftw, so a failure stops the walk.
int removeEntry(const char* path, const struct stat*, int, struct FTW*)
{
    return remove(path);
}

void removeTree(const std::string& path)
{
    // FTW_DEPTH visits a folder's entries before the folder, so each folder is empty when it is
    // removed. FTW_PHYS removes a link itself, not the files it points at. A missing path makes
    // nftw fail, and that result is ignored.
    nftw(path.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS);
}

bool exists(const std::string& path)
{
    // stat follows links, so a link to an existing folder counts as existing.
    struct stat info;
    return stat(path.c_str(), &info) == 0;
}

TEST(CleanWGConfigFolderCommand, CleansOnlyWhileDisconnected)
{
    // MISSING means no folder; LINKED makes the folder a link to a sibling ".elsewhere" folder;
    // WRITABLE gives it mode 0777.
    enum Content { MISSING, FILES, EMPTY_SUBFOLDER, FULL_SUBFOLDER, LINKED, WRITABLE };
    struct Case {
        const char* name;
        CoreEnumTypes::ConnectionStatus status;
        Content content;
        bool expected;
        bool filesRemoved;
    };
    const std::vector<Case> cases = {
        {"disconnected, files", S::DISCONNECTED, FILES, true, true},
        {"never connected, files", S::NOT_CONNECTED, FILES, true, true},
        {"disconnected, no folder", S::NOT_CONNECTED, MISSING, true, true},
        {"disconnected, empty subfolder", S::DISCONNECTED, EMPTY_SUBFOLDER, true, true},
        // The subfolder cannot go without recursion: the files still do.
        {"disconnected, subfolder with a file", S::DISCONNECTED, FULL_SUBFOLDER, false, true},
        {"connected", S::CONNECTED, FILES, false, false},
        {"connecting", S::CONNECTING, FILES, false, false},
        // Only the two plain disconnected states allow the cleaning.
        {"failed", S::CONN_FAILED, FILES, false, false},
        // Root never deletes through a link or in a folder others can change.
        {"the folder a link", S::DISCONNECTED, LINKED, false, false},
        {"the folder writable by others", S::DISCONNECTED, WRITABLE, false, false},
    };
    // Each case starts by removing the folder and the link target, so no case sees what an earlier
    // case left.
    const std::string folder = g_sandbox.supportFolder() + "/wireguard";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeConnectors fakes;
        removeTree(folder);
        removeTree(folder + ".elsewhere");
        if (c.content == LINKED) {
            ASSERT_EQ(mkdir((folder + ".elsewhere").c_str(), 0755), 0);
            ASSERT_EQ(symlink((folder + ".elsewhere").c_str(), folder.c_str()), 0);
        } else if (c.content != MISSING) {
            ASSERT_EQ(mkdir(folder.c_str(), c.content == WRITABLE ? 0777 : 0755), 0);
            // chmod sets the mode again because mkdir's mode is reduced by the umask, which would
            // take away the others' write bit that WRITABLE needs.
            ASSERT_EQ(chmod(folder.c_str(), c.content == WRITABLE ? 0777 : 0755), 0);
        }
        if (c.content != MISSING) {
            writeWholeFile(folder + "/wg0.conf", "[Interface]\n");
            writeWholeFile(folder + "/private", "key\n");
        }
        if (c.content == EMPTY_SUBFOLDER || c.content == FULL_SUBFOLDER) {
            ASSERT_EQ(mkdir((folder + "/sub").c_str(), 0755), 0);
        }
        if (c.content == FULL_SUBFOLDER)
            writeWholeFile(folder + "/sub/keep", "x");
        CommandParameters params = makeParams(S::WIREGUARD, "wg.example");
        fakes.setRecord(c.status, &params);

        CleanWGReport report = runQuery<CleanWGConfigFolderCommand, CleanWGReport>(fakes.context());
        EXPECT_EQ(report.type, S::CLEAN_WG_FOLDER_STATUS);
        EXPECT_EQ(report.result, c.expected);
        if (c.content != MISSING) {
            // filesRemoved checks both files together: true only when wg0.conf and private are
            // gone.
            EXPECT_EQ(!exists(folder + "/wg0.conf") && !exists(folder + "/private"), c.filesRemoved);
            // Cleaning removes the folder's contents only: the folder itself, or the link in the
            // LINKED case, is always still there.
            EXPECT_TRUE(exists(folder));
        }
        if (c.content == EMPTY_SUBFOLDER) {
            // An empty subfolder is removed, while one holding a file keeps its file, so the
            // report for that case is false.
            EXPECT_FALSE(exists(folder + "/sub"));
        }
        if (c.content == FULL_SUBFOLDER) {
            EXPECT_TRUE(exists(folder + "/sub/keep"));
        }
    }
    // The last case's folder and link target are removed so the sandbox folder is left as it was
    // found.
    removeTree(folder);
    removeTree(folder + ".elsewhere");
}

} // namespace
