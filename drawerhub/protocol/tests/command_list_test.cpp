// The command list of the cash-drawer protocol against the schema: every
// command of CmdTypeCashDrawer has exactly one row, under its own name.
#include <gtest/gtest.h>

#include <string>

#include "drawerhub/protocol/cash_drawer_commands.h"

namespace {

namespace pb = JposcashdrawerZMQ;
using cash_drawer_protocol::kCommands;

TEST(CashDrawerCommandList, HasOneRowPerCommandOfTheSchema) {
    const auto* commands = pb::CmdTypeCashDrawer_descriptor();
    ASSERT_EQ(static_cast<std::size_t>(commands->value_count()), cash_drawer_protocol::kCommandCount);
    for (int i = 0; i < commands->value_count(); ++i) {
        const auto* value = commands->value(i);
        int rows = 0;
        for (const auto& row : kCommands) {
            if (row.command != value->number()) continue;
            ++rows;
            EXPECT_EQ(row.name, value->name());
            EXPECT_EQ(&cash_drawer_protocol::Row(row.command), &row) << value->name();
        }
        EXPECT_EQ(rows, 1) << value->name();
    }
}

TEST(CashDrawerCommandList, ClientFunctionsAreNamedAfterTheirCommands) {
    for (const auto& row : kCommands) {
        const std::string name = row.name;
        ASSERT_EQ(name.rfind("Printcore", 0), 0u) << name;
        const std::string client = row.client;
        if (client == "None") continue;
        EXPECT_EQ(client, "KUCashDrawer" + name.substr(9)) << name;
    }
    // The status query the client never sends.
    EXPECT_STREQ(cash_drawer_protocol::Row(pb::PrintcoreGetAsyncMode).client, "None");
}

}  // namespace
