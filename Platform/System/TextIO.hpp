#pragma once

#include <cstddef>
#include <string_view>

namespace platform {

/// Length of the well-formed UTF-8 sequence that starts at `i` (1 for ASCII),
/// or 0 when the bytes there are not one: overlong forms, surrogates and
/// truncated sequences all count as malformed.
std::size_t utf8SequenceLength(std::string_view text, std::size_t i);

/// Whether every byte of `text` belongs to a well-formed UTF-8 sequence.
bool isValidUtf8(std::string_view text);

/// Writes every byte of `bytes` to `fd`, retrying after interrupts and short
/// writes. Returns false, with errno set, when the descriptor fails.
bool writeAll(int fd, std::string_view bytes);

}  // namespace platform
