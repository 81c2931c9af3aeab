// The filter manager: order, masks, the kill-switch settings it hands on and
// its lock; with recording filters and with the real ones over the stand-ins.
#include "core/commandparameters.h"
#include "core/startuprecovery.h"
#include "filter/dnsfilter.h"
#include "filter/filter.h"
#include "filter/filtermanager.h"
#include "filter/filterrecord.h"
#include "filter/ipv6filter.h"
#include "filter/killswitchfilter.h"
#include "log/log.h"
#include "platform/platformenv.h"
#include "tests/logsupport.h"
#include "tests/testsupport.h"
#include "util/filesystem.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <sstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

// Tests the filter manager, which owns filters keyed by one-bit ids and, for a mask, applies or
// reverts the chosen ones from the highest id down, returning the bits that succeeded. Recording
// filters write each call into a shared Record, so tests can compare exact call sequences, the
// adapter name passed on, and whether calls from several threads ever overlapped. A fixture with a
// record path checks the file that names the applied filters: its text after each step, its owner
// and mode, and its refusal in an unsafe folder. A second fixture runs the real filters against
// tool journals under a temporary root, ending with startup recovery reverting only the recorded
// filters.
const bool g_sandbox = installSandboxRoot();

// Done at namespace scope so the call happens while the file's globals are initialised, before any
// test body runs.
const bool g_toolsFirst = putStandInToolsFirstOnPath();

// What the recording filters saw, in order.
struct Record {
    // Guards only the calls list; inside and overlapped are atomics because enter and leave touch
    // them without taking this lock.
    std::mutex mutex;
    std::vector<std::string> calls;
    // Number of filter calls currently between enter and leave; more than one at a time means the
    // manager let calls overlap.
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};

    void add(const std::string& call)
    {
        std::lock_guard<std::mutex> lock(mutex);
        calls.push_back(call);
    }
    // Swaps the list out under the lock and leaves it empty, so each check sees only the calls
    // made since the previous take.
    std::vector<std::string> take()
    {
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<std::string> out;
        out.swap(calls);
        return out;
    }
};

