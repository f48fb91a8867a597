// Custom vocabulary of the multilingual recogniser: the terms become a
// decoding bias over the loaded tokenizer, and a decode model that gives
// logits is loaded when only the argmax model is there to bias.
#include <map>

#include "Platform/ML/MLModel.hpp"
#include "SonvexAudio/Core/Results/ASRError.hpp"
#include "SonvexAudio/MultilingualRecognition/StreamingNemotronMultilingualAsrManager.hpp"
#include "SonvexAudio/StreamingRecognition/NemotronMultilingualTokenizer.hpp"
#include "SonvexAudio/StreamingRecognition/NemotronVocabularyBias.hpp"

namespace sonvex {

namespace fs = std::filesystem;
using platform::ml::MLModel;
using platform::ml::MLModelConfiguration;

namespace {

// A term weight above this is a rescoring weight, not a logit bonus.
constexpr float weightCeiling = 6.0f;
// This is the boost handed to NemotronVocabularyBias::make as its default. Terms above
// weightCeiling are only counted and logged here, and are passed on unchanged.
constexpr float defaultBoost = 4.5f;

}  // namespace

// The term list is swapped and the bias rebuilt under the one lock, so no decode sees new terms
// with an old bias. An empty list yields a null bias, which turns biasing off.
void StreamingNemotronMultilingualAsrManager::setCustomVocabulary(std::vector<CustomVocabularyTerm> terms) {
    const std::lock_guard guard(mutex_);
    vocabularyTerms_ = std::move(terms);
    rebuildVocabularyBiasLocked();
}

// The stored terms are rebuilt as they are, against whatever tokenizer and models are loaded at
// the moment.
void StreamingNemotronMultilingualAsrManager::rebuildVocabularyBias() {
    const std::lock_guard guard(mutex_);
    rebuildVocabularyBiasLocked();
}

void StreamingNemotronMultilingualAsrManager::loadDecoderJointForVocabulary() {
    const std::lock_guard guard(mutex_);
    // decoder_joint is loaded at most once. A failed load leaves it null, and a later call tries
    // again.
    if (!decoderJoint_) decoderJoint_ = loadDecoderJointFor(modelDirectory_, *mlConfiguration_);
}

void StreamingNemotronMultilingualAsrManager::rebuildVocabularyBiasLocked() {
    VocabularyModels models{decoder_ && joint_, decoderJointArgmax_ != nullptr, decoderJointNoEncProj_ != nullptr,
                            decoderJoint_};
    vocabularyBias_ = makeVocabularyBias(vocabularyTerms_, tokenizer_.get(), config_.vocabSize, models, modelDirectory_,
                                         *mlConfiguration_);
    decoderJoint_ = std::move(models.decoderJoint);
}

std::shared_ptr<MLModel> StreamingNemotronMultilingualAsrManager::loadDecoderJointFor(
    const std::optional<fs::path>& directory, const MLModelConfiguration& configuration) const {
    static const std::string compiled = "decoder_joint.mlmodelc";
    static const std::string package = "decoder_joint.mlpackage";
    if (!directory) return nullptr;
    std::error_code error;
    // exists() is given an error_code, so a filesystem error counts as absent rather than
    // throwing. Either the compiled or the package form is enough.
    if (!fs::exists(*directory / compiled, error) && !fs::exists(*directory / package, error)) return nullptr;
    try {
        auto model = loadCompiledModel(*directory, compiled, package, configuration);
        logger_.info(
            "Loaded decoder_joint for custom vocabulary — the fused-argmax (B2) path exposes no logits, so biased "
            "decoding uses B1");
        return model;
    } catch (...) {
        logger_.warning("Custom vocabulary: failed to load decoder_joint from " + directory->string() + ": " +
                        ASRError::describe(std::current_exception()));
        return nullptr;
    }
}

std::shared_ptr<NemotronVocabularyBias> StreamingNemotronMultilingualAsrManager::makeVocabularyBias(
    const std::vector<CustomVocabularyTerm>& terms, const NemotronMultilingualTokenizer* tokenizer,
    std::int64_t vocabSize, VocabularyModels& models, const std::optional<fs::path>& modelDirectory,
    const MLModelConfiguration& configuration) const {
    // No terms or no tokenizer gives a null bias without touching the models.
    if (terms.empty() || tokenizer == nullptr) return nullptr;

    // The argmax model gives no logits to add a boost to.
    if (!models.noEncProj && models.argmax && !models.decoderJoint && !models.barePair) {
        models.decoderJoint = loadDecoderJointFor(modelDirectory, configuration);
        if (!models.decoderJoint) {
            logger_.error(
                "Custom vocabulary requires a logits-producing step decoder, but only the fused-argmax "
                "(decoder_joint_argmax) asset is loaded. Vocabulary biasing is DISABLED. Ship the "
                "decoder_joint_noencproj or decoder_joint asset to enable it.");
            return nullptr;
        }
    }

    // This count only drives the warning. The heavy terms still go to make unchanged.
    std::size_t heavy = 0;
    for (const CustomVocabularyTerm& term : terms) {
        if (term.weight() && *term.weight() > weightCeiling) ++heavy;
    }
    if (heavy > 0)
        logger_.warning("Custom vocabulary: " + std::to_string(heavy) +
                        " term(s) with weight > 6.0 use the 4.5 default instead (a weight that large is a CTC "
                        "rescoring value, not a per-token logit bonus)");

    // The tokenizer's own entries below vocab_size: a huge vocab_size over
    // a small vocabulary costs nothing.
    std::map<std::int64_t, std::string> vocabulary;
    // Ids outside [0, vocabSize) are dropped. The map keeps ids sorted, and emplace keeps the
    // first piece if an id repeats.
    for (const auto& [id, piece] : tokenizer->base().vocabulary()) {
        if (id >= 0 && id < vocabSize) vocabulary.emplace(id, piece);
    }
    std::shared_ptr<NemotronVocabularyBias> bias = NemotronVocabularyBias::make(terms, vocabulary, defaultBoost);
    // A null from make is logged and returned, which leaves biasing off.
    if (!bias) {
        logger_.warning("Custom vocabulary: no usable terms after length/weight guards");
    } else if (!models.noEncProj && models.argmax) {
        logger_.info(
            "Custom vocabulary active: preferring the logits-producing step decoder over the fused-argmax "
            "(decoder_joint_argmax) asset so emissions can be biased");
    }
    return bias;
}

}  // namespace sonvex
