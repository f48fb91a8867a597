#include <set>
#include <string>

#include <gtest/gtest.h>

#include "Platform/ML/Runtime/Op.hpp"

namespace platform::ml::runtime {
namespace {

// Every op of the table can be found by its bundle name, and has the three
// functions a load and a prediction call.
TEST(OpTable, EveryOpIsCompleteAndFoundByItsOwnName) {
    std::set<std::string_view> names;
    for (const OpDefinition* definition : allOps()) {
        SCOPED_TRACE(std::string(definition->name));
        EXPECT_TRUE(names.insert(definition->name).second) << "listed twice";
        EXPECT_EQ(findOp(definition->name), definition);
        EXPECT_NE(definition->build, nullptr);
        EXPECT_NE(definition->shapes, nullptr);
        EXPECT_NE(definition->run, nullptr);
        EXPECT_LE(definition->minimumInputs, definition->maximumInputs);
    }
    EXPECT_EQ(findOp("const"), nullptr);  // inline constants are values, not nodes
    EXPECT_EQ(findOp("no_such_op"), nullptr);
}

}  // namespace
}  // namespace platform::ml::runtime