class RecordingFilter : public Filter {
public:
    // m_applied is inherited from Filter; apply and revert keep it so that isApplied reports what
    // the last call left.
    RecordingFilter(int id, Record* record, bool succeeds) : m_id(id), m_record(record), m_succeeds(succeeds) {}
    bool apply(const char* adapterName) override
    {
        enter();
        // A null adapter name is logged as "(null)", so the tests can tell it apart from the empty
        // name the manager passes without parameters.
        m_record->add("apply " + std::to_string(m_id) + " '" + (adapterName ? adapterName : "(null)") + "'");
        // A filter built to fail stays unapplied, which is how the tests make a bit drop out of
        // the manager's result.
        m_applied = m_succeeds;
        leave();
        return m_succeeds;
    }
    // Always succeeds and logs even when nothing was applied, so revert results show which filters
    // were asked, not which were on.
    bool revert() override
    {
        enter();
        m_record->add("revert " + std::to_string(m_id));
        m_applied = false;
        leave();
        return true;
    }
    // Wrapped in enter and leave like the other calls, so queries also count in the overlap check.
    bool isApplied() override
    {
        enter();
        bool applied = m_applied;
        leave();
        return applied;
    }

private:
    // Two calls inside filters at once would mean the manager let them overlap.
    void enter()
    {
        // fetch_add returns the count before this call; any non-zero value means another filter
        // call is already inside.
        if (m_record->inside.fetch_add(1) != 0)
            m_record->overlapped = true;
        // The pause widens the window in which a second, unserialised call would be caught inside.
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    void leave() { m_record->inside.fetch_sub(1); }

    int m_id;
    Record* m_record;
    bool m_succeeds;
};

// failing is a bitmask of ids that fail: with failing = 2 | 1, filters 1 and 2 return false from
// apply while 4 and 8 succeed.
std::map<int, std::unique_ptr<Filter>> recordingFilters(Record* record, int failing = 0)
{
    std::map<int, std::unique_ptr<Filter>> filters;
    for (int id : {1, 2, 4, 8})
        filters[id].reset(new RecordingFilter(id, record, !(failing & id)));
    return filters;
}

std::map<int, std::unique_ptr<Filter>> realFilters()
{
    std::map<int, std::unique_ptr<Filter>> filters;
    filters[FilterManager::FILTER_WEAK_KILLSWITCH].reset(new WeakKillSwitch());
    filters[FilterManager::FILTER_FULL_KILLSWITCH].reset(new FullKillSwitch());
    filters[FilterManager::FILTER_DNS].reset(new DNSFilter());
    filters[FilterManager::FILTER_IPV6].reset(new IPv6Filter());
    return filters;
}

// Ids are single bits so that masks can combine them and results can report each filter
// separately.
TEST(FilterManagerIds, AreOneBitEach)
{
    EXPECT_EQ(FilterManager::FILTER_WEAK_KILLSWITCH, 1);
    EXPECT_EQ(FilterManager::FILTER_FULL_KILLSWITCH, 2);
    EXPECT_EQ(FilterManager::FILTER_DNS, 4);
    EXPECT_EQ(FilterManager::FILTER_IPV6, 8);
}

TEST(FilterManagerOrder, ApplyAndRevertWalkIPv6DNSFullWeak)
{
    struct Case {
        int mask;
        int failing;
        int result;
        std::vector<std::string> calls;
    };
    // Each case gives mask, failing ids, expected result and calls. For {15, 2 | 1, 12} all four
    // filters are called in order 8, 4, 2, 1, but only 8 and 4 succeed, so the result is 8 + 4 =
    // 12; bits 16 and up have no filter and are ignored.
    const std::vector<Case> cases = {
        {0, 0, 0, {}},
        {16, 0, 0, {}},
        {16 | 32 | 64, 0, 0, {}},
        {15, 0, 15, {"apply 8 ''", "apply 4 ''", "apply 2 ''", "apply 1 ''"}},
        {1 | 8 | 16, 0, 9, {"apply 8 ''", "apply 1 ''"}},
        // A failing filter does not stop the others.
        {15, 8, 7, {"apply 8 ''", "apply 4 ''", "apply 2 ''", "apply 1 ''"}},
        {15, 2 | 1, 12, {"apply 8 ''", "apply 4 ''", "apply 2 ''", "apply 1 ''"}},
        {6, 15, 0, {"apply 4 ''", "apply 2 ''"}},
    };
    for (const Case& c : cases) {
        Record record;
        FilterManager manager(recordingFilters(&record, c.failing));
        // No parameters: every filter then receives an empty adapter name, as the expected calls
        // show.
        std::unique_ptr<CommandParameters> none;
        EXPECT_EQ(manager.apply(none, c.mask), c.result) << c.mask << "/" << c.failing;
        EXPECT_EQ(record.take(), c.calls) << c.mask << "/" << c.failing;
        // The manager's per-id answer must match exactly the bits it returned from apply.
        for (int id : {1, 2, 4, 8})
            EXPECT_EQ(manager.isFilterApplied(id), (c.result & id) != 0) << c.mask << " id " << id;
    }

    Record record;
    FilterManager manager(recordingFilters(&record));
    // Every revert runs, applied or not.
    EXPECT_EQ(manager.revertAll(), 15);
    EXPECT_EQ(record.take(), (std::vector<std::string>{"revert 8", "revert 4", "revert 2", "revert 1"}));
    // Bit 128 has no filter, so only 4 and 2 are reverted, highest first, and the result is 6.
    EXPECT_EQ(manager.revert(2 | 4 | 128), 6);
    EXPECT_EQ(record.take(), (std::vector<std::string>{"revert 4", "revert 2"}));
    // An empty mask calls no filter at all.
    EXPECT_EQ(manager.revert(0), 0);
    EXPECT_TRUE(record.take().empty());
}

// Only filter 4 exists: mask 15 applies and reverts just that one, and asking about 8 gives false
// rather than failing.
TEST(FilterManagerOrder, MissingFiltersAreSkipped)
{
    Record record;
    std::map<int, std::unique_ptr<Filter>> filters;
    filters[4].reset(new RecordingFilter(4, &record, true));
    FilterManager manager(std::move(filters));
    std::unique_ptr<CommandParameters> none;
    EXPECT_EQ(manager.apply(none, 15), 4);
    EXPECT_EQ(manager.revert(15), 4);
    EXPECT_FALSE(manager.isFilterApplied(8));
}

TEST(FilterManagerOrder, AdapterNameComesFromTheParameters)
{
    Record record;
    FilterManager manager(recordingFilters(&record));
    std::unique_ptr<CommandParameters> params(new CommandParameters);
    // Protocol value 3 makes the manager pass the adapter name in the expectation below to each
    // filter.
    params->setVpnProto(CoreEnumTypes::VPNProto(3));
    params->setServerIP("192.0.2.7");
    EXPECT_EQ(manager.apply(params, 4 | 8), 12);
    EXPECT_EQ(record.take(), (std::vector<std::string>{"apply 8 'Velmora IKEv2 Connection'",
                                                       "apply 4 'Velmora IKEv2 Connection'"}));
    // No adapter for protocol none: "".
    params.reset(new CommandParameters);
    // Fresh parameters carry no protocol, so the adapter name falls back to empty even though
    // parameters are present.
    EXPECT_EQ(manager.apply(params, 4), 4);
    EXPECT_EQ(record.take(), std::vector<std::string>{"apply 4 ''"});
}

// Only filter 1 was applied, yet the destructor reverts all four in descending order; the take
// before the scope ends clears the apply call.
TEST(FilterManagerOrder, DestructorRevertsEveryFilter)
{
    Record record;
    {
        FilterManager manager(recordingFilters(&record));
        std::unique_ptr<CommandParameters> none;
        manager.apply(none, 1);
        record.take();
    }
    EXPECT_EQ(record.take(), (std::vector<std::string>{"revert 8", "revert 4", "revert 2", "revert 1"}));
}

// 3 has two bits, 0 has none, and 16 and -1 match no filter id; 15 is also refused though every
// filter was applied, because it is a mask, not one id. Only the 3 and -1 log lines are checked.
TEST(FilterManagerOrder, InvalidIdsAreRefusedAndLogged)
{
    startLog();
    Record record;
    FilterManager manager(recordingFilters(&record));
    std::unique_ptr<CommandParameters> none;
    manager.apply(none, 15);
    for (int id : {3, 0, 16, -1, 15})
        EXPECT_FALSE(manager.isFilterApplied(id)) << id;
    std::string log = logText();
    EXPECT_NE(log.find("Invalid filter: 3"), std::string::npos);
    EXPECT_NE(log.find("Invalid filter: -1"), std::string::npos);
}

// Six threads run forty calls each, rotating through apply, revert, revertAll and a query by (t +
// i) % 4; filter 4 fails so results vary between calls.
TEST(FilterManagerLock, CallsFromManyThreadsNeverOverlap)
{
    Record record;
    FilterManager manager(recordingFilters(&record, 4));
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&manager, t] {
            std::unique_ptr<CommandParameters> none;
            for (int i = 0; i < 40; ++i) {
                switch ((t + i) % 4) {
                case 0:
                    manager.apply(none, 15);
                    break;
                case 1:
                    manager.revert(3);
                    break;
                case 2:
                    manager.revertAll();
                    break;
                default:
                    manager.isFilterApplied(1 << (i % 4));
                    break;
                }
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    // False means the manager held its lock across each whole call, not just around single
    // filters.
    EXPECT_FALSE(record.overlapped.load());
    // Whole calls: the four applies of one call stand together.
    std::vector<std::string> calls = record.take();
    // Every apply 8 must be followed three entries later by apply 1, so no other thread's call
    // slipped into the middle of an apply; the ASSERT ends the test if a group is cut short.
    for (size_t i = 0; i < calls.size(); ++i) {
        if (calls[i] == "apply 8 ''") {
            ASSERT_LT(i + 3, calls.size());
            EXPECT_EQ(calls[i + 3], "apply 1 ''");
        }
    }
}

// The record of what is applied, kept for a daemon that starts after this
// one was killed.
class FilterManagerRecord : public ::testing::Test {
protected:
    // The folder is made with mode 0755 so the manager accepts it as a place for the record.
    FilterManagerRecord() { mkdir(folder().c_str(), 0755); }

    std::string folder() const { return m_dir.file("support"); }
    std::string recordPath() const { return folder() + "/" + FilterRecord::kFileName; }
    // The record's text; "-" when there is none.
    std::string recorded() const
    {
        struct stat st;
        // lstat, not stat, so a link standing at the record path still counts as a record.
        return lstat(recordPath().c_str(), &st) == 0 ? readWholeFile(recordPath()) : "-";
    }

    TempDir m_dir;
};

TEST_F(FilterManagerRecord, NamesWhatIsAppliedAndGoesWhenNothingIs)
{
    struct Step {
        const char* op;
        int mask;
        std::string record;
    };
    // The full kill switch (2) fails to apply.
    const std::vector<Step> steps = {
        {"revert", 15, "-"},
        {"apply", 0, "-"},
        {"apply", 16, "-"},
        {"apply", 1, "1\n"},
        {"apply", 4 | 8, "13\n"},
        {"revert", 1, "12\n"},
        {"apply", 2, "12\n"},
        {"revert", 8, "4\n"},
        {"revert", 4, "-"},
        {"apply", 15, "13\n"},
        {"revert", 15, "-"},
        {"apply", 8, "8\n"},
    };
    Record record;
    {
        // Filter 2 fails, which is why the step applying it changes nothing in the record.
        FilterManager manager(recordingFilters(&record, 2), recordPath());
        for (const Step& step : steps) {
            SCOPED_TRACE(std::string(step.op) + " " + std::to_string(step.mask));
            std::unique_ptr<CommandParameters> none;
            if (std::string(step.op) == "apply")
                manager.apply(none, step.mask);
            else
                manager.revert(step.mask);
            EXPECT_EQ(step.record, recorded());
            struct stat st;
            // Whenever a record exists, it must be owned by uid 0 with mode 0600.
            if (lstat(recordPath().c_str(), &st) == 0) {
                EXPECT_EQ(0u, st.st_uid);
                EXPECT_EQ(0600u, st.st_mode & 07777);
            }
        }
    }
    // The manager of a daemon that ends reverts everything.
    EXPECT_EQ("-", recorded());
}

// A filter that notes what the record names while it is applied.
class RecordReadingFilter : public Filter {
public:
    // Reads the record at the moment it is applied, so the test sees what the manager had written
    // before the filter started.
    RecordReadingFilter(std::string path, std::vector<std::string>* seen) : m_path(std::move(path)), m_seen(seen) {}
    bool apply(const char*) override
    {
        m_seen->push_back(readWholeFile(m_path));
        m_applied = true;
        return true;
    }
    bool revert() override
    {
        m_applied = false;
        return true;
    }

private:
    std::string m_path;
    std::vector<std::string>* m_seen;
};

TEST_F(FilterManagerRecord, NamesTheFiltersBeforeTheyStart)
{
    // A daemon killed while it applies them leaves them named.
    std::vector<std::string> seen;
    std::map<int, std::unique_ptr<Filter>> filters;
    for (int id : {1, 2, 4, 8})
        filters[id].reset(new RecordReadingFilter(recordPath(), &seen));
    FilterManager manager(std::move(filters), recordPath());
    std::unique_ptr<CommandParameters> none;
    ASSERT_EQ(1, manager.apply(none, 1));
    ASSERT_EQ(10, manager.apply(none, 2 | 8));
    // apply 2 | 8 runs filter 8 first, and it already sees 11 (1 + 2 + 8): the record names every
    // requested filter before any of them runs, so filter 2 sees 11 as well.
    EXPECT_EQ((std::vector<std::string>{"1\n", "11\n", "11\n"}), seen);
}

TEST_F(FilterManagerRecord, IsNotKeptWhereOthersCouldChangeIt)
{
    struct Case {
        const char* name;
        std::function<void()> spoil;
    };
    // Each case spoils the support folder: open to all writers, owned by uid and gid 65534, or
    // replaced by a link to a folder named real.
    const std::vector<Case> cases = {
        {"a folder others may write", [&] { chmod(folder().c_str(), 0777); }},
        {"a folder of another user", [&] { chown(folder().c_str(), 65534, 65534); }},
        {"a link in the folder's place",
         [&] {
             rmdir(folder().c_str());
             mkdir(m_dir.file("real").c_str(), 0755);
             symlink(m_dir.file("real").c_str(), folder().c_str());
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.spoil();
        Record record;
        FilterManager manager(recordingFilters(&record), recordPath());
        std::unique_ptr<CommandParameters> none;
        // The filters still apply; only the record is refused.
        EXPECT_EQ(9, manager.apply(none, 1 | 8));
        EXPECT_EQ("-", recorded());
        // Nothing was written through the link into the folder it points at.
        EXPECT_EQ(-1, access(m_dir.file("real/applied-filters").c_str(), F_OK));
        EXPECT_EQ(9, manager.revert(9));
        // Undo the spoiling for the next case: unlink removes a link, rmdir removes a folder, and
        // a fresh 0755 folder of the test's own user replaces either.
        unlink(folder().c_str());
        rmdir(folder().c_str());
        mkdir(folder().c_str(), 0755);
    }
}

class FilterManagerReal : public ::testing::Test {
protected:
    // m_dir is declared before m_root, so the temporary folder exists before its path is passed to
    // m_root; the folders below form the tree the real filters and tools work in, with one network
    // service listed.
    FilterManagerReal() : m_root("PELLORIX_ROOT", m_dir.path().c_str())
    {
        mkdir(m_dir.file("etc").c_str(), 0755);
        mkdir(m_dir.file("var").c_str(), 0755);
        mkdir(state().c_str(), 0755);
        mkdir((state() + "/networksetup").c_str(), 0755);
        mkdir((state() + "/pfctl").c_str(), 0755);
        writeWholeFile(state() + "/networksetup/services", "Wi-Fi\n");
    }

    std::string state() const { return m_dir.path() + "/var/macos-tools"; }
    // One line per tool run, the tool's name first.
    std::vector<std::string> journal() const { return splitLines(readWholeFile(state() + "/journal")); }
    // The tools of the journal, runs of one tool folded into one entry.
    std::vector<std::string> toolRuns() const
    {
        std::vector<std::string> runs;
        for (const std::string& line : journal()) {
            std::string tool = line.substr(0, line.find(' '));
            if (runs.empty() || runs.back() != tool)
                runs.push_back(tool);
        }
        return runs;
    }
    std::string rules() const { return readWholeFile(m_dir.file("etc/pf.velmora.conf")); }

    TempDir m_dir;
    ScopedEnv m_root;
};

TEST_F(FilterManagerReal, ApplyAllThenRevertAll)
{
    FilterManager manager(realFilters());
    std::unique_ptr<CommandParameters> params(new CommandParameters);
    params->setServerIP("192.0.2.7");
    params->setLocalNetworkOn(true);
    EXPECT_EQ(manager.apply(params, 15), 15);
    // IPv6 (networksetup) first; then the full and the weak kill switch.
    EXPECT_EQ(toolRuns(), (std::vector<std::string>{"networksetup", "pfctl", "killall", "pfctl", "killall", "pfctl",
                                                    "killall", "pfctl", "killall"}));
    for (int id : {1, 2, 4, 8})
        EXPECT_TRUE(manager.isFilterApplied(id)) << id;
    // The weak kill switch came last: its rules are loaded.
    EXPECT_NE(rules().find("pass out quick inet from any to " + KillSwitchFilter::cloudProxyIPv4() + "\n"),
              std::string::npos);
    EXPECT_NE(rules().find("pass out quick inet from any to $localIPs\n"), std::string::npos);
    // The IPv6 filter leaves the listed service's IPv6 setting file reading Off.
    EXPECT_EQ(readWholeFile(state() + "/networksetup/" + std::string("57692d4669") + ".ipv6"), "Off\n");

    // Removed so that the check after revertAll sees only the tools the revert ran.
    unlink((state() + "/journal").c_str());
    EXPECT_EQ(manager.revertAll(), 15);
    for (int id : {1, 2, 4, 8})
        EXPECT_FALSE(manager.isFilterApplied(id)) << id;
    // Reverting removes the rules file and leaves the packet filter status Disabled.
    EXPECT_EQ(access(m_dir.file("etc/pf.velmora.conf").c_str(), F_OK), -1);
    EXPECT_EQ(readWholeFile(state() + "/pfctl/status"), "Disabled\n");
    EXPECT_EQ(toolRuns(), (std::vector<std::string>{"networksetup", "pfctl", "killall", "pfctl", "killall"}));
}

TEST_F(FilterManagerReal, EmptyParametersKeepTheKillSwitchSettings)
{
    FilterManager manager(realFilters());
    std::unique_ptr<CommandParameters> params(new CommandParameters);
    params->setServerIP("192.0.2.7");
    params->setLocalNetworkOn(true);
    ASSERT_EQ(manager.apply(params, 1), 1);
    std::unique_ptr<CommandParameters> none;
    // Applying the weak kill switch again without parameters must reuse the settings of the
    // earlier call: the server line appears at least twice and the local network rule stays.
    ASSERT_EQ(manager.apply(none, 1), 1);
    std::string text = rules();
    size_t first = text.find("pass out quick inet from any to 192.0.2.7\n");
    ASSERT_NE(first, std::string::npos);
    EXPECT_NE(text.find("pass out quick inet from any to 192.0.2.7\n", first + 1), std::string::npos);
    EXPECT_NE(text.find("$localIPs"), std::string::npos);
}

TEST_F(FilterManagerReal, FailedKillSwitchesLeaveTheirBitsOut)
{
    struct Case {
        const char* serverIP;
        bool pfctlRefuses;
        int result;
    };
    // 3 applies both kill switches. A pfctl refusal, the server IP any, an IP carrying an extra
    // line of rules, or no IP at all must each leave both bits out of the result.
    const std::vector<Case> cases = {
        {"192.0.2.7", false, 3},
        {"192.0.2.7", true, 0},
        {"any", false, 0},
        {"192.0.2.7\npass out all", false, 0},
        {nullptr, false, 0},
    };
    for (const Case& c : cases) {
        // The state folder outlives each case, so the refusal file is created or removed every
        // time rather than left from the last case.
        if (c.pfctlRefuses)
            writeWholeFile(state() + "/pfctl/fail-f", "");
        else
            unlink((state() + "/pfctl/fail-f").c_str());
        FilterManager manager(realFilters());
        std::unique_ptr<CommandParameters> params(new CommandParameters);
        params->setServerIP(c.serverIP);
        EXPECT_EQ(manager.apply(params, 3), c.result) << (c.serverIP ? c.serverIP : "(null)");
        EXPECT_EQ(manager.isFilterApplied(1), (c.result & 1) != 0);
        EXPECT_EQ(manager.isFilterApplied(2), (c.result & 2) != 0);
    }
}

// A daemon killed with filters applied leaves them and their record; the
// next start reverts exactly the recorded ones through their own revert.
TEST_F(FilterManagerReal, TheNextStartRevertsExactlyTheRecordedFilters)
{
    // The record is read from the system config path here, the same place startup recovery looks
    // for it.
    const std::string support = FileSystem::GetSystemConfigPath().m_text;
    ASSERT_EQ(0, system(("mkdir -p '" + support + "'").c_str()));
    const std::string recordPath = support + "/" + FilterRecord::kFileName;
    const std::string wifi = state() + "/networksetup/" + hexKey("Wi-Fi") + ".ipv6";
    struct Case {
        const char* record; // null: none
        std::string pf;
        std::string ipv6;
        bool rulesKept;
    };
    // Each case sets a record and what the next start must leave. With no record or an empty one
    // nothing is reverted; 8 restores IPv6 only; 2 and 3 disable pf and remove the rules; 14 (8 +
    // 4 + 2) does both.
    const std::vector<Case> cases = {
        {nullptr, "Enabled\n", "Off\n", true},
        {"", "Enabled\n", "Off\n", true},
        {"8\n", "Enabled\n", "Automatic\n", true},
        {"2\n", "Disabled\n", "Off\n", false},
        {"3\n", "Disabled\n", "Off\n", false},
        {"14\n", "Disabled\n", "Automatic\n", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.record ? c.record : "(no record)");
        // What the killed run's full kill switch and IPv6 filter left in force.
        ASSERT_TRUE(writeWholeFile(m_dir.file("etc/pf.velmora.conf"), "block all\n"));
        ASSERT_TRUE(writeWholeFile(state() + "/pfctl/status", "Enabled\n"));
        ASSERT_TRUE(writeWholeFile(wifi, "Off\n"));
        // Any record left by the previous case is removed before this case's own record is written
        // with mode 0600.
        unlink(recordPath.c_str());
        if (c.record) {
            ASSERT_TRUE(writeWholeFile(recordPath, c.record, 0600));
        }
        unlink((state() + "/journal").c_str());

        // A fresh manager with nothing applied; recovery reaches the filters only through its
        // revert.
        FilterManager next(realFilters());
        StartupRecovery::Services services;
        // Recovery receives the recorded mask and hands it to the new manager's revert, whose
        // result it gets back.
        services.revertFilters = [&next](int mask) { return next.revert(mask); };
        StartupRecovery(services).revertRecordedFilters();

        EXPECT_EQ(c.pf, readWholeFile(state() + "/pfctl/status"));
        EXPECT_EQ(c.ipv6, readWholeFile(wifi));
        EXPECT_EQ(c.rulesKept, access(m_dir.file("etc/pf.velmora.conf").c_str(), F_OK) == 0);
        // In every case the record is gone once recovery has run.
        EXPECT_EQ(-1, access(recordPath.c_str(), F_OK));
        // Without a record nothing ran at all.
        if (!c.record || !*c.record) {
            // An empty record counts as no record: the journal stays empty, so no tool ran at all.
            EXPECT_EQ("", readWholeFile(state() + "/journal"));
        }
        // Reverting through the new manager leaves none of its filters applied.
        for (int id : {1, 2, 4, 8})
            EXPECT_FALSE(next.isFilterApplied(id)) << id;
    }
}

} // namespace
