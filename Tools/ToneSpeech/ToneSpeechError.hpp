#pragma once

#include <stdexcept>

namespace korvane::tone {

// Bad input to the tone speech kit (an unknown piece, a slot outside the
// table, a negative pause, a non-finite amplitude, ...); what() names it.
class ToneSpeechError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

}  // namespace korvane::tone
