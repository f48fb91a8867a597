/*
 * Runs one voice request from bytes to reply. The stages run in order: decoding, opening the
 * recording, loading the embedder and embedding. The first failure goes through one lambda, which
 * logs its reason with the elapsed time and returns the Failed reply. On success, the run logs the
 * span counts and two timings instead.
 */
#include "KorvaneVoiceKit/VoiceJob.hpp"

#include <ctime>
#include <memory>
#include <optional>

#include "KorvaneVoiceKit/SystemChannel.hpp"
#include "KorvaneVoiceKit/VoiceEmbedder.hpp"
#include "KorvaneVoiceKit/VoiceFailure.hpp"
#include "KorvaneVoiceKit/VoiceWire.hpp"

namespace korvane::VoiceJob {

namespace {

// Keeps counting while the machine sleeps, so a job that spans a suspend
// reports the time the host actually waited.
std::int64_t continuousNanoseconds() {
    timespec now{};
    clock_gettime(CLOCK_BOOTTIME, &now);
    // Folds seconds and nanoseconds into one count, so 1,000 s and 5 ns give 1,000,000,000,005.
    return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

}  // namespace

// Integer division truncates, so 2,999,999 ns gives 2 ms.
std::int64_t milliseconds(std::int64_t nanoseconds) { return nanoseconds / 1'000'000; }

VoiceReply run(std::string_view requestBytes, const std::filesystem::path& resources, const LogFunction& log) {
    const std::int64_t started = continuousNanoseconds();
    auto fail = [&](VoiceFailure failure) {
        const std::int64_t ended = continuousNanoseconds();
        log(std::string("failed: ") + toString(failure) + " after " + std::to_string(milliseconds(ended - started)) +
            " ms");
        return VoiceReply::failed(failure);
    };

    auto decoded = VoiceWire::decode(requestBytes);
    if (const auto* failure = std::get_if<VoiceFailure>(&decoded)) {
        return fail(*failure);
    }
    const VoiceRequest& request = std::get<VoiceRequest>(decoded);

    // The recording is opened first so that a bad file costs no model loading.
    std::unique_ptr<SystemChannel> channel;
    try {
        channel = std::make_unique<SystemChannel>(request.file);
    } catch (const VoiceFailureError& error) {
        return fail(error.failure());
    } catch (...) {
        return fail(VoiceFailure::unreadableFile);
    }

    std::unique_ptr<VoiceEmbedder> embedder;
    try {
        embedder = VoiceEmbedder::load(resources);
    } catch (...) {
        return fail(VoiceFailure::modelsUnavailable);
    }
    // Timed from the start of the run, so the "models loaded" figure also includes decoding and
    // opening the recording.
    const std::int64_t loaded = continuousNanoseconds();

    VoiceReply::Embeddings embeddings;
    try {
        embeddings = embedder->embed(request.spans, *channel);
    } catch (...) {
        return fail(VoiceFailure::embeddingFailed);
    }

    // Absent entries are spans the embedder skipped, so this counts how many of the request's
    // spans got a vector.
    std::size_t present = 0;
    for (const auto& entry : embeddings) {
        present += entry ? 1 : 0;
    }
    const std::int64_t ended = continuousNanoseconds();
    log("embedded " + std::to_string(present) + " of " + std::to_string(request.spans.size()) +
        " spans, models loaded in " + std::to_string(milliseconds(loaded - started)) + " ms, embedded in " +
        std::to_string(milliseconds(ended - loaded)) + " ms");
    return VoiceReply::embedded(embedder->model(), std::move(embeddings));
}

}  // namespace korvane::VoiceJob
