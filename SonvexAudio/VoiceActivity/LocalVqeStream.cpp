/*
 * Runs the LocalVQE model on a stream of microphone and reference samples in fixed chunks of
 * samplesPerCall and feeds each in_* state back from the matching out_* output of the chunk
 * before. Incoming samples are buffered until a whole chunk is ready. The first outputDelaySamples
 * of output are dropped, and flush pads the input so that the total output length equals the total
 * input length. enhance, flush and reset each enter through admitted, which runs one call at a
 * time in first-come order and cancels a waiting call when its stop token fires. A call that
 * throws clears all state.
 */
#include "SonvexAudio/VoiceActivity/LocalVqeStream.hpp"

#include "Platform/ML/MLFeatureProvider.hpp"
#include "Platform/ML/MLFeatureValue.hpp"
#include "Platform/ML/MLModel.hpp"
#include "Platform/ML/MLModelDescription.hpp"
#include "Platform/ML/MLMultiArray.hpp"
#include "Platform/System/PlatformError.hpp"
#include "SonvexAudio/Hub/RetryPolicy.hpp"
#include "SonvexAudio/VoiceActivity/LocalVqeError.hpp"

#include <algorithm>
#include <cstring>
#include <exception>

namespace sonvex {

namespace ml = platform::ml;

namespace {

const ml::MLFeatureDescription* arrayInput(const ml::MLModelDescription& description, const std::string& name) {
    const auto found = description.inputDescriptionsByName.find(name);
    if (found == description.inputDescriptionsByName.end() || found->second.type != ml::MLFeatureType::multiArray ||
        !found->second.multiArrayConstraint) {
        return nullptr;
    }
    return &found->second;
}

void throwIfStopped(const std::stop_token& stopToken) {
    if (stopToken.stop_requested()) throw platform::CancellationError();
}

}  // namespace

LocalVqeStream::LocalVqeStream(std::shared_ptr<const ml::MLModel> model, std::size_t samplesPerCall)
    : model_(std::move(model)), samplesPerCall_(samplesPerCall) {
    const ml::MLModelDescription& description = model_->modelDescription();
    const auto* mic = arrayInput(description, "mic");
    const auto* ref = arrayInput(description, "ref");
    if (!mic || !ref) throw LocalVqeError::modelLoadingFailed("model lacks 'mic'/'ref' inputs");

    // The samples each call consumes are worked out from the input shape, so every dimension has
    // to be fixed and positive.
    const auto& micShape = mic->multiArrayConstraint->shape;
    const bool fixed =
        mic->multiArrayConstraint->shapeConstraint.type == ml::MLMultiArrayShapeConstraintType::unspecified &&
        !micShape.empty() && std::all_of(micShape.begin(), micShape.end(), [](auto d) { return d > 0; });
    if (!fixed) {
        throw LocalVqeError::modelLoadingFailed(
            "model's 'mic' input has no fixed shape, so the samples it consumes per call cannot be computed");
    }
    std::int64_t consumed = 1;
    for (const std::int64_t dimension : micShape) consumed *= dimension;
    // The reference input must have the same shape as the mic input, because both are copied from
    // the same chunk offsets.
    if (consumed != static_cast<std::int64_t>(samplesPerCall_) || ref->multiArrayConstraint->shape != micShape) {
        throw LocalVqeError::modelLoadingFailed("model consumes " + std::to_string(consumed) +
                                                " samples per call, expected " + std::to_string(samplesPerCall_));
    }
    micInput_ = ml::MLMultiArray::make(micShape, ml::MLMultiArrayDataType::float32);
    refInput_ = ml::MLMultiArray::make(ref->multiArrayConstraint->shape, ml::MLMultiArrayDataType::float32);

    for (const std::string& name : description.inputNames) {
        // Each input named in_X whose model output out_X exists becomes a recurrent state X.
        if (name.rfind("in_", 0) != 0) continue;
        const auto* state = arrayInput(description, name);
        if (!state) continue;
        const std::string stateName = name.substr(3);
        if (description.outputDescriptionsByName.count("out_" + stateName) == 0) {
            throw LocalVqeError::modelLoadingFailed("state '" + stateName + "' has no matching output");
        }
        stateNames_.push_back(stateName);
        stateShapes_[stateName] = state->multiArrayConstraint->shape;
    }
    if (stateNames_.empty()) throw LocalVqeError::modelLoadingFailed("model exposes no in_*/out_* state tensors");
    // Sorting gives a fixed order of states that does not depend on the order of the model's
    // inputs.
    std::sort(stateNames_.begin(), stateNames_.end());
    buildZeroStates();
}

LocalVqeStream::~LocalVqeStream() = default;

void LocalVqeStream::buildZeroStates() {
    for (const std::string& name : stateNames_) {
        states_[name] = ml::MLMultiArray::make(stateShapes_.at(name), ml::MLMultiArrayDataType::float32);
    }
}

// The first caller takes the stream at once. Later callers queue a ticket and wait until
// releaseOperation hands the stream to that ticket. If a stop request comes first, the ticket is
// removed and the wait ends with CancellationError.
void LocalVqeStream::acquireOperation(const std::stop_token& stopToken) {
    throwIfStopped(stopToken);
    std::unique_lock guard(admissionLock_);
    if (!operationInProgress_) {
        operationInProgress_ = true;
        return;
    }
    const std::uint64_t ticket = nextTicket_++;
    operationWaiters_.push_back(ticket);
    const auto handed = [&] { return handedOver_ && handedTo_ == ticket; };
    admissionChanged_.wait(guard, stopToken, handed);
    // Handover is checked before the stop request, so a waiter that was handed the stream keeps it
    // rather than leaving operationInProgress_ set with no owner.
    if (handed()) {
        // Ownership came with the flag still set; a stop request that came
        // too is met by the check right after admission.
        handedOver_ = false;
        return;
    }
    operationWaiters_.erase(std::find(operationWaiters_.begin(), operationWaiters_.end(), ticket));
    throw platform::CancellationError();
}

void LocalVqeStream::releaseOperation() {
    std::lock_guard guard(admissionLock_);
    if (operationWaiters_.empty()) {
        operationInProgress_ = false;
        return;
    }
    // Ownership passes straight to the oldest waiter and operationInProgress_ stays set, so a new
    // caller cannot get in ahead of the queue.
    handedTo_ = operationWaiters_.front();
    handedOver_ = true;
    operationWaiters_.pop_front();
    // Wakes every waiter, because each one checks whether the handover names its own ticket.
    admissionChanged_.notify_all();
}

bool LocalVqeStream::isBusy() const {
    std::lock_guard guard(admissionLock_);
    return operationInProgress_;
}

std::size_t LocalVqeStream::waitingOperations() const {
    std::lock_guard guard(admissionLock_);
    return operationWaiters_.size();
}

template <typename Body>
auto LocalVqeStream::admitted(const std::stop_token& stopToken, Body&& body) {
    acquireOperation(stopToken);
    // A stop request that came with the handover is honoured here, and the stream is released
    // again for the next waiter.
    if (stopToken.stop_requested()) {
        releaseOperation();
        throw platform::CancellationError();
    }
    try {
        auto result = body();
        releaseOperation();
        return result;
    } catch (...) {
        // A failed call leaves chunks partly used and states partly updated, so everything is
        // cleared before the next caller gets the stream.
        resetState();
        releaseOperation();
        throw;
    }
}

std::vector<float> LocalVqeStream::enhance(std::span<const float> mic, std::span<const float> reference,
                                           std::stop_token stopToken) {
    // Checked before admission, so a bad call does not wait for the stream or change its state.
    if (mic.size() != reference.size()) throw LocalVqeError::lengthMismatch(mic.size(), reference.size());
    return admitted(stopToken, [&] { return enhanceLocked(mic, reference, stopToken); });
}

std::vector<float> LocalVqeStream::flush(std::stop_token stopToken) {
    return admitted(stopToken, [&] { return flushLocked(stopToken); });
}

void LocalVqeStream::reset(std::stop_token stopToken) {
    admitted(stopToken, [&] {
        resetState();
        return 0;
    });
}

// Clears the states without rebuilding them; runChunk builds fresh ones when the next chunk runs.
// The dropping of the first outputDelaySamples starts over.
void LocalVqeStream::resetState() {
    states_.clear();
    pendingMic_.clear();
    pendingRef_.clear();
    samplesIn_ = 0;
    samplesOut_ = 0;
    leadingSamplesToDrop_ = outputDelaySamples;
}

// Runs only whole chunks and keeps the rest buffered. With 256 samples per call, 600 new samples
// run 2 chunks, return up to 512 samples after the leading drop, and leave 88 pending.
std::vector<float> LocalVqeStream::enhanceLocked(std::span<const float> mic, std::span<const float> reference,
                                                 const std::stop_token& stopToken) {
    pendingMic_.insert(pendingMic_.end(), mic.begin(), mic.end());
    pendingRef_.insert(pendingRef_.end(), reference.begin(), reference.end());
    samplesIn_ += mic.size();
    const std::size_t chunks = pendingMic_.size() / samplesPerCall_;
    std::vector<float> output = runChunks(chunks, stopToken);
    const auto consumed = static_cast<std::ptrdiff_t>(chunks * samplesPerCall_);
    pendingMic_.erase(pendingMic_.begin(), pendingMic_.begin() + consumed);
    pendingRef_.erase(pendingRef_.begin(), pendingRef_.begin() + consumed);
    return dropLeadingSamples(std::move(output));
}

std::vector<float> LocalVqeStream::flushLocked(const std::stop_token& stopToken) {
    // Nothing is owed when everything that went in has already come out, so the stream just
    // resets.
    if (samplesIn_ <= samplesOut_) {
        resetState();
        return {};
    }
    const std::size_t remaining = samplesIn_ - samplesOut_;
    // Pads the pending input plus the delay up to whole chunks so the delayed samples come out.
    // For instance, 88 pending samples and a 256-sample delay give (88 + 256 + 255) / 256 * 256 =
    // 512.
    const std::size_t padded =
        (pendingMic_.size() + outputDelaySamples + samplesPerCall_ - 1) / samplesPerCall_ * samplesPerCall_;
    pendingMic_.resize(padded, 0.0f);
    pendingRef_.resize(padded, 0.0f);
    std::vector<float> output = dropLeadingSamples(runChunks(padded / samplesPerCall_, stopToken));
    // Cuts the output to the samples still owed, so what comes out in total matches what went in.
    output.resize(std::min(remaining, output.size()));
    resetState();
    return output;
}

std::vector<float> LocalVqeStream::runChunks(std::size_t chunks, const std::stop_token& stopToken) {
    std::vector<float> output;
    output.reserve(chunks * samplesPerCall_);
    for (std::size_t chunk = 0; chunk < chunks; ++chunk) {
        runChunk(pendingMic_.data() + chunk * samplesPerCall_, pendingRef_.data() + chunk * samplesPerCall_, output,
                 stopToken);
    }
    return output;
}

void LocalVqeStream::runChunk(const float* mic, const float* reference, std::vector<float>& output,
                              const std::stop_token& stopToken) {
    throwIfStopped(stopToken);
    // States are empty after a reset or after a failed call, and they are rebuilt here on first
    // use.
    if (states_.empty()) buildZeroStates();
    std::memcpy(micInput_->data<float>(), mic, samplesPerCall_ * sizeof(float));
    std::memcpy(refInput_->data<float>(), reference, samplesPerCall_ * sizeof(float));

    std::shared_ptr<ml::MLFeatureProvider> result;
    try {
        ml::MLDictionaryFeatureProvider::Dictionary features{{"mic", micInput_}, {"ref", refInput_}};
        for (const std::string& name : stateNames_) {
            if (const auto state = states_.find(name); state != states_.end()) features["in_" + name] = state->second;
        }
        result = model_->prediction(ml::MLDictionaryFeatureProvider(std::move(features)));
    } catch (...) {
        const std::exception_ptr error = std::current_exception();
        // Failures that come from cancellation, or that happen while a stop is requested, become
        // CancellationError rather than processing errors.
        if (stopToken.stop_requested() || RetryPolicy::isCancellation(error)) throw platform::CancellationError();
        throw LocalVqeError::modelProcessingFailed(platform::localizedDescription(error));
    }
    throwIfStopped(stopToken);

    for (const std::string& name : stateNames_) {
        const auto value = result->featureValue("out_" + name);
        if (!value || value->type() != ml::MLFeatureType::multiArray || !value->multiArrayValue()) {
            throw LocalVqeError::modelProcessingFailed("missing state output '" + name + "'");
        }
        const std::shared_ptr<ml::MLMultiArray>& state = value->multiArrayValue();
        // A state that comes back in another shape cannot be fed back.
        if (state->shape() != stateShapes_.at(name)) {
            throw LocalVqeError::modelProcessingFailed("state output '" + name + "' has shape " +
                                                       ml::shapeDescription(state->shape()) + ", expected " +
                                                       ml::shapeDescription(stateShapes_.at(name)));
        }
        // Every state is replaced only after its output has been checked, and the new ones are fed
        // in on the next chunk.
        states_[name] = state;
    }
    const auto enhanced = result->featureValue("enhanced");
    if (!enhanced || enhanced->type() != ml::MLFeatureType::multiArray || !enhanced->multiArrayValue()) {
        throw LocalVqeError::modelProcessingFailed("missing 'enhanced' output");
    }
    const ml::MLMultiArray& samples = *enhanced->multiArrayValue();
    const std::size_t start = output.size();
    // Always adds samplesPerCall samples. If the model gives fewer, the rest stay zero, and any
    // extra values are ignored.
    output.resize(start + samplesPerCall_, 0.0f);
    const auto available = std::min<std::int64_t>(static_cast<std::int64_t>(samplesPerCall_), samples.count());
    if (samples.dataType() == ml::MLMultiArrayDataType::float32 && samples.isContiguous()) {
        std::memcpy(output.data() + start, samples.data<float>(), static_cast<std::size_t>(available) * sizeof(float));
    } else {
        for (std::int64_t i = 0; i < available; ++i) {
            output[start + static_cast<std::size_t>(i)] = static_cast<float>(samples.value(i));
        }
    }
}

// Drops the first outputDelaySamples samples across as many calls as it takes, and counts only the
// samples that are returned toward samplesOut_.
std::vector<float> LocalVqeStream::dropLeadingSamples(std::vector<float> samples) {
    if (leadingSamplesToDrop_ > 0) {
        const std::size_t dropped = std::min(samples.size(), leadingSamplesToDrop_);
        samples.erase(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(dropped));
        leadingSamplesToDrop_ -= dropped;
    }
    samplesOut_ += samples.size();
    return samples;
}

}  // namespace sonvex
