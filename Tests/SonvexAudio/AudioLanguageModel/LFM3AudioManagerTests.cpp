// The LFM3-Audio recogniser end to end on the test set: seeded random tone
// speech transcribed offline (whole, cut at a pause, with a language) and
// live in random pieces, the generation caps, the busy flag's order, the
// live session's rules, audio no recogniser may hear, and the mended
// interplay of cancel, start and a failing append.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <random>
#include <thread>

#include "LFM3AudioTestSupport.hpp"
#include "Platform/ML/MLModel.hpp"
#include "Platform/ML/MLPredictionFault.hpp"
#include "SonvexAudio/AudioLanguageModel/LFM3AudioError.hpp"
#include "SonvexAudio/AudioLanguageModel/LFM3AudioManager.hpp"
#include "SonvexAudio/AudioLanguageModel/LFM3AudioPrompt.hpp"
#include "SonvexAudio/AudioLanguageModel/LFM3AudioTokenizer.hpp"
#include "SonvexAudio/Core/Audio/AudioWAV.hpp"
#include "Tests/Support/HubNetwork/NetworkTestSupport.hpp"
#include "Tests/Support/HubNetwork/ServedRegistry.hpp"
#include "Tests/Support/ML/ModelFixtures.hpp"
#include "Tests/Support/Media/MediaFixtures.hpp"
#include "Tests/Support/Media/SpoiledAudio.hpp"
#include "Tests/Support/Models/ModelFolders.hpp"
#include "Tools/AudioLanguageModels/LFM3AudioModelSet.hpp"
#include "Tools/ToneSpeech/ToneSynthesiser.hpp"

namespace sonvex {
namespace {

using lfm3_test::failure;

using korvane::tools::LFM3AudioModelSet;
using Ids = std::vector<std::int32_t>;

// The backbone with every call recorded; a hook runs before each forward
// (to hold it or make it fail) and a reset can be made to fail.
class WatchedModel final : public LFM3AudioLanguageModel {
public:
    explicit WatchedModel(const LFM3AudioModels& models)
        : inner_(models.config, models.embedding,
                 std::get<LFM3AudioModels::CoreMLLanguageModel>(models.languageModel).stages,
                 std::get<LFM3AudioModels::CoreMLLanguageModel>(models.languageModel).head) {}

    // Counts the reset and records a {-1} marker under the lock, then throws if this is the chosen
    // reset; the inner backbone is reset only after that check, so a refused reset leaves its
    // state as it was. With failingReset at 0 the check never fires, because the count is already
    // at least 1.
    void reset() override {
        std::size_t count;
        {
            const std::lock_guard lock(mutex_);
            count = ++resets_;
            feeds_.push_back({-1});  // a reset between the feeds
        }
        if (count == failingReset) throw LFM3AudioError::processingFailed("reset refused");
        inner_.reset();
    }
    void prepare(std::int64_t q) override { inner_.prepare(q); }
    // Records the feed's token ids, then runs the hook outside the lock with the 1-based forward
    // count. While a Gate holds a forward, other threads can still read forwards() and prompts().
    // A hook that throws stops the inner forward, but the feed stays recorded.
    std::int32_t forward(const LFM3AudioFeed& feed, const std::set<std::int32_t>& excluding) override {
        std::size_t count;
        {
            const std::lock_guard lock(mutex_);
            count = ++forwards_;
            feeds_.push_back(feed.tokenIds());
        }
        if (beforeForward) beforeForward(count);
        return inner_.forward(feed, excluding);
    }

    // Each reader takes the same lock as the recording methods, so tests on the main thread can
    // read counts while a forward is held on another thread.
    std::size_t resets() const {
        const std::lock_guard lock(mutex_);
        return resets_;
    }
    std::size_t forwards() const {
        const std::lock_guard lock(mutex_);
        return forwards_;
    }
    // Feeds of more than one row (prompts and chunks), resets as {-1}.
    std::vector<Ids> prompts() const {
        const std::lock_guard lock(mutex_);
        std::vector<Ids> result;
        // Single-token feeds (one generation step each, or a lone end-of-chunk id) are dropped;
        // reset markers and multi-row feeds are kept. For example, {7}, {-1}, {1,2,3} gives {-1},
        // {1,2,3}.
        for (const auto& feed : feeds_) {
            if (feed.size() != 1 || feed[0] == -1) result.push_back(feed);
        }
        return result;
    }

    // Every feed since the last reset, token feeds too.
    std::vector<Ids> feedsSinceReset() const {
        const std::lock_guard lock(mutex_);
        // Searches backwards for the last reset marker; base() of that reverse iterator points
        // just past it, so the result starts after it. With no reset, find returns rend, whose
        // base() is begin, so every feed is returned.
        const auto reset = std::find(feeds_.rbegin(), feeds_.rend(), Ids{-1});
        return {reset.base(), feeds_.end()};
    }

