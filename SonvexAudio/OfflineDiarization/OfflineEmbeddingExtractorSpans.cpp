// Span embedding on the extractor: spans in seconds become sample ranges,
// ranges become window pieces, and the pieces run through the batch loop.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <span>
#include <string>

#include "Platform/Json/FloatFormat.hpp"
#include "SonvexAudio/Core/Audio/AudioSampleSource.hpp"
#include "SonvexAudio/Core/Audio/SampleValues.hpp"
#include "SonvexAudio/OfflineDiarization/OfflineDiarizationError.hpp"
#include "SonvexAudio/OfflineDiarization/OfflineEmbeddingExtractor.hpp"

namespace sonvex {
namespace {

// Builds the common prefix of every span error message, so each message shows the times the caller
// passed in.
std::string spanText(double start, double end) {
    return "span [" + platform::formatDouble(start) + "s, " + platform::formatDouble(end) + "s)";
}

// r x t rounded half away from zero and limited to 0 ... n while still a
// double, so that a huge finite time cannot overflow the conversion.
std::int64_t clampedSampleIndex(double rate, double seconds, std::int64_t sampleCount) {
    // Both bounds are applied to the rounded double; for example 16000 Hz × 0.25 s gives sample
    // 4000.
    const double rounded = std::round(rate * seconds);
    // The negated test sends negative products to 0, and NaN as well.
    if (!(rounded > 0.0)) return 0;
    // Compared as doubles before the cast, so a time far past the end gives sampleCount instead of
    // an out-of-range conversion.
    if (rounded >= static_cast<double>(sampleCount)) return sampleCount;
    return static_cast<std::int64_t>(rounded);
}

// kMaximumSampleMagnitude as the shortest decimal exponent form: "1e+15".
std::string largestMagnitude() {
    // 32 bytes is more than any %g rendering of a double needs.
    char text[32];
    std::snprintf(text, sizeof text, "%g", static_cast<double>(kMaximumSampleMagnitude));
    return text;
}

// Each value is one way spanFault can reject a span. sampleRange turns each into its own error,
// and isEmbeddable only compares against none, so both apply the same rule.
enum class SpanFault { none, notFinite, reversed, pastTheEnd, empty };

// What, if anything, keeps a span from being embedded; `range` is set when
// nothing does.
SpanFault spanFault(int sampleRate, std::int64_t sampleCount, double start, double end, SampleIndexRange& range) {
    // Checked first, because a NaN end would pass both later comparisons.
    if (!std::isfinite(start) || !std::isfinite(end)) return SpanFault::notFinite;
    // start == end passes here and is later reported as empty.
    if (start > end) return SpanFault::reversed;
    const auto rate = static_cast<double>(sampleRate);
    // Compared in seconds before rounding. With 16000 samples at 16000 Hz, start 1.0 is past the
    // end. Start 0.99997 is not, but it rounds to sample 16000 and so ends up empty.
    if (!(start < static_cast<double>(sampleCount) / rate)) return SpanFault::pastTheEnd;
    // A negative count clamps to 0, so neither index can be negative.
    const std::int64_t count = std::max<std::int64_t>(sampleCount, 0);
    range = {clampedSampleIndex(rate, start, count), clampedSampleIndex(rate, end, count)};
    // Each end is rounded separately, so a span shorter than a sample can give first == end.
    return range.first < range.end ? SpanFault::none : SpanFault::empty;
}

}  // namespace

SampleIndexRange OfflineEmbeddingExtractor::sampleRange(int sampleRate, std::int64_t sampleCount, double start,
                                                        double end) {
    SampleIndexRange range;
    // Every fault except empty throws invalidSpan inside the switch; empty falls through to the
    // throw below.
    switch (spanFault(sampleRate, sampleCount, start, end, range)) {
        case SpanFault::none:
            return range;
        case SpanFault::notFinite:
            throw OfflineDiarizationError::invalidSpan(spanText(start, end) + " is not finite");
        case SpanFault::reversed:
            throw OfflineDiarizationError::invalidSpan(spanText(start, end) + " ends before it starts");
        case SpanFault::pastTheEnd:
            throw OfflineDiarizationError::invalidSpan(
                spanText(start, end) + " starts after the audio ends (" +
                platform::formatDouble(static_cast<double>(sampleCount) / static_cast<double>(sampleRate)) + "s)");
        case SpanFault::empty:
            break;
    }
    // A span that is valid in seconds but covers no sample once rounded.
    throw OfflineDiarizationError::processingFailed("embedSpan: empty " + spanText(start, end));
}

void OfflineEmbeddingExtractor::requireUsableSamples(const AudioSampleSource& audioSource, std::int64_t first,
                                                     std::int64_t end) {
    // Reading in blocks of 65536 keeps the scratch buffer bounded, however long the range is.
    constexpr std::int64_t block = std::int64_t{1} << 16;
    // Only the offset and count that contractRange returns for the source's own length are read.
    const CopyRange range = contractRange(audioSource.sampleCount(), first, end - first);
    std::vector<float> buffer(static_cast<std::size_t>(std::min(block, range.count)));
    for (std::int64_t offset = range.offset; offset < range.offset + range.count; offset += block) {
        const std::int64_t count = std::min(block, range.offset + range.count - offset);
        audioSource.copySamples(buffer.data(), offset, count);
        const std::span<const float> samples(buffer.data(), static_cast<std::size_t>(count));
        // In the usual case the whole block passes and the sample-by-sample scan is skipped.
        if (allSamplesUsable(samples)) continue;
        // Reached only when this block holds a refused sample, so the one-sample scan stops inside
        // it. bad is that sample's position in the block, and offset + bad is its index in the
        // recording.
        std::size_t bad = 0;
        while (allSamplesUsable(samples.subspan(bad, 1))) ++bad;
        throw OfflineDiarizationError::processingFailed(
            "sample " + std::to_string(offset + static_cast<std::int64_t>(bad)) +
            " of the audio is NaN, infinite or beyond the largest magnitude taken in (" + largestMagnitude() + ")");
    }
}

// Uses the same spanFault as sampleRange, so a span accepted here never throws there. The computed
// range is discarded.
bool OfflineEmbeddingExtractor::isEmbeddable(int sampleRate, std::int64_t sampleCount, const Span& span) noexcept {
    SampleIndexRange range;
    return spanFault(sampleRate, sampleCount, span.start, span.end, range) == SpanFault::none;
}

std::vector<SampleIndexRange> OfflineEmbeddingExtractor::splitIntoWindows(std::int64_t first, std::int64_t end,
                                                                          std::int64_t windowSamples) {
    // Reversed ranges also give no parts.
    if (first >= end || windowSamples < 1) return {};
    const std::int64_t length = end - first;
    // Ceiling division: with length 25000 and W 10000 this gives 2 + 1 = 3 parts.
    const std::int64_t count = length / windowSamples + (length % windowSamples != 0 ? 1 : 0);
    std::vector<SampleIndexRange> parts;
    parts.reserve(static_cast<std::size_t>(count));
    // L x k / count in 128 bits: exact for every range a 64-bit count allows.
    const auto boundary = [&](std::int64_t k) {
        // boundary(0) is first and boundary(count) is end. For 25000 samples in 3 parts the
        // offsets are 0, 8333, 16666 and 25000, so the parts hold 8333, 8333 and 8334 samples.
        return first + static_cast<std::int64_t>(static_cast<__int128>(length) * k / count);
    };
    for (std::int64_t k = 0; k < count; ++k) parts.push_back({boundary(k), boundary(k + 1)});
    return parts;
}

Matrix<float> OfflineEmbeddingExtractor::embedSpanWindows(const AudioSampleSource& audioSource,
                                                          const std::vector<Span>& spans,
                                                          std::stop_token stopToken) const {
    const std::int64_t sampleCount = audioSource.sampleCount();
    std::vector<WindowPiece> pieces;
    for (std::size_t index = 0; index < spans.size(); ++index) {
        // Any span that fails to convert throws here, before any sample is read.
        const SampleIndexRange range =
            sampleRange(config_.segmentation.sampleRate, sampleCount, spans[index].start, spans[index].end);
        for (const SampleIndexRange& part : splitIntoWindows(range.first, range.end, windowSamples_)) {
            // owner is the span's index in `spans`, and that index becomes its row in the averaged
            // matrix.
            pieces.push_back({static_cast<std::int64_t>(index), part.first, part.end});
        }
    }
    // A NaN or an infinity would come back as an embedding of NaN, which the
    // caller cannot tell from a voice; refused before any model runs.
    for (const WindowPiece& piece : pieces) requireUsableSamples(audioSource, piece.first, piece.end);
    // Passing the span count rather than the piece count keeps exactly one row per span.
    return embedWindowBatches(pieces, static_cast<std::int64_t>(spans.size()), audioSource, stopToken);
}

std::vector<float> OfflineEmbeddingExtractor::embedSpan(const AudioSampleSource& audioSource, double start, double end,
                                                        std::stop_token stopToken) const {
    const SampleIndexRange range = sampleRange(config_.segmentation.sampleRate, audioSource.sampleCount(), start, end);
    // Only the first window is kept. With W 16000, the range [8000, 48000) becomes [8000, 24000);
    // shorter spans are taken whole.
    const std::int64_t pieceEnd = range.end - range.first <= windowSamples_ ? range.end : range.first + windowSamples_;
    // Only the samples that will be embedded are checked, so bad samples later in a long span do
    // not fail it.
    requireUsableSamples(audioSource, range.first, pieceEnd);
    const auto vectors = embedWindowBatches({WindowPiece{0, range.first, pieceEnd}}, 1, audioSource, stopToken);
    // With a single piece and a single owner, an empty matrix or one with no columns means no
    // vector came back.
    if (vectors.empty() || vectors.columns() == 0)
        throw OfflineDiarizationError::processingFailed("embedSpan: no embedding produced");
    return std::vector<float>(vectors[0].begin(), vectors[0].end());
}

std::optional<std::vector<float>> OfflineEmbeddingExtractor::embedSpanIfPossible(const AudioSampleSource& audioSource,
                                                                                 double start,
                                                                                 double end) const noexcept {
    try {
        // The default stop token never asks to stop. Any exception, of any type, becomes nullopt.
        return embedSpan(audioSource, start, end);
    } catch (...) {
        return std::nullopt;
    }
}

}  // namespace sonvex
