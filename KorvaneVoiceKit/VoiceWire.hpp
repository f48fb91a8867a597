#pragma once

#include <string>
#include <string_view>
#include <variant>

#include "KorvaneVoiceKit/VoiceFailure.hpp"
#include "KorvaneVoiceKit/VoiceReply.hpp"
#include "KorvaneVoiceKit/VoiceRequest.hpp"

namespace korvane {

// The voice program's wire format: one JSON request object in, one compact
// JSON reply line out.
namespace VoiceWire {

// The request in `bytes`, or VoiceFailure::invalidRequest for any defect:
// not JSON, not an object, "file" or "spans" missing or of the wrong type, a
// span that is not exactly two finite numbers of zero or more, or a "file"
// that does not start with "/". No side effects.
std::variant<VoiceRequest, VoiceFailure> decode(std::string_view bytes);

// The reply as compact JSON without a line feed, members in sorted order
// ("_tag" first), slashes unescaped, each embedding value the shortest text
// that reads back to the same 32-bit float. A reply that cannot be written
// (a non-finite value) gives the Failed reply with "embedding-failed".
std::string encode(const VoiceReply& reply);

}  // namespace VoiceWire

}  // namespace korvane