    // 1-based number of the reset that throws; 0 turns it off.
    std::size_t failingReset = 0;
    // Called before each forward on whichever thread runs it; an empty function means no hook.
    std::function<void(std::size_t)> beforeForward;

private:
    // The real backbone that every override forwards to once it has recorded the call.
    LFM3AudioCoreMLBackbone inner_;
    // Mutable so the const readers can lock it.
    mutable std::mutex mutex_;
    std::size_t resets_ = 0;
    std::size_t forwards_ = 0;
    // Token ids of every forward in order, with {-1} wherever a reset happened.
    std::vector<Ids> feeds_;
};

// Holds the first forward it sees until released.
struct Gate {
    // entered is set when the first forward arrives; the test sets go to let it continue.
    std::promise<void> entered, go;
    // Members are built in declaration order, so go already exists when its future is taken here.
    std::shared_future<void> released = go.get_future().share();

    std::function<void(std::size_t)> holdFirst() {
        // The done flag lives in the lambda's own copy, which the std::function holds. Only the
        // first forward through that function blocks; later ones pass straight on. The lambda
        // captures this, so the Gate must outlive any forward that can still reach the hook.
        return [this, done = false](std::size_t) mutable {
            if (done) return;
            done = true;
            // Reached once only, which matters because a second set_value on the same promise
            // would throw.
            entered.set_value();
            released.wait();
        };
    }
};

// Bundles the loaded models, a raw pointer to the watched backbone and the manager given that
// backbone. The pointer is taken before the unique_ptr is moved, so tests can inspect and hook the
// backbone the manager uses.
struct Recogniser {
    explicit Recogniser(const std::filesystem::path& folder, bool endless = false)
        : models(LFM3AudioModels::load(folder)) {
        // Swaps in the endless head before the backbone is built, so the WatchedModel wraps it.
        // The tests then expect the caps of 1024 tokens offline, and 48 per chunk and 96 in the
        // final live chunk.
        if (endless) {
            platform::ml::MLModelConfiguration configuration;
            std::get<LFM3AudioModels::CoreMLLanguageModel>(models.languageModel).head = platform::ml::MLModel::load(
                lfm3_test::builtFolder() / LFM3AudioModelSet::endlessHeadBundle, configuration);
        }
        auto watched = std::make_unique<WatchedModel>(models);
        model = watched.get();
        manager = std::make_unique<LFM3AudioManager>(models, std::move(watched));
    }
    LFM3AudioModels models;
    WatchedModel* model = nullptr;
    std::unique_ptr<LFM3AudioManager> manager;
};

std::vector<float> silence(double seconds) {
    // At 16 kHz, 0.5 s gives 8000 zero samples; the size is truncated toward zero.
    return std::vector<float>(static_cast<std::size_t>(seconds * 16000), 0.0f);
}

// a is taken by value, so the caller's vector is unchanged; for example, joining 3 and 2 samples
// returns 5.
std::vector<float> joined(std::vector<float> a, const std::vector<float>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Counts runs of characters other than a space; only ' ' separates. For example, " w4 w4 w17"
// gives 3, and the leading space adds nothing.
std::size_t words(const std::string& text) {
    std::size_t count = 0;
    bool inWord = false;
    for (const char c : text) {
        if (c != ' ' && !inWord) ++count;
        inWord = c != ' ';
    }
    return count;
}

// Live: the samples in random pieces (empty ones too), then the finish.
std::string streamed(LFM3AudioManager& manager, const std::vector<float>& samples, std::mt19937& random) {
    manager.startLiveTranscription();
    std::size_t at = 0;
    std::string last;
    while (at < samples.size()) {
        // One draw in four gives an empty piece; otherwise the size is below 30000, and it is
        // always clipped to what is left. For example, with 16000 samples left, a draw of 25000
        // appends 16000.
        const std::size_t size = std::min<std::size_t>(random() % 4 == 0 ? 0 : random() % 30000, samples.size() - at);
        last = manager.appendLiveAudio(std::span<const float>(samples.data() + at, size));
        at += size;
        // After each append, the stored transcript must equal what that append returned.
        EXPECT_EQ(manager.liveTranscript(), last);
    }
    // The finish's text, not the last append's, is what the caller compares with the offline
    // result.
    return manager.finishLiveTranscription();
}

// Whether a call started on another thread is still waiting (for the busy
// flag) a while later.
bool stillWaiting(const std::future<void>& call) {
    // A timeout after 200 ms means the call has not yet returned.
    return call.wait_for(std::chrono::milliseconds(200)) == std::future_status::timeout;
}

class LFM3AudioManagerTest : public ::testing::Test {
protected:
    // Two recognisers are shared by the tests that set no hooks and no failing reset; tests that
    // do set them build their own, so the shared backbones keep their default behaviour.
    static void SetUpTestSuite() {
        offline = new Recogniser(lfm3_test::builtFolder());
        live = new Recogniser(lfm3_test::liveFolder());
    }
    static void TearDownTestSuite() {
        delete offline;
        delete live;
    }
    static Recogniser* offline;
    static Recogniser* live;
};
Recogniser* LFM3AudioManagerTest::offline = nullptr;
Recogniser* LFM3AudioManagerTest::live = nullptr;

TEST_F(LFM3AudioManagerTest, RandomSpeechTranscribesOfflineAndLiveAlike) {
    // A fixed seed makes the live piece sizes the same on every run; the same generator carries on
    // across all the scripts.
    std::mt19937 random(57);
    const std::vector<std::pair<std::uint64_t, double>> scripts{{1, 6},  {2, 22}, {3, 39.9}, {4, 3},
                                                                {5, 15}, {6, 9},  {7, 31}};
    for (const auto& [seed, seconds] : scripts) {
        const auto script = lfm3_test::randomScript(seed, seconds);
        SCOPED_TRACE(script.description());
        const auto slots = lfm3_test::slotsOf(script);
        const auto result = offline->manager->transcribe(script.utterance.samples);
        EXPECT_EQ(result.text, lfm3_test::spokenText(slots));
        EXPECT_EQ(result.tokenCount, static_cast<std::int64_t>(slots.size()));
        // Duration is samples over 16000; for example, 96000 samples give 6.0 s.
        EXPECT_DOUBLE_EQ(result.audioDuration, static_cast<double>(script.utterance.samples.size()) / 16000);
        EXPECT_GT(result.rtfx(), 0);
        // The live pack gives the same, whole or streamed in random pieces.
        EXPECT_EQ(live->manager->transcribe(script.utterance.samples).text, result.text);
        EXPECT_EQ(streamed(*live->manager, script.utterance.samples, random), result.text);
    }
}

TEST_F(LFM3AudioManagerTest, LongRecordingsAreCutInAPauseAndJoined) {
    korvane::test::ToneScriptOptions options;
    // 641600 / 16000 = 40.1 s.
    options.minSamples = 641'600;  // 40.1 s
    options.maxSamples = 641'600;
    options.maxPause = 2.0;
    options.noiseChance = 0;
    std::vector<int> all;
    // Slots 0 to 30, so all 31 may be spoken.
    for (int s = 0; s < 31; ++s) all.push_back(s);
    const auto script = korvane::test::randomToneScript(40, all, options);
    ASSERT_EQ(script.utterance.samples.size(), 641'600u);
    // Counted as a difference, because the shared recogniser has already served other tests.
    const auto resetsBefore = offline->model->resets();
    const auto result = offline->manager->transcribe(script.utterance.samples);
    // Two resets mean the recording was run as two pieces.
    EXPECT_EQ(offline->model->resets() - resetsBefore, 2u);
    EXPECT_EQ(result.text, lfm3_test::spokenText(lfm3_test::slotsOf(script))) << script.description();
}

TEST_F(LFM3AudioManagerTest, PromptsEmptyInputAndGenerationCaps) {
    LFM3AudioTokenizer tokenizer(offline->models.tokenizerURL);
    const auto tone = korvane::tone::ToneSynthesiser::speakSlots({5, 9});
    // With a language, the system prompt names it.
    offline->manager->transcribe(tone.samples, "English");
    // The last multi-row feed is this call's prompt; the generation steps after it are
    // single-token feeds and are filtered out.
    const auto prompt = tokenizer.decode(offline->model->prompts().back(), false);
    // rfind at position 0 returning 0 tests that the text starts with this prefix.
    EXPECT_EQ(
        prompt.rfind("<|startoftext|><|im_start|>system\nPerform ASR in English.<|im_end|>\n<|im_start|>user\n", 0), 0u)
        << prompt;
    // The suffix is 33 characters: 10 for "<|im_end|>", 1 for the newline, 12 for "<|im_start|>",
    // 9 for "assistant" and 1 more for the newline.
    EXPECT_EQ(prompt.substr(prompt.size() - 33), "<|im_end|>\n<|im_start|>assistant\n");
    offline->manager->transcribe(tone.samples);
    // Without a language the system line has no "in"; 27 is the 15 characters of "<|startoftext|>"
    // plus the 12 of "<|im_start|>".
    EXPECT_EQ(tokenizer.decode(offline->model->prompts().back(), false).find("system\nPerform ASR.<|im_end|>"), 27u);
    // Whatever the text, the pack's tokenizer yields only rows its small table holds.
    std::mt19937 random(336);
    const char* const pieces[] = {"<|im_start|>", "<|im_end|>", " w7", "Perform ASR in ", "é", "日本",
                                  "🎙",         "\n",         "x"};
    std::string text;
    // 400 pieces drawn with the fixed seed, mixing special tokens, multi-byte UTF-8 and newlines.
    for (int i = 0; i < 400; ++i) text += pieces[random() % std::size(pieces)];
    const Ids ids = tokenizer.encode(text);
    EXPECT_LT(*std::max_element(ids.begin(), ids.end()), LFM3AudioModelSet::offlineTableRows);
    // Decoding the ids must give back exactly the same text.
    EXPECT_EQ(tokenizer.decode(ids, false), text);

    // Empty input: one piece of one row, nothing said.
    const auto empty = offline->manager->transcribe(std::vector<float>{});
    const Ids emptyPrompt = offline->model->prompts().back();
    // Each audio row appears as one placeholder id, so the count is the number of rows in the
    // prompt.
    const auto rows = std::count(emptyPrompt.begin(), emptyPrompt.end(), LFM3AudioManager::placeholderId);
    EXPECT_EQ(rows, 1);
    EXPECT_EQ(empty.text, "");
    EXPECT_EQ(empty.tokenCount, 0);
    EXPECT_EQ(empty.audioDuration, 0);
    // With zero duration, rtfx comes out as 0.
    EXPECT_EQ(empty.rtfx(), 0);

    // A head that never ends: 1024 tokens per piece.
    Recogniser endless(lfm3_test::builtFolder(), true);
    // A head that never ends must still stop at 1024 tokens, each of which decodes to one word.
    const auto capped = endless.manager->transcribe(tone.samples);
    EXPECT_EQ(capped.tokenCount, 1024);
    EXPECT_EQ(words(capped.text), 1024u);
}

TEST_F(LFM3AudioManagerTest, FilesAreConvertedFirst) {
    platform::ml::testing::ScratchFolder scratch;
    const auto tone = korvane::tone::ToneSynthesiser::speakSlots({14, 29, 29});
    // The tone is written out as WAV bytes at 16 kHz.
    const auto bytes = AudioWAV::data(tone.samples, 16000, false);
    const auto file = scratch / "speech.wav";
    testing::writeFile(file, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    const auto result = offline->manager->transcribe(file);
    EXPECT_EQ(result.text, "w14 w29 w29");
    // The decoded file must keep the tone's length within 1 ms.
    EXPECT_NEAR(result.audioDuration, tone.seconds(), 1e-3);
    // A missing file must make the call throw.
    EXPECT_NE(failure([&] { offline->manager->transcribe(scratch / "missing.wav"); }), "no error");
    // After the failed call, the manager still transcribes.
    EXPECT_EQ(offline->manager->transcribe(tone.samples).text, "w14 w29 w29");
}

TEST_F(LFM3AudioManagerTest, CallsRunInCallOrderAndAFailedCallReleasesTheFlag) {
    Recogniser recogniser(lfm3_test::builtFolder());
    const auto tone = korvane::tone::ToneSynthesiser::speakSlots({2, 3});
    Gate gate;
    // Holds call A inside its first forward, while it has the manager busy.
    recogniser.model->beforeForward = gate.holdFirst();
    auto first = std::async(std::launch::async, [&] { return recogniser.manager->transcribe(tone.samples, "A"); });
    // Waits until A is inside the forward, so B and C must queue behind it.
    gate.entered.get_future().wait();
    std::vector<std::future<LFM3AudioTranscription>> later;
    for (const char* language : {"B", "C"}) {
        later.push_back(std::async(std::launch::async, [&, language] {
            return recogniser.manager->transcribe(tone.samples, std::string(language));
        }));
        // The 200 ms gaps make B reach the queue before C.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    const auto heldFrom = std::chrono::steady_clock::now();
    gate.go.set_value();
    const auto a = first.get();
    const auto b = later[0].get();
    const auto c = later[1].get();
    const std::chrono::duration<double> sinceRelease = std::chrono::steady_clock::now() - heldFrom;
    // A waited at least the two 200 ms sleeps before release, so more than 0.3 s.
    EXPECT_GT(a.processingTime, 0.3);  // it was held
    // B and C together took no longer than the time since release, with 50 ms slack. This shows
    // processingTime leaves out the time a call spent queued.
    EXPECT_LT(b.processingTime + c.processingTime, sinceRelease.count() + 0.05);
    LFM3AudioTokenizer tokenizer(recogniser.models.tokenizerURL);
    std::string order;
    for (const auto& prompt : recogniser.model->prompts()) {
        const auto text = tokenizer.decode(prompt, false);
        // "Perform ASR in " is 15 characters, so the character after it is the language letter;
        // the prompts' order therefore gives the order the calls ran in.
        if (const auto at = text.find("Perform ASR in "); at != std::string::npos) order += text[at + 15];
    }
    EXPECT_EQ(order, "ABC");
    EXPECT_EQ(a.text, "w2 w3");
    EXPECT_EQ(c.text, "w2 w3");

    // The second of three pieces fails: no text, and the manager goes on.
    recogniser.model->beforeForward = {};
    // The second reset from here throws, so the second of long70's three pieces fails.
    recogniser.model->failingReset = recogniser.model->resets() + 2;
    // One tone, then 69 s of silence, then another tone: long enough to be cut.
    const auto long70 = joined(joined(tone.samples, silence(69)), tone.samples);
    EXPECT_EQ(failure([&] { recogniser.manager->transcribe(long70); }), "LFM3-Audio processing failed: reset refused");
    // The failed call must not leave the manager busy.
    EXPECT_EQ(recogniser.manager->transcribe(tone.samples).text, "w2 w3");
}

TEST_F(LFM3AudioManagerTest, LiveChunksRestartsAndCaps) {
    Recogniser recogniser(lfm3_test::liveFolder());
    auto& manager = *recogniser.manager;
    auto& model = *recogniser.model;
    LFM3AudioTokenizer tokenizer(recogniser.models.tokenizerURL);
    const Ids livePromptIds = tokenizer.encode(livePrompt());
    // Builds the lead ids followed by the given number of placeholder rows.
    const auto chunkOf = [&](const Ids& lead, std::size_t rows) {
        Ids ids = lead;
        ids.insert(ids.end(), rows, LFM3AudioManager::placeholderId);
        return ids;
    };

    // Half a second makes no chunk; one second makes one, from a reset and the live prompt.
    manager.startLiveTranscription();
    // Half a second is not enough for a chunk, so the model is neither reset nor run.
    EXPECT_EQ(manager.appendLiveAudio(silence(0.5)), "");
    EXPECT_EQ(model.forwards(), 0u);
    EXPECT_EQ(model.resets(), 0u);
    EXPECT_EQ(manager.appendLiveAudio(silence(0.5)), "");
    // The second half makes a full second: one reset, then the live prompt with 12 rows. As the
    // 96-frame case below shows, 96 frames make one chunk of 12 rows.
    EXPECT_EQ(model.prompts(), (std::vector<Ids>{{-1}, chunkOf(livePromptIds, 12)}));
    // 32 chunks: the 32nd starts over from the live prompt, the tokens stay.
    const auto tone = korvane::tone::ToneSynthesiser::speakSlots({4, 4, 17});
    const auto spoken = joined(tone.samples, silence(1));
    // Live append text starts with a space before the first word.
    EXPECT_EQ(manager.appendLiveAudio(spoken), " w4 w4 w17");
    // 30 s in all make 31 chunks (2998 frames); the next second makes the 32nd.
    manager.appendLiveAudio(std::vector<float>(480000 - 16000 - spoken.size(), 0.0f));
    EXPECT_EQ(model.resets(), 1u);
    // One more second of audio, with the tone inside it, completes the 32nd chunk.
    manager.appendLiveAudio(joined(silence(0.5), joined(tone.samples, silence(0.5))));
    EXPECT_EQ(model.resets(), 2u);
    const auto prompts = model.prompts();
    // The search starts at index 2 to skip the first reset and the first chunk.
    const auto restart = std::find(prompts.begin() + 2, prompts.end(), Ids{-1});
    ASSERT_NE(restart, prompts.end());
    EXPECT_EQ(restart - prompts.begin(), 1 + 31);  // after the first reset and 31 chunks
    EXPECT_EQ(*(restart + 1), chunkOf(livePromptIds, 12));
    // Chunks after the first are led by the end-of-chunk id instead of the prompt.
    EXPECT_EQ(*(restart - 1), chunkOf({LFM3AudioManager::endOfChunkId}, 12));
    // The finish joins all the text without the leading space and keeps the words from before the
    // restart.
    EXPECT_EQ(manager.finishLiveTranscription(), "w4 w4 w17 w4 w4 w17");

    // Finish at once: one final chunk of one row; then no session.
    manager.startLiveTranscription();
    const auto before = model.prompts().size();
    EXPECT_EQ(manager.finishLiveTranscription(), "");
    // Two more entries: the reset, then the final chunk.
    EXPECT_EQ(model.prompts().size(), before + 2);
    EXPECT_EQ(model.prompts().back(), chunkOf(livePromptIds, 1));
    // The finish ended the session, so a second finish is refused.
    EXPECT_EQ(failure([&] { manager.finishLiveTranscription(); }),
              "No LFM3-Audio live transcription session; call startLiveTranscription() first");

    // Audio that ends on a chunk's last frame: the final chunk has no rows
    // and runs from the pending end-of-chunk id alone.
    manager.startLiveTranscription();
    // 400 + 160 × 95 = 15600 samples, which is 96 frames: exactly one chunk with nothing left
    // over.
    manager.appendLiveAudio(std::vector<float>(400 + 160 * 95, 0.0f));
    EXPECT_EQ(model.prompts().back(), chunkOf(livePromptIds, 12));
    EXPECT_EQ(manager.finishLiveTranscription(), "");
    // The silent chunk generated nothing, so the lone end-of-chunk feed follows it directly.
    EXPECT_EQ(model.feedsSinceReset(),
              (std::vector<Ids>{chunkOf(livePromptIds, 12), {LFM3AudioManager::endOfChunkId}}));

    // A head that never ends: 48 tokens a chunk, 96 in the final one.
    Recogniser endless(lfm3_test::liveFolder(), true);
    endless.manager->startLiveTranscription();
    // The cap is 48 tokens for a chunk.
    EXPECT_EQ(words(endless.manager->appendLiveAudio(silence(1))), 48u);
    // The final chunk may add up to 96 more, so the finish holds 144 words.
    EXPECT_EQ(words(endless.manager->finishLiveTranscription()), 48u + 96u);
}

TEST_F(LFM3AudioManagerTest, LiveSessionRules) {
    // This uses the shared live recogniser, so the test must end with no session open.
    auto& manager = *live->manager;
    const std::string noSession = "No LFM3-Audio live transcription session; call startLiveTranscription() first";
    const std::string active = "A LFM3-Audio live transcription session is active; finish it first";
    EXPECT_EQ(failure([&] { manager.appendLiveAudio(silence(1)); }), noSession);
    EXPECT_EQ(failure([&] { manager.finishLiveTranscription(); }), noSession);
    // Cancelling with no session open does not throw.
    manager.cancelLiveTranscription();
    EXPECT_EQ(manager.liveTranscript(), "");

    const auto tone = korvane::tone::ToneSynthesiser::speakSlots({8});
    manager.startLiveTranscription();
    const auto text = manager.appendLiveAudio(joined(tone.samples, silence(1)));
    EXPECT_EQ(text, " w8");
    EXPECT_EQ(failure([&] { manager.startLiveTranscription(); }), active);
    // While a session is open, offline calls are refused too.
    EXPECT_EQ(failure([&] { manager.transcribe(tone.samples); }), active);
    EXPECT_EQ(manager.liveTranscript(), text);
    manager.cancelLiveTranscription();
    EXPECT_EQ(manager.liveTranscript(), "");
    manager.startLiveTranscription();
    // An empty append is accepted and returns no text.
    EXPECT_EQ(manager.appendLiveAudio({}), "");
    EXPECT_EQ(manager.finishLiveTranscription(), "");
    EXPECT_EQ(manager.transcribe(tone.samples).text, "w8");
}

// A NaN, an infinity or a sample past the SDK's range is no sound: each entry
// refuses audio holding one, wherever it lies, before any model runs, and a
// live session goes on as if the refused append had not been made.
TEST_F(LFM3AudioManagerTest, AudioNoRecogniserMayHearIsRefusedAtEveryEntry) {
    auto& manager = *live->manager;
    const auto script = lfm3_test::randomScript(23, 5);
    const auto clean = joined(script.utterance.samples, silence(1));
    const std::string spoken = lfm3_test::spokenText(lfm3_test::slotsOf(script));
    const std::string refused = "LFM3-Audio processing failed: audio contains non-finite or out-of-range samples";
    // Each refused call must throw the refusal message, while no prediction is counted and the
    // backbone's forward and reset counts stay unchanged.
    const auto refusedWithoutAModel = [&](const std::function<void()>& call) {
        const auto forwards = live->model->forwards();
        const auto resets = live->model->resets();
        platform::ml::MLPredictionTally tally;
        EXPECT_EQ(failure(call), refused);
        EXPECT_EQ(tally.total(), 0) << "a model predicted";
        EXPECT_EQ(live->model->forwards(), forwards);
        EXPECT_EQ(live->model->resets(), resets);
    };
    const auto spoiled = korvane::test::spoiledCopies(clean, true);
    platform::ml::testing::ScratchFolder scratch;
    const auto file = scratch / "spoiled.wav";
    for (const auto& each : spoiled) {
        SCOPED_TRACE(each.name);
        // The same spoiled samples are written as a float32 WAV, so the file route is checked as
        // well.
        korvane::test::writeWav(file, korvane::test::WavEncoding::float32, 16000, {each.samples});
        refusedWithoutAModel([&] { manager.transcribe(each.samples); });
        refusedWithoutAModel([&] { manager.transcribe(file); });
    }
    // After all the refusals, clean audio still transcribes in full.
    EXPECT_EQ(manager.transcribe(clean).text, spoken);

    manager.startLiveTranscription();
    const auto half = clean.begin() + static_cast<std::ptrdiff_t>(clean.size() / 2);
    // Opens a session and feeds the first half, so each refusal below arrives mid-session.
    const auto heard = manager.appendLiveAudio(std::vector<float>(clean.begin(), half));
    for (const auto& each : spoiled) {
        SCOPED_TRACE(each.name);
        refusedWithoutAModel([&] { manager.appendLiveAudio(each.samples); });
        // A refused append must leave the transcript as it was.
        EXPECT_EQ(manager.liveTranscript(), heard);
    }
    manager.appendLiveAudio(std::vector<float>(half, clean.end()));
    // The finish matches the offline text, so the refused appends left nothing behind.
    EXPECT_EQ(manager.finishLiveTranscription(), spoken);
}

// A record with a model missing is refused when the manager is made, naming
// what is missing; a whole record still reads.
TEST_F(LFM3AudioManagerTest, RecordsWithoutTheirModelsAreRefused) {
    const auto& models = offline->models;
    // These are copies of the shared models, so the recogniser itself is untouched.
    auto noHead = models;
    std::get<LFM3AudioModels::CoreMLLanguageModel>(noHead.languageModel).head = nullptr;
    auto noStage = models;
    // Replaces one stage with a loaded, empty model; the expected message names it as stage 1 of q
    // 1.
    std::get<LFM3AudioModels::CoreMLLanguageModel>(noStage.languageModel)
        .stages.insert_or_assign("1:q1_s256", LFM3AudioStageModel::loaded(nullptr));
    const std::vector<std::pair<LFM3AudioModels, std::string>> cases = {
        {noHead, "Invalid LFM3-Audio model: No model: head"},
        {noStage, "Invalid LFM3-Audio model: No model: backbone stage 1 of q 1"},
    };
    // Building the manager from the models alone must throw the message for each case.
    for (const auto& c : cases) EXPECT_EQ(failure([&] { LFM3AudioManager manager(c.first); }), c.second);
    const auto script = lfm3_test::randomScript(24, 4);
    // The untouched models still build a working manager.
    EXPECT_EQ(LFM3AudioManager(models).transcribe(script.utterance.samples).text,
              lfm3_test::spokenText(lfm3_test::slotsOf(script)));
}

TEST_F(LFM3AudioManagerTest, CancelAndStartDuringAnAppendKeepTheNewSession) {
    Recogniser recogniser(lfm3_test::liveFolder());
    auto& manager = *recogniser.manager;
    const auto tone = korvane::tone::ToneSynthesiser::speakSlots({6, 1});
    manager.startLiveTranscription();
    Gate gate;
    // Holds the append at its first forward, so it is still running while cancel and start are
    // called.
    recogniser.model->beforeForward = gate.holdFirst();
    auto append =
        std::async(std::launch::async, [&] { return manager.appendLiveAudio(joined(tone.samples, silence(1))); });
    gate.entered.get_future().wait();
    manager.cancelLiveTranscription();  // at once, the append still runs
    EXPECT_EQ(manager.liveTranscript(), "");
    // Started while the append is held; it must wait for that append.
    auto start = std::async(std::launch::async, [&] { manager.startLiveTranscription(); });
    EXPECT_TRUE(stillWaiting(start));
    gate.go.set_value();
    // The cancelled append still runs to its end and returns its own text.
    EXPECT_EQ(append.get(), " w6 w1");
    start.get();
    EXPECT_EQ(manager.liveTranscript(), "");  // the old append stored nothing
    // The new session starts clean and hears this audio alone.
    EXPECT_EQ(manager.appendLiveAudio(joined(tone.samples, silence(1))), " w6 w1");
    EXPECT_EQ(manager.finishLiveTranscription(), "w6 w1");
}

TEST_F(LFM3AudioManagerTest, AStartDuringAFinishWaitsForIt) {
    Recogniser recogniser(lfm3_test::liveFolder());
    auto& manager = *recogniser.manager;
    const auto tone = korvane::tone::ToneSynthesiser::speakSlots({9, 27, 9});
    manager.startLiveTranscription();
    manager.appendLiveAudio(joined(silence(0.5), tone.samples));
    Gate gate;
    recogniser.model->beforeForward = gate.holdFirst();
    // The finish is held at its first forward.
    auto finish = std::async(std::launch::async, [&] { return manager.finishLiveTranscription(); });
    gate.entered.get_future().wait();
    auto start = std::async(std::launch::async, [&] { manager.startLiveTranscription(); });
    // The start waits for the held finish.
    EXPECT_TRUE(stillWaiting(start));
    gate.go.set_value();
    EXPECT_EQ(finish.get(), "w9 w27 w9");  // its encoder caches were not reset under it
    start.get();
    // Leaves no session open.
    manager.cancelLiveTranscription();
}

TEST_F(LFM3AudioManagerTest, AStartWaitsForAnOfflineCallQueuedBeforeIt) {
    Recogniser recogniser(lfm3_test::liveFolder());
    auto& manager = *recogniser.manager;
    const auto held = korvane::tone::ToneSynthesiser::speakSlots({1});
    const auto queued = korvane::tone::ToneSynthesiser::speakSlots({2, 5}).samples;
    const auto spoken = korvane::tone::ToneSynthesiser::speakSlots({5, 7});
    // The live functions loaded, so the start itself is quick.
    manager.startLiveTranscription();
    manager.cancelLiveTranscription();
    Gate gate;
    recogniser.model->beforeForward = gate.holdFirst();
    // The first offline call is held at its first forward.
    auto first = std::async(std::launch::async, [&] { return manager.transcribe(held.samples).text; });
    gate.entered.get_future().wait();
    auto second = std::async(std::launch::async, [&] { return manager.transcribe(queued).text; });
    // Gives the second call time to queue before the start is made.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    auto start = std::async(std::launch::async, [&] { manager.startLiveTranscription(); });
    // The start queues behind both offline calls.
    EXPECT_TRUE(stillWaiting(start));
    gate.go.set_value();
    EXPECT_EQ(first.get(), "w1");
    EXPECT_EQ(second.get(), "w2 w5");  // the whole call ran before the session opened
    start.get();
    EXPECT_EQ(manager.appendLiveAudio(joined(spoken.samples, silence(1))), " w5 w7");
    EXPECT_EQ(manager.finishLiveTranscription(), "w5 w7");
}

TEST_F(LFM3AudioManagerTest, AFailedAppendLosesItsAudioAndTheNextChunkStartsClean) {
    Recogniser recogniser(lfm3_test::liveFolder());
    auto& manager = *recogniser.manager;
    auto& model = *recogniser.model;
    const auto first = korvane::tone::ToneSynthesiser::speakSlots({11, 12});
    const auto lost = korvane::tone::ToneSynthesiser::speakSlots({20, 21, 22});
    const auto after = korvane::tone::ToneSynthesiser::speakSlots({3, 3});
    manager.startLiveTranscription();
    EXPECT_EQ(manager.appendLiveAudio(joined(first.samples, silence(1))), " w11 w12");
    // The lost audio's second chunk fails after its first went through.
    const std::size_t failAt = model.forwards() + 6;
    // Throws on that forward only; every other forward runs normally.
    model.beforeForward = [&](std::size_t count) {
        if (count == failAt) throw LFM3AudioError::processingFailed("stage lost");
    };
    EXPECT_EQ(failure([&] { manager.appendLiveAudio(joined(lost.samples, silence(2))); }),
              "LFM3-Audio processing failed: stage lost");
    model.beforeForward = {};
    // The failed append's audio, including its chunk that went through, adds no text.
    EXPECT_EQ(manager.liveTranscript(), " w11 w12");
    const auto resets = model.resets();
    EXPECT_EQ(manager.appendLiveAudio(joined(silence(0.5), joined(after.samples, silence(1)))), " w11 w12 w3 w3");
    // The next chunk starts from a fresh reset.
    EXPECT_EQ(model.resets(), resets + 1);
    LFM3AudioTokenizer tokenizer(recogniser.models.tokenizerURL);
    const Ids livePromptIds = tokenizer.encode(livePrompt());
    const auto prompts = model.prompts();
    const auto restart = std::find(prompts.rbegin(), prompts.rend(), Ids{-1});
    ASSERT_NE(restart, prompts.rbegin());
    // restart is a reverse iterator, so stepping back by one gives the feed after the last reset.
    // Only the prompt's length is compared, leaving the chunk's rows out.
    EXPECT_TRUE(std::equal(livePromptIds.begin(), livePromptIds.end(), (restart - 1)->begin()));
    EXPECT_EQ(manager.finishLiveTranscription(), "w11 w12 w3 w3");
}

TEST(LFM3AudioManagerHub, ServedPackTranscribes) {
    testing::ServedRegistry registry;
    // The built pack is served as the repository the manager downloads from.
    registry.serveFolder(Repo::lfm3Audio, lfm3_test::builtFolder());
    platform::ml::testing::ScratchFolder scratch;
    // Allows network access for this scope.
    testing::ScopedOfflineMode online(false);
    // Points XDG_DATA_HOME at the scratch folder, so the download lands there.
    testing::ScopedEnvironment data("XDG_DATA_HOME", (scratch / "data").string());
    const auto script = lfm3_test::randomScript(9, 8);
    const auto manager = LFM3AudioManager::downloadAndLoad();
    EXPECT_EQ(manager->backend(), LFM3AudioBackend::coreML);
    // The served pack does not include speech.
    EXPECT_FALSE(manager->includesSpeech());
    EXPECT_EQ(manager->transcribe(script.utterance.samples).text, lfm3_test::spokenText(lfm3_test::slotsOf(script)));
}

}  // namespace
}  // namespace sonvex
