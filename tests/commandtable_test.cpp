/*
 * Checks the command table, which maps request numbers to entries holding an info text, a command
 * type, a factory and a result kind. For each number from 0 to HEALTH_STATE it looks the entry up
 * by number. Where the entry has a factory, it builds the command against a fake context and looks
 * the entry up again by the made object's type, which must give back the same entry. HEALTH_STATE
 * has no factory and a void type, and numbers outside the range or unknown types find nothing.
 */
#include "command/commandtable.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <typeindex>
#include <typeinfo>

#include "command/command.h"
#include "core/commandparameters.h"
#include "tests/fakecontext.h"

namespace {

// Every number the dispatcher accepts has its entry; what the factory makes
// is of the entry's type, so routing by type finds the same entry again.
TEST(CommandTable, EntriesByNumberAndByType)
{
    const char* const names[] = {"CONNECT", "DISCONNECT", "RECONNECT", "CHECK_FIREWALL", "GET_FIREWALL_STATE",
                                 "GET_IPV6_STATE", "GET_VPN_STATE", "CLEAN_WG_CONFIG", "HEALTH_STATE"};
    // names is indexed by number, so its order must match the table's numbering from 0.
    for (int number = 0; number <= CommandTable::HEALTH_STATE; ++number) {
        SCOPED_TRACE(number);
        const CommandTable::Entry* entry = CommandTable::find(number);
        ASSERT_NE(entry, nullptr);
        EXPECT_EQ(entry->number, number);
        EXPECT_EQ(std::string(entry->infoText),
                  std::string("VPNCore: proccessing ") + names[number] + " command received from GUI");
        EXPECT_EQ(CommandTable::typeOf(number), entry->type);
        if (!entry->make) {
            // Answered by the dispatcher itself.
            EXPECT_EQ(number, CommandTable::HEALTH_STATE);
            EXPECT_EQ(entry->type, std::type_index(typeid(void)));
            EXPECT_EQ(entry->result, CommandResult::NONE);
            EXPECT_EQ(CommandTable::find(entry->type), nullptr);
            continue;
        }
        FakeContext context;
        std::unique_ptr<CommandParameters> params(new CommandParameters());
        std::unique_ptr<Command> command = entry->make(context, params);
        ASSERT_NE(command, nullptr);
        const Command& made = *command;
        EXPECT_EQ(std::type_index(typeid(made)), entry->type);
        EXPECT_EQ(CommandTable::find(entry->type), entry);
        EXPECT_NE(entry->result, CommandResult::NONE);
        // make is given the caller's pointer yet must leave it set.
        EXPECT_NE(params, nullptr) << "the caller keeps its parameters";
        EXPECT_EQ(&command->context(), &context);
    }
    // -1 and 9 lie just outside both ends of the table; typeOf on 9 gives the void type.
    for (int number : {-1, 9, 100})
        EXPECT_EQ(CommandTable::find(number), nullptr) << number;
    EXPECT_EQ(CommandTable::find(std::type_index(typeid(int))), nullptr);
    EXPECT_EQ(CommandTable::typeOf(9), std::type_index(typeid(void)));
}

} // namespace
