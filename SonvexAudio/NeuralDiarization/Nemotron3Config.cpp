/*
 * Builds Nemotron 3 diarizer configurations: named presets held as function-local statics, a name
 * lookup that adds split-graph entries built on each call and "-int8" forms that rename the model
 * file, and the checks that streaming runs before use. Presets are stored as given; problem() is
 * the only range check, and hasSameGeometry decides whether a configuration can share arrays with
 * the loaded models.
 */
#include "SonvexAudio/NeuralDiarization/Nemotron3Config.hpp"

#include <utility>

namespace sonvex {

namespace {

// Larger than any model geometry; keeps every array size and every length
// written into a 32-bit model input far from overflow.
constexpr std::int64_t largestLength = std::int64_t{1} << 20;

// Split-graph entries use the fast geometry (right context 4, FIFO 40, cache 264, update period
// 40) with their own chunk length, and set splitGraph.
Nemotron3Config split(std::int64_t chunkLen, std::string file) {
    return Nemotron3Config(chunkLen, 0, 4, 40, 264, 40, std::move(file), true);
}

// Replaces every ".mlmodelc" with "_int8.mlmodelc", for example "X.mlmodelc" becomes
// "X_int8.mlmodelc"; a name without it comes back unchanged. The search resumes after the replaced
// match in the source string, so the inserted text is never scanned again.
std::string replacingModelSuffix(const std::string& name) {
    static constexpr std::string_view from = ".mlmodelc";
    static constexpr std::string_view to = "_int8.mlmodelc";
    std::string result;
    std::size_t position = 0;
    for (;;) {
        const auto found = name.find(from, position);
        if (found == std::string::npos) break;
        result.append(name, position, found - position);
        result.append(to);
        position = found + from.size();
    }
    result.append(name, position, std::string::npos);
    return result;
}

}  // namespace

Nemotron3Config::Nemotron3Config(std::int64_t chunkLen, std::int64_t chunkLeftContext, std::int64_t chunkRightContext,
                                 std::int64_t fifoLen, std::int64_t spkcacheLen, std::int64_t spkcacheUpdatePeriod,
                                 std::string modelFileName, bool splitGraph)
    : chunkLen(chunkLen),
      chunkLeftContext(chunkLeftContext),
      chunkRightContext(chunkRightContext),
      fifoLen(fifoLen),
      spkcacheLen(spkcacheLen),
      spkcacheUpdatePeriod(spkcacheUpdatePeriod),
      modelFileName(std::move(modelFileName)),
      splitGraph(splitGraph) {}

// Each preset is built on first use and returned by reference. preset() converts it into an
// optional that holds a copy, so callers can change that copy.
const Nemotron3Config& Nemotron3Config::offline() {
    static const Nemotron3Config preset(340, 0, 40, 40, 264, 300, "Nemotron3Diarizer_offline.mlmodelc");
    return preset;
}
const Nemotron3Config& Nemotron3Config::low() {
    static const Nemotron3Config preset(9, 0, 4, 264, 264, 222, "Nemotron3Diarizer_low.mlmodelc");
    return preset;
}
const Nemotron3Config& Nemotron3Config::veryLow() {
    static const Nemotron3Config preset(6, 0, 2, 264, 264, 222, "Nemotron3Diarizer_verylow.mlmodelc");
    return preset;
}
const Nemotron3Config& Nemotron3Config::oxlenLow() {
    static const Nemotron3Config preset(3, 0, 1, 264, 264, 222, "Nemotron3Diarizer_oxlen.mlmodelc");
    return preset;
}
const Nemotron3Config& Nemotron3Config::fast() {
    static const Nemotron3Config preset(9, 0, 4, 40, 264, 40, "Nemotron3Diarizer_fast.mlmodelc");
    return preset;
}
const Nemotron3Config& Nemotron3Config::efficient() {
    static const Nemotron3Config preset(48, 0, 4, 264, 264, 222, "Nemotron3Diarizer_efficient.mlmodelc");
    return preset;
}
const Nemotron3Config& Nemotron3Config::fast24() {
    static const Nemotron3Config preset(24, 0, 4, 40, 264, 40, "Nemotron3Diarizer_fast24.mlmodelc");
    return preset;
}
const Nemotron3Config& Nemotron3Config::fast32() {
    static const Nemotron3Config preset(32, 0, 4, 40, 264, 40, "Nemotron3Diarizer_fast32.mlmodelc");
    return preset;
}
const Nemotron3Config& Nemotron3Config::fast128() {
    static const Nemotron3Config preset(128, 0, 4, 40, 264, 40, "Nemotron3Diarizer_fast128.mlmodelc");
    return preset;
}

std::optional<Nemotron3Config> Nemotron3Config::preset(std::string_view name) {
    static constexpr std::string_view int8Suffix = "-int8";
    // The suffix is removed and the rest looked up again, so the "-int8" form works for the split
    // entries as well; an unknown base name yields none.
    if (name.size() >= int8Suffix.size() && name.substr(name.size() - int8Suffix.size()) == int8Suffix) {
        auto base = preset(name.substr(0, name.size() - int8Suffix.size()));
        if (!base) return std::nullopt;
        base->modelFileName = replacingModelSuffix(base->modelFileName);
        return base;
    }
    if (name == "offline") return offline();
    if (name == "low") return low();
    if (name == "verylow") return veryLow();
    if (name == "oxlen") return oxlenLow();
    if (name == "fast") return fast();
    if (name == "fast24") return fast24();
    if (name == "fast32") return fast32();
    if (name == "fast128") return fast128();
    if (name == "efficient") return efficient();
    if (name == "fast32-split") return split(32, "Nemotron3Diarizer_s32_split.mlmodelc");
    if (name == "fast32-split-w8a8") return split(32, "Nemotron3Diarizer_s32_split_w8a8.mlmodelc");
    if (name == "c128-split") return split(128, "Nemotron3Diarizer_c128_split.mlmodelc");
    if (name == "c128-split-w8a8") return split(128, "Nemotron3Diarizer_c128_split_w8a8.mlmodelc");
    if (name == "c192-split") return split(192, "Nemotron3Diarizer_c192_split.mlmodelc");
    if (name == "c256-split") return split(256, "Nemotron3Diarizer_c256_split.mlmodelc");
    return std::nullopt;
}

// Checks the fields in a fixed order and reports only the first one that fails. Each length must
// lie between its lower bound and largestLength.
std::optional<std::string> Nemotron3Config::problem() const {
    const auto outside = [](std::int64_t value, std::int64_t low) { return value < low || value > largestLength; };
    if (outside(chunkLen, 1)) return "chunkLen " + std::to_string(chunkLen) + " must be at least 1";
    if (outside(chunkLeftContext, 0)) return "chunkLeftContext " + std::to_string(chunkLeftContext) + " is negative";
    if (outside(chunkRightContext, 0)) {
        return "chunkRightContext " + std::to_string(chunkRightContext) + " is negative";
    }
    if (outside(fifoLen, 0)) return "fifoLen " + std::to_string(fifoLen) + " is negative";
    if (outside(spkcacheLen, 0)) return "spkcacheLen " + std::to_string(spkcacheLen) + " is negative";
    if (outside(spkcacheSilFramesPerSpk, 0)) {
        return "spkcacheSilFramesPerSpk " + std::to_string(spkcacheSilFramesPerSpk) + " is negative";
    }
    // The update period is allowed to be negative; it is only bounded in size on both sides.
    if (spkcacheUpdatePeriod < -largestLength || spkcacheUpdatePeriod > largestLength) {
        return "spkcacheUpdatePeriod " + std::to_string(spkcacheUpdatePeriod) + " is out of range";
    }
    // Example: the offline preset packs 264 + 40 + (340 + 0 + 40) = 684 frames, far below the
    // bound.
    if (packedFrames() > largestLength) return "packed sequence of " + std::to_string(packedFrames()) + " frames";
    return std::nullopt;
}

// Thresholds, update period and model file name are not compared, so configurations that differ
// only in these can run on the same loaded models.
bool Nemotron3Config::hasSameGeometry(const Nemotron3Config& other) const {
    return chunkLen == other.chunkLen && chunkLeftContext == other.chunkLeftContext &&
           chunkRightContext == other.chunkRightContext && fifoLen == other.fifoLen &&
           spkcacheLen == other.spkcacheLen && splitGraph == other.splitGraph;
}

}  // namespace sonvex
