/*
 * Loads the built Paraformer and SenseVoice sets once per process and precision, synthesises
 * seeded random tone scripts, and provides assertion helpers shared by the recogniser tests.
 * builtParaformer and builtSenseVoice each keep a function-local map guarded by its own mutex, so
 * repeated or concurrent calls return a reference to the same loaded set. randomScript draws
 * pieces from a vocabulary and hands them, with randomised timing, to ToneSynthesiser. spokenText
 * turns those pieces back into the text a recogniser should produce, and the expect helpers check
 * which ASRError a call throws.
 */
#include "StackedFeatureTestSupport.hpp"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <random>

#include "Platform/ML/MLPredictionFault.hpp"
#include "SonvexAudio/Core/Results/ASRError.hpp"
#include "Tests/Support/Media/MediaFixtures.hpp"
#include "Tests/Support/Media/SpoiledAudio.hpp"

namespace sonvex::stacked_test {

namespace fs = std::filesystem;
using korvane::tone::ToneSynthesiser;

fs::path builtFolder(Repo repo) { return fs::path(KORVANE_STACKED_FEATURE_MODELS_ROOT) / folderName(repo); }

// References handed out stay valid because std::map never moves its nodes on insertion; the load
// runs as an argument to emplace, so a load that throws inserts nothing and the next call tries
// again.
const ParaformerModels& builtParaformer(ParaformerPrecision precision) {
    static std::mutex lock;
    static std::map<ParaformerPrecision, ParaformerModels> loaded;
    std::lock_guard guard(lock);
    auto found = loaded.find(precision);
    if (found == loaded.end())
        found =
            loaded.emplace(precision, ParaformerModels::load(builtFolder(Repo::paraformerLargeZh), precision)).first;
    return found->second;
}

const SenseVoiceModels& builtSenseVoice(SenseVoiceEncoderPrecision precision) {
    static std::mutex lock;
    static std::map<SenseVoiceEncoderPrecision, SenseVoiceModels> loaded;
    std::lock_guard guard(lock);
    auto found = loaded.find(precision);
    if (found == loaded.end())
        found = loaded.emplace(precision, SenseVoiceModels::load(builtFolder(Repo::senseVoiceSmall), precision)).first;
    return found->second;
}

SpokenScript randomScript(const korvane::tone::ToneVocabulary& vocabulary, std::uint32_t seed, std::size_t count,
                          double amplitude) {
    // The pieces and every timing draw below come from this one engine in a fixed order, so a seed
    // reproduces the same script and audio.
    std::mt19937 random(seed);
    // The vocabulary must hold at least one token: for an empty one, size() - 1 wraps to the
    // largest size_t.
    std::uniform_int_distribution<std::size_t> pick(0, vocabulary.size() - 1);
    SpokenScript script;
    for (std::size_t index = 0; index < count; ++index)
        script.pieces.push_back(vocabulary.tokens()[pick(random)].piece);
    korvane::tone::ToneSpeechOptions options;
    // Two silent 80 ms frames keep equal tokens apart in 60 ms feature frames.
    options.gapFrames = 2 + static_cast<std::int64_t>(random() % 2);
    // Pauses between words are 0, 0.08, 0.16 or 0.24, and leading silence below is 0, 0.16 or
    // 0.32.
    options.wordPause = 0.08 * static_cast<double>(random() % 4);
    // An offset of 0 to 1199 moves the first burst off the feature frame grid.
    options.startOffset = static_cast<std::int64_t>(random() % 1200);
    options.leadingSilence = 0.16 * static_cast<double>(random() % 3);
    options.trailingSilence = 0.4;
    options.amplitude = amplitude;
    script.utterance = ToneSynthesiser::speakPieces(vocabulary, script.pieces, options);
    return script;
}

std::string spokenText(const std::vector<std::string>& pieces) {
    std::string text;
    for (const auto& piece : pieces) text += piece;
    std::string spaced;
    for (std::size_t at = 0; at < text.size();) {
        if (text.compare(at, 3, "\u2581") == 0) {
            spaced += ' ';
            at += 3;
        } else {
            spaced += text[at++];
        }
    }
    // Trims spaces at both ends; empty or all-space input returns an empty string.
    const auto first = spaced.find_first_not_of(' ');
    return first == std::string::npos ? "" : spaced.substr(first, spaced.find_last_not_of(' ') - first + 1);
}

void expectProcessingFailed(const std::function<void()>& call, const std::string& message) {
    try {
        // A normal return fails the test; only ASRError is caught, so any other exception leaves
        // the helper.
        call();
        ADD_FAILURE() << "no failure; expected " << message;
    } catch (const ASRError& error) {
        EXPECT_EQ(error.kind(), ASRError::Kind::processingFailed);
        EXPECT_EQ(std::string(error.what()), "ASR processing failed: " + message);
    }
}

void expectInvalidAudio(const std::function<void()>& call) {
    try {
        call();
        ADD_FAILURE() << "no failure; expected invalid audio";
    } catch (const ASRError& error) {
        EXPECT_EQ(error.kind(), ASRError::Kind::invalidAudioData);
        EXPECT_STREQ(error.what(), "Invalid audio data provided. Audio contains non-finite or out-of-range samples.");
    }
}

void expectSpoiledAudioRefused(
    const std::vector<float>& clean,
    const std::function<void(const std::vector<float>& samples, const std::filesystem::path& file)>& refuse,
    const std::function<void()>& cleanCall) {
    // One temporary file serves every spoiled copy; each pass overwrites it before refuse reads
    // it.
    korvane::test::TemporaryDirectory folder;
    const auto file = folder / "spoiled.wav";
    for (const auto& spoiled : korvane::test::spoiledCopies(clean)) {
        SCOPED_TRACE(spoiled.name);
        korvane::test::writeWav(file, korvane::test::WavEncoding::float32, 16000, {spoiled.samples});
        // The tally is created just before refuse and read right after it, so total() counts only
        // predictions made during the refusal.
        platform::ml::MLPredictionTally tally;
        refuse(spoiled.samples, file);
        EXPECT_EQ(tally.total(), 0) << "a model predicted";
        // Running the clean call after each refusal shows that a refused input leaves the
        // recogniser able to hear.
        cleanCall();
    }
}

double burstStart(const korvane::tone::SpokenToken& token) {
    return static_cast<double>(token.startSample) / korvane::tone::sampleRate;
}

// The end is exclusive: the start sample plus the fixed burst length, converted to seconds.
double burstEnd(const korvane::tone::SpokenToken& token) {
    return static_cast<double>(token.startSample + ToneSynthesiser::burstSamples) / korvane::tone::sampleRate;
}

}  // namespace sonvex::stacked_test
