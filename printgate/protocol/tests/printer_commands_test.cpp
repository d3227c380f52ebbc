// The command table against the schema: both ends generate their commands
// from the table, so a command of CmdTypePrn without a row (or with two, or
// under another number) would be lost or answered by the wrong handler.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "printgate/protocol/printer_commands.h"
#include "printgate/protocol/uposprinter.pb.h"

namespace {

struct Row {
    int number;
    const char* name;
};

#define ROW(name, number, ...) {number, "Printcore" #name},
const Row kRows[] = {KOV_PRINTER_COMMANDS(ROW, ROW, ROW)};
#undef ROW

TEST(PrinterCommandTable, EveryCommandOfTheSchemaHasExactlyOneRowUnderItsName) {
    const google::protobuf::EnumDescriptor* commands = JposprinterZMQ::CmdTypePrn_descriptor();
    std::map<int, int> rowsPerNumber;
    for (const Row& row : kRows) {
        ++rowsPerNumber[row.number];
        const google::protobuf::EnumValueDescriptor* value = commands->FindValueByNumber(row.number);
        ASSERT_NE(value, nullptr) << row.name << " = " << row.number << " is not a command of the schema";
        EXPECT_EQ(value->name(), row.name);
    }
    for (int i = 0; i < commands->value_count(); ++i) {
        const google::protobuf::EnumValueDescriptor* value = commands->value(i);
        EXPECT_EQ(rowsPerNumber[value->number()], 1) << value->name();
    }
    EXPECT_EQ(static_cast<int>(sizeof kRows / sizeof kRows[0]), commands->value_count());
    EXPECT_EQ(KOV_PRINTER_COMMAND_COUNT, commands->value_count());
}

}  // namespace
