/*
 * Builds the what() text for each case of a TamselError.
 */
#include "SonvexAudio/OtherRecognition/TamselError.hpp"

#include "Platform/System/Visitor.hpp"

namespace sonvex {

// The base is built before value_, so description reads `value` before it is moved into the
// member.
TamselError::TamselError(Case value) : std::runtime_error(description(value)), value_(std::move(value)) {}

std::string TamselError::description(const Case& value) {
    return std::visit(
        platform::Visitor{
            [](const InvalidOptionCount& error) {
                return "TAMSEL requires 2\u201332 options; received " + std::to_string(error.received) + ".";
            },
            [](const EmptyOption& error) { return "TAMSEL option " + std::to_string(error.index) + " is empty."; },
            [](const InvalidModel& error) { return "Invalid TAMSEL model: " + error.text; },
            [](const InvalidOutput& error) { return "Invalid TAMSEL output: " + error.text; },
            [](const EmptyContext&) { return std::string("TAMSEL requires a nonempty context."); },
        },
        value);
}

}  // namespace sonvex
