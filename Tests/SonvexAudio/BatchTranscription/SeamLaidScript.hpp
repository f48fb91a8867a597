#pragma once

#include <cstdint>

#include "SonvexAudio/Transducer/AsrModelVersion.hpp"
#include "Tests/Support/TransducerSets/ToneSets.hpp"

namespace sonvex::testing {

// A script of 40 to 70 s crowded around every edge of the windows that
// `version` would plan on its fixed grid (with or without mel context),
// spoken over the version's whole vocabulary, some in noise. v3 cuts its
// windows in pauses of its own choosing, near those edges.
ScriptedText seamLaidScript(AsrModelVersion version, std::uint64_t seed, bool melContext);

}  // namespace sonvex::testing
