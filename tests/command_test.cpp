/*
 * Tests the task-list runner and destructor of TaskBasedCommand and the status and event parts of
 * Command. JournalTask appends its name to a shared journal when executed and "~name" when
 * destroyed, so the order of runs and deletions can be compared as a vector. PlainCommand is a
 * minimal concrete command built on one FakeContext shared across the tests; its execute only
 * calls start(). The tests cover stopping at the first failing task, rerunning the same list, the
 * order in which the task groups are deleted, status storage, and the status events sent to a
 * subscribed recorder.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "command/command.h"
#include "protocol/vpnconnector.h"
#include "task/task.h"
#include "tests/fakecontext.h"
#include "tests/recorders.h"

namespace {

// Writes its name into a shared journal when run and when deleted.
class JournalTask : public CommandTask {
public:
    // The journal is borrowed and must outlive the task, since the destructor still writes to it.
    JournalTask(std::vector<std::string>* journal, const std::string& name, bool result)
        : m_journal(journal), m_name(name), m_result(result)
    {
    }
    ~JournalTask() override { m_journal->push_back("~" + m_name); }
    bool execute() override
    {
        m_journal->push_back(m_name);
        return m_result;
    }

    std::vector<std::string>* m_journal;
    std::string m_name;
    bool m_result;
};

FakeContext& plainContext()
{
    // A function-local static, made on first use and shared by every PlainCommand.
    static FakeContext context;
    return context;
}

class PlainCommand : public TaskBasedCommand {
public:
    PlainCommand() : TaskBasedCommand(plainContext()) {}
    void execute() override { start(); }
};

TEST(TaskBasedCommand, RunsTheListUntilTheFirstFailure)
{
    struct Case {
        const char* name;
        std::vector<bool> results;
        bool expected;
        std::vector<std::string> ran;
    };
    const std::vector<Case> cases = {
        {"empty list", {}, true, {}},
        {"all succeed", {true, true}, true, {"t0", "t1"}},
        {"second fails, third not run", {true, false, true}, false, {"t0", "t1"}},
        {"first fails", {false, true}, false, {"t0"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> journal;
        {
            TaskBasedCommand::TaskList tasks;
            for (size_t i = 0; i < c.results.size(); ++i)
                tasks.emplace_back(new JournalTask(&journal, "t" + std::to_string(i), c.results[i]));
            EXPECT_EQ(TaskBasedCommand::execute(tasks), c.expected);
            EXPECT_EQ(journal, c.ran);
            // The tasks stay in the list: it can be run again.
            EXPECT_EQ(tasks.size(), c.results.size());
            // Cleared between the two runs so that the second run's journal is compared on its
            // own.
            journal.clear();
            EXPECT_EQ(TaskBasedCommand::execute(tasks), c.expected);
            EXPECT_EQ(journal, c.ran);
            journal.clear();
        }
    }
}

TEST(TaskBasedCommand, DeletesPostThenConnectionThenPreTasks)
{
    std::vector<std::string> journal;
    {
        PlainCommand command;
        command.m_preCommandTasks.emplace_back(new JournalTask(&journal, "pre", true));
        command.m_connectionTask.reset(new JournalTask(&journal, "connection", true));
        command.m_postCommandTasks.emplace_back(new JournalTask(&journal, "post", true));
    }
    // Post tasks are deleted first, then the connection task, then the pre tasks, the reverse of
    // their declaration in this test.
    EXPECT_EQ(journal, (std::vector<std::string>{"~post", "~connection", "~pre"}));
}

TEST(Command, StartsNotStartedAndStoresItsStatus)
{
    PlainCommand command;
    EXPECT_EQ(command.status(), Command::NOT_STARTED);
    command.setStatus(Command::RUNNING);
    EXPECT_EQ(command.status(), Command::RUNNING);
    command.setStatus(Command::FINISHED);
    EXPECT_EQ(command.status(), Command::FINISHED);
}

TEST(Command, NotifyVPNStatusSendsAStatusEventWithoutTexts)
{
    PlainCommand command;
    EventRecorder recorder;
    command.subscribe(&recorder);
    command.notifyVPNStatus(CoreEnumTypes::CONN_FAILED);
    command.notifyVPNStatus(CoreEnumTypes::DISCONNECTING);
    // Unsubscribed before the recorder is read, so only the two events sent above are counted.
    command.unsubscribe(&recorder);
    std::vector<RecordedEvent> events = recorder.events();
    ASSERT_EQ(events.size(), 2u);
    for (const RecordedEvent& event : events) {
        EXPECT_EQ(event.kind, ConnectorEvent::EVENT_STATUS);
        // Both text values are null: a status event carries only the status.
        EXPECT_TRUE(event.value1Null);
        EXPECT_TRUE(event.value2Null);
    }
    EXPECT_EQ(events[0].status, CoreEnumTypes::CONN_FAILED);
    EXPECT_EQ(events[1].status, CoreEnumTypes::DISCONNECTING);
}

} // namespace
