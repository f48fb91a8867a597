/*
 * Builds one table of op definitions from the op list macro, in list order, and serves lookups
 * over it; findOp scans the table by bundle name and returns the first match or null.
 */
#include "Platform/ML/Runtime/OpTable.hpp"

#include "Platform/ML/Runtime/Op.hpp"

namespace platform::ml::runtime {
namespace {

#define KORVANE_ML_OP_ADDRESS(name) &ops::name,
constexpr const OpDefinition* opTable[] = {KORVANE_ML_RUNTIME_OPS(KORVANE_ML_OP_ADDRESS)};
#undef KORVANE_ML_OP_ADDRESS

}  // namespace

std::span<const OpDefinition* const> allOps() noexcept { return opTable; }

const OpDefinition* findOp(std::string_view name) {
    for (const OpDefinition* definition : opTable) {
        if (definition->name == name) return definition;
    }
    return nullptr;
}

}  // namespace platform::ml::runtime
