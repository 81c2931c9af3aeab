// A connect command made and driven on a fake context alone: the dispatcher
// is never made (its header is not even included here).
#include <gtest/gtest.h>

#include <vector>

#include "command/connectcommand.h"
#include "core/commandparameters.h"
#include "core/connectioninfo.h"
#include "filter/filtermanager.h"
#include "tests/recorders.h"
#include "tests/fakecontext.h"
#include "tests/testsupport.h"

namespace {

using S = CoreEnumTypes;

// One network service keeps every revert of the filters short.
DaemonSandbox& g_sandbox = []() -> DaemonSandbox& {
    DaemonSandbox& sandbox = DaemonSandbox::instance();
    sandbox.setServices("Wi-Fi\n");
    return sandbox;
}();

TEST(ConnectCommandOnAFakeContext, ConnectsAndTearsDownWithNoDispatcher)
{
    FakeContext context;
    FakeConnector connector(context);
    context.setConnector(S::IKEV2, &connector);
    connector.setScript({S::CONNECTING, S::CONNECTED});
    CommandParameters params;
    params.setVpnProto(S::IKEV2);
    params.setServerAddr("ike.example");
    params.setServerIP("10.20.30.40");
    g_sandbox.clearJournal();

    EventRecorder events;
    ConnectCommand command(context, &params);
    ThreadEnd commandEnd(command);
    command.subscribe(&events);
    command.execute();
    ASSERT_TRUE(events.waitForStatus(S::CONNECTED, kCommandWaitMs));
    EXPECT_EQ(command.status(), Command::RUNNING);
    EXPECT_TRUE(context.filterManager().isFilterApplied(FilterManager::FILTER_DNS));
    EXPECT_EQ(connector.observerCount(), 1u);

    connector.report(S::DISCONNECTED);
    ASSERT_TRUE(waitFinished(command));
    EXPECT_EQ(events.statuses(), (std::vector<S::ConnectionStatus>{S::CONNECT_STARTED, S::CONNECTING,
                                                                   S::ADDING_PROTECTION, S::CONNECTED,
                                                                   S::REMOVING_PROTECTION, S::DISCONNECTED}));
    EXPECT_FALSE(context.filterManager().isFilterApplied(FilterManager::FILTER_DNS));
    EXPECT_EQ(connector.observerCount(), 0u);
    // Only the dispatcher moves the record on; the command merely read it.
    EXPECT_EQ(context.getConnectionInfo()->status(), S::NOT_CONNECTED);
    EXPECT_EQ(context.arbiter().lastSequence(), 1u);
}

} // namespace
