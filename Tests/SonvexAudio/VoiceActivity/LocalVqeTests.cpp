/*
 * Tests for LocalVqeManager and its streams, run against small models written by LocalVqeModelSet
 * whose enhanced output is mic minus reference, so every expected result is the `clean` signal
 * built here. A manager is made from a config, and then fetched through a served hub repository,
 * or given a loaded bundle or a folder. Streams take mic and reference blocks of any length, run
 * the model once per full chunk, and return output only after a delay that flush() hands back. The
 * later tests cover contract checks made at the first stream, faulty outputs, length errors, file
 * inputs, and how callers that share one stream wait, are admitted in order and can be cancelled.
 */
#include "Platform/ML/MLModel.hpp"
#include "Platform/ML/MLPredictionFault.hpp"
#include "SonvexAudio/Core/Catalogue/ModelNames.hpp"
#include "SonvexAudio/VoiceActivity/LocalVqeError.hpp"
#include "SonvexAudio/VoiceActivity/LocalVqeManager.hpp"
#include "Tests/Support/HubNetwork/NetworkTestSupport.hpp"
#include "Tests/Support/Media/MediaFixtures.hpp"
#include "Tools/EnhancementModels/LocalVqeModelSet.hpp"

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <random>
#include <thread>

namespace sonvex {
namespace {

namespace fs = std::filesystem;
using namespace testing;
using korvane::tools::LocalVqeModelSet;

// Both chunk sizes: the tests below show samplesPerCall as 256 for realtime16ms and 4096 for
// batch256ms.
constexpr LocalVqeChunk chunks[] = {LocalVqeChunk::realtime16ms, LocalVqeChunk::batch256ms};

// A voice-like tone (110 Hz and two harmonics) heard together with the echo
// of the far end.
std::vector<float> voice(std::size_t count) {
    std::vector<float> samples = korvane::test::sine(count, 110, 16000, 0.3f);
    const auto second = korvane::test::sine(count, 220, 16000, 0.15f);
    const auto third = korvane::test::sine(count, 330, 16000, 0.05f);
    for (std::size_t i = 0; i < count; ++i) samples[i] += second[i] + third[i];
    return samples;
}

struct Signals {
    std::vector<float> mic;
    std::vector<float> reference;
    std::vector<float> clean;  // mic - reference, as the model computes it
};

// The voice is mixed with noise that acts as the echo, so mic = voice + reference. `clean` is then
// computed as mic - reference rather than copied from the voice, because in float arithmetic (v +
// r) - r need not equal v. Only the recomputed value matches the model's own subtraction bit for
// bit, which lets the tests compare with EXPECT_EQ.
Signals signals(std::size_t count, std::uint32_t seed = 7) {
    Signals s;
    s.reference = korvane::test::noise(count, 0.2f, seed);
    s.mic = voice(count);
    for (std::size_t i = 0; i < count; ++i) s.mic[i] += s.reference[i];
    for (std::size_t i = 0; i < count; ++i) s.clean.push_back(s.mic[i] - s.reference[i]);
    return s;
}

// Returns a copy of the LocalVqeError that the body throws. When nothing is thrown it records a
// test failure and returns an unrelated notInitialized error, so callers can still read kind() and
// detail(). Exceptions of any other type pass through.
LocalVqeError localVqeErrorOf(const std::function<void()>& body) {
    try {
        body();
    } catch (const LocalVqeError& error) {
        return error;
    }
    ADD_FAILURE() << "no LocalVqeError";
    return LocalVqeError::notInitialized();
}

class LocalVqeTest : public NetworkTest {
protected:
    // Each call writes a new bundle, numbered by `written`, so no two managers share a path. The
    // admission test relies on this numbering to name the hold after the most recently written
    // bundle.
    LocalVqeManager manager(LocalVqeChunk chunk, const LocalVqeModelSet::Options& options = {}) {
        const fs::path bundle = scratch / ("model-" + std::to_string(++written) + ".mlmodelc");
        LocalVqeModelSet::writeModel(bundle, static_cast<std::int64_t>(samplesPerCall(chunk)), options);
        return LocalVqeManager({LocalVqeVariant::v13, chunk, platform::ml::MLComputeUnits::cpuOnly},
                               platform::ml::MLModel::load(bundle));
    }
    int written = 0;
    // Hub downloads land under scratch/data; the test below checks a downloaded file there.
    ScopedEnvironment dataHome{"XDG_DATA_HOME", (scratch / "data").string()};
};

TEST_F(LocalVqeTest, EchoIsRemovedThroughTheHubForEveryConfiguration) {
    // Publishes the written model set under the repository the registry resolves for LocalVQE, so
    // the managers made from a config fetch from the test server.
    ServedRepository served(server, ModelRegistry::effectiveRepo(remotePath(Repo::localVqe)));
    served.addFolder(LocalVqeModelSet::write(scratch / "published"), "");
    served.publish();
    const Signals s = signals(20000);

    // The default config loads through the hub at construction; the log line and the requests
    // checked below come from this one load.
    const LocalVqeManager byDefault(LocalVqeConfig::defaultConfig());
    EXPECT_EQ(byDefault.config(),
              (LocalVqeConfig{LocalVqeVariant::v13, LocalVqeChunk::batch256ms, platform::ml::MLComputeUnits::cpuOnly}));
    EXPECT_EQ(byDefault.makeStream()->samplesPerCall(), 4096u);
    EXPECT_TRUE(log.contains("LocalVQE v1.3/256ms loaded in ", "LocalVqeManager"));
    // Only the configured model was fetched.
    std::size_t fetched = 0;
    // A path holding "/resolve/" is a file fetch; the bool adds as 0 or 1, so this counts fetches.
    for (const auto& request : server.requests()) fetched += request.path.find("/resolve/") != std::string::npos;
    EXPECT_GT(fetched, 0u);
    for (const auto& request : server.requests()) {
        if (request.path.find("/resolve/") != std::string::npos) {
            EXPECT_NE(request.path.find("localvqe-v1.3-4.8M-256ms.mlmodelc/"), std::string::npos) << request.path;
        }
    }

    // Each variant with each chunk is fetched on demand and must give `clean` exactly; the file
    // check below shows that a non-default variant was stored too.
    for (const auto variant : platform::EnumCases<LocalVqeVariant>::values) {
        for (const auto chunk : chunks) {
            const LocalVqeManager manager({variant, chunk, platform::ml::MLComputeUnits::cpuOnly});
            EXPECT_TRUE(manager.isAvailable());
            EXPECT_EQ(manager.process(s.mic, s.reference), s.clean) << toString(variant) << toString(chunk);
        }
    }
    EXPECT_TRUE(fs::exists(scratch / "data" / "SonvexAudio" / "Models" / "localvqe" /
                           ModelNames::LocalVQE::modelFile(LocalVqeVariant::v12, LocalVqeChunk::realtime16ms)));
}

// Splits the signal into random blocks of 1 to 10000 samples. The fixed seed makes the splits the
// same on every run.
TEST_F(LocalVqeTest, AnySplitOfASignalGivesTheWholeSignalsOutput) {
    const Signals s = signals(60000);
    std::mt19937 random(20261212);
    std::uniform_int_distribution<std::size_t> blockLength(1, 10000);
    for (const auto chunk : chunks) {
        const LocalVqeManager vqe = manager(chunk);
        const std::vector<float> whole = vqe.process(s.mic, s.reference);
        // The whole-signal output is the reference that every split run must reproduce.
        ASSERT_EQ(whole, s.clean);
        const auto stream = vqe.makeStream();
        // Several runs on one stream: each starts from zero states and drops
        // the delay again.
        for (int run = 0; run < 4; ++run) {
            std::vector<float> output;
            for (std::size_t start = 0; start < s.mic.size();) {
                // The last block is cut to what remains, so start lands exactly on the end.
                const std::size_t length = std::min(blockLength(random), s.mic.size() - start);
                const auto part = stream->enhance(std::span(s.mic).subspan(start, length),
                                                  std::span(s.reference).subspan(start, length));
                output.insert(output.end(), part.begin(), part.end());
                start += length;
            }
            // flush() returns the samples still held back as delay, so the run's total length
            // equals the input's.
            const auto tail = stream->flush();
            output.insert(output.end(), tail.begin(), tail.end());
            EXPECT_EQ(output, whole) << samplesPerCall(chunk) << " run " << run;
            // After run 1, a partial run of 5000 samples is abandoned by reset(), so runs 2 and 3
            // also show that reset discards buffered input and model state.
            if (run == 1) {
                // A run cut short by reset() leaves nothing behind either.
                stream->enhance(std::span(s.mic).first(5000), std::span(s.reference).first(5000));
                stream->reset();
            }
        }
    }
}

// Worked example for 1000 samples. At 256 samples per call, three full calls cover 768 samples,
// and one call's worth is held as delay, leaving 512 from enhance(). At 4096 per call no call
// runs, so enhance() returns 0. In both cases flush() returns the remaining 1000 - fromEnhance
// samples.
TEST_F(LocalVqeTest, WorkedExamplesOfOneThousandSamples) {
    const Signals s = signals(1000);
    const struct {
        LocalVqeChunk chunk;
        std::size_t fromEnhance;
    } cases[] = {{LocalVqeChunk::realtime16ms, 512}, {LocalVqeChunk::batch256ms, 0}};
    for (const auto& c : cases) {
        const auto stream = manager(c.chunk).makeStream();
        // flush() on a fresh stream has nothing to return.
        EXPECT_TRUE(stream->flush().empty());
        // The test model has exactly two states, named "calls" and "delay".
        EXPECT_EQ(stream->stateCount(), 2u);
        EXPECT_EQ(stream->stateNames(), (std::vector<std::string>{"calls", "delay"}));
        const auto first = stream->enhance(s.mic, s.reference);
        EXPECT_EQ(first.size(), c.fromEnhance);
        const auto rest = stream->flush();
        EXPECT_EQ(rest.size(), 1000 - c.fromEnhance);
        std::vector<float> all = first;
        all.insert(all.end(), rest.begin(), rest.end());
        EXPECT_EQ(all, s.clean);
        // A second flush has nothing left.
        EXPECT_TRUE(stream->flush().empty());
    }
}

// Each model breaks one expectation of the manager. Loading still succeeds and isAvailable() is
// true; the check runs only when process() makes the first stream, and it reports the case's
// detail verbatim.
TEST_F(LocalVqeTest, ContractBreachesAreRefusedWhenTheFirstStreamIsMade) {
    using Options = LocalVqeModelSet::Options;
    const struct {
        const char* name;
        LocalVqeChunk built;
        LocalVqeChunk configured;
        Options options;
        std::string detail;
    } cases[] = {
        {"no ref",
         LocalVqeChunk::realtime16ms,
         LocalVqeChunk::realtime16ms,
         {.withoutRef = true},
         "model lacks 'mic'/'ref' inputs"},
        {"ref of another shape",
         LocalVqeChunk::realtime16ms,
         LocalVqeChunk::realtime16ms,
         {.refAsVector = true},
         "model consumes 256 samples per call, expected 256"},
        {"other samples per call",
         LocalVqeChunk::realtime16ms,
         LocalVqeChunk::batch256ms,
         {},
         "model consumes 256 samples per call, expected 4096"},
        {"state without output",
         LocalVqeChunk::realtime16ms,
         LocalVqeChunk::realtime16ms,
         {.stateWithoutOutput = true},
         "state 'gain' has no matching output"},
        {"no states",
         LocalVqeChunk::realtime16ms,
         LocalVqeChunk::realtime16ms,
         {.withoutStates = true},
         "model exposes no in_*/out_* state tensors"},
        {"mic without a fixed shape",
         LocalVqeChunk::realtime16ms,
         LocalVqeChunk::realtime16ms,
         {.flexibleMic = true},
         "model's 'mic' input has no fixed shape, so the samples it consumes per call cannot be computed"},
    };
    for (const auto& c : cases) {
        const fs::path bundle = scratch / (std::string(c.name) + ".mlmodelc");
        // Built with one chunk's samples per call but possibly configured with another, as in the
        // "other samples per call" case (256 built, 4096 expected).
        LocalVqeModelSet::writeModel(bundle, static_cast<std::int64_t>(samplesPerCall(c.built)), c.options);
        const LocalVqeManager vqe({LocalVqeVariant::v13, c.configured, platform::ml::MLComputeUnits::cpuOnly},
                                  platform::ml::MLModel::load(bundle));
        EXPECT_TRUE(vqe.isAvailable());
        // process() with the mic only, 300 samples, is enough to make the stream and trigger the
        // check.
        const LocalVqeError error = localVqeErrorOf([&] { vqe.process(std::vector<float>(300, 0.1f)); });
        EXPECT_EQ(error.kind(), LocalVqeError::Kind::modelLoadingFailed) << c.name;
        EXPECT_EQ(error.detail(), c.detail) << c.name;
        EXPECT_EQ(std::string(error.what()), "Failed to load LocalVQE model: " + c.detail);
    }
}

// An "enhanced" output of 246 values per 256-sample call fills the last 10 samples of each chunk
// with zeros. For example, i = 250 gives 250 % 256 = 250 >= 246, so 0.
TEST_F(LocalVqeTest, OutputsOfAnotherLengthTypeOrShape) {
    const Signals s = signals(3000);
    // "enhanced" short of the chunk: zeros where values are missing.
    const auto shortOutput = manager(LocalVqeChunk::realtime16ms, {.enhancedLength = 246}).process(s.mic, s.reference);
    ASSERT_EQ(shortOutput.size(), s.clean.size());
    for (std::size_t i = 0; i < shortOutput.size(); ++i) {
        EXPECT_EQ(shortOutput[i], i % 256 < 246 ? s.clean[i] : 0.0f) << i;
    }
    // A float16 "enhanced" is converted.
    const auto halfOutput = manager(LocalVqeChunk::batch256ms, {.float16Enhanced = true}).process(s.mic, s.reference);
    ASSERT_EQ(halfOutput.size(), s.clean.size());
    for (std::size_t i = 0; i < halfOutput.size(); ++i) EXPECT_NEAR(halfOutput[i], s.clean[i], 2e-3) << i;

    // A state that comes back in another shape fails the call and resets the stream.
    const auto stream = manager(LocalVqeChunk::realtime16ms, {.shrinkingState = true}).makeStream();
    EXPECT_TRUE(stream->enhance(std::span(s.mic).first(100), std::span(s.reference).first(100)).empty());
    const LocalVqeError error = localVqeErrorOf([&] { stream->enhance(s.mic, s.reference); });
    EXPECT_EQ(error.kind(), LocalVqeError::Kind::modelProcessingFailed);
    EXPECT_EQ(error.detail(), "state output 'delay' has shape [1, 128], expected [1, 256]");
    EXPECT_TRUE(stream->flush().empty());
}

TEST_F(LocalVqeTest, LengthsAndFolders) {
    const LocalVqeManager vqe = manager(LocalVqeChunk::realtime16ms);
    // Empty input gives empty output without error.
    EXPECT_TRUE(vqe.process(std::vector<float>{}, std::vector<float>{}).empty());
    LocalVqeError error =
        localVqeErrorOf([&] { vqe.process(std::vector<float>(1000, 0.1f), std::vector<float>(999, 0.1f)); });
    EXPECT_EQ(error.kind(), LocalVqeError::Kind::lengthMismatch);
    EXPECT_EQ(error.micCount(), 1000u);
    EXPECT_EQ(error.referenceCount(), 999u);
    EXPECT_EQ(std::string(error.what()), "LocalVQE mic (1000) and reference (999) sample counts differ");

    // Unequal blocks leave the stream as it was.
    const Signals s = signals(1000);
    // An unequal block throws before touching the stream: 600 + 400 samples plus the flush still
    // equal `clean`.
    const auto stream = vqe.makeStream();
    const auto first = stream->enhance(std::span(s.mic).first(600), std::span(s.reference).first(600));
    EXPECT_THROW(stream->enhance(std::span(s.mic).first(10), std::span(s.reference).first(9)), LocalVqeError);
    auto rest = stream->enhance(std::span(s.mic).subspan(600), std::span(s.reference).subspan(600));
    std::vector<float> all = first;
    all.insert(all.end(), rest.begin(), rest.end());
    rest = stream->flush();
    all.insert(all.end(), rest.begin(), rest.end());
    EXPECT_EQ(all, s.clean);

    // From a folder: the configured file, or an error naming its path.
    const fs::path folder = scratch / "folder";
    // The folder holds only the v1.2/256ms file, named as ModelNames gives it.
    LocalVqeModelSet::writeModel(
        folder / ModelNames::LocalVQE::modelFile(LocalVqeVariant::v12, LocalVqeChunk::batch256ms), 4096);
    const LocalVqeManager fromFolder(
        {LocalVqeVariant::v12, LocalVqeChunk::batch256ms, platform::ml::MLComputeUnits::cpuOnly}, folder);
    EXPECT_EQ(fromFolder.process(s.mic, s.reference), s.clean);
    // The default config asks for the v1.3 file, which is absent. rfind(expectedPath, 0) == 0
    // checks that the detail begins with that file's path followed by ": ".
    error = localVqeErrorOf([&] { LocalVqeManager(LocalVqeConfig::defaultConfig(), folder); });
    EXPECT_EQ(error.kind(), LocalVqeError::Kind::modelLoadingFailed);
    const std::string expectedPath =
        (folder / ModelNames::LocalVQE::modelFile(LocalVqeVariant::v13, LocalVqeChunk::batch256ms)).string() + ": ";
    EXPECT_EQ(error.detail().rfind(expectedPath, 0), 0u) << error.detail();
}

// The mic length rules. A longer reference is cut to the mic, a shorter one leaves the remaining
// mic samples unchanged, and no reference leaves the whole mic unchanged; the output always has
// the mic's length.
TEST_F(LocalVqeTest, AudioFilesArePaddedOrCutToTheMicrophone) {
    const LocalVqeManager vqe = manager(LocalVqeChunk::realtime16ms);
    const Signals s = signals(8000);
    const fs::path mic = scratch / "mic.wav";
    korvane::test::writeWav(mic, korvane::test::WavEncoding::float32, 16000, {s.mic});
    const struct {
        const char* name;
        std::optional<std::size_t> referenceLength;
    } cases[] = {{"longer", 12000}, {"shorter", 5000}, {"none", std::nullopt}};
    for (const auto& c : cases) {
        std::optional<fs::path> reference;
        std::vector<float> expected = s.mic;
        if (c.referenceLength) {
            std::vector<float> ref = korvane::test::noise(*c.referenceLength, 0.2f, 9);
            reference = scratch / (std::string(c.name) + ".wav");
            korvane::test::writeWav(*reference, korvane::test::WavEncoding::float32, 16000, {ref});
            // Only samples that have a reference sample are reduced; past it, expected stays the
            // mic value.
            for (std::size_t i = 0; i < expected.size() && i < ref.size(); ++i) expected[i] = s.mic[i] - ref[i];
        }
        const auto output = vqe.process(mic, reference);
        ASSERT_EQ(output.size(), s.mic.size()) << c.name;
        for (std::size_t i = 0; i < output.size(); ++i) ASSERT_NEAR(output[i], expected[i], 1e-6) << c.name << i;
    }
}

// Waits, at most a minute, until `condition` holds; false when it never did.
template <typename Condition>
bool eventually(Condition&& condition) {
    // Polls every 50 microseconds until the one-minute deadline.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    return true;
}

// One call on its own thread; done() once it has returned or thrown.
class Call {
public:
    // Runs the body on a new thread. A CancellationError marks the call cancelled. done_ is set
    // after the body returns or is cancelled, so done() never shows an unfinished call.
    explicit Call(std::function<void()> body)
        : thread_([this, body = std::move(body)] {
              try {
                  body();
              } catch (const platform::CancellationError&) {
                  cancelled_ = true;
              }
              done_ = true;
          }) {}
    bool done() const { return done_; }
    bool cancelled() const { return cancelled_; }
    void join() { thread_.join(); }

private:
    std::atomic<bool> done_{false};
    std::atomic<bool> cancelled_{false};
    // Declared after the flags, so they are initialised before the thread starts. The jthread also
    // joins on destruction, before the flags are destroyed.
    std::jthread thread_;
};

// Admission order on one stream. The owner is held inside its model calls while A, a leaver and B
// queue up in that order; B's samples follow A's in the signal.
TEST_F(LocalVqeTest, AdmissionServesCallersInArrivalOrderAndLetsWaitersLeave) {
    const LocalVqeManager vqe = manager(LocalVqeChunk::realtime16ms);
    const Signals s = signals(1600000);
    const std::size_t later = 60000;  // samples of each caller after the owner

    // The owner's call holds the stream for many model calls while three
    // callers line up behind it: A, a caller that gives up while it waits,
    // then B. A run in which the owner returned before the line was complete
    // shows nothing and is tried again with an owner twice as long.
    bool shown = false;
    // Owner lengths of 100000, 200000, 400000 and 800000 are tried. 1600000 fails the bound,
    // because 1600000 + 120000 > 1600000 samples.
    for (std::size_t ownerLength = 100000; !shown && ownerLength + 2 * later <= s.mic.size(); ownerLength *= 2) {
        const auto stream = vqe.makeStream();
        const auto part = [&](std::size_t start, std::size_t length) {
            return std::pair(std::span(s.mic).subspan(start, length), std::span(s.reference).subspan(start, length));
        };
        std::vector<float> owned, first, second;
        std::stop_source giveUp;
        // The owner's second model call waits until the line is complete,
        // however fast the machine runs the others.
        platform::ml::MLPredictionHold hold("model-" + std::to_string(written) + ".mlmodelc", 1);
        Call owner([&] {
            const auto [mic, reference] = part(0, ownerLength);
            owned = stream->enhance(mic, reference);
        });
        const auto lineUp = [&](std::size_t waiting) {
            // True only if the queue reached `waiting` callers while the owner was still running.
            return eventually([&] { return owner.done() || stream->waitingOperations() >= waiting; }) && !owner.done();
        };
        std::optional<Call> a, leaver, b;
        // The owner must be inside the hold and own the stream before anyone lines up.
        bool lined = hold.waitUntilHeld() && stream->isBusy() && !owner.done();
        if (lined) {
            a.emplace([&] {
                const auto [mic, reference] = part(ownerLength, later);
                first = stream->enhance(mic, reference);
            });
            lined = lineUp(1);
        }
        if (lined) {
            leaver.emplace([&] {
                // The leaver's samples never reach the output, because it is cancelled while still
                // waiting.
                const auto [mic, reference] = part(0, 5000);
                stream->enhance(mic, reference, giveUp.get_token());
            });
            lined = lineUp(2);
        }
        if (lined) {
            b.emplace([&] {
                const auto [mic, reference] = part(ownerLength + later, later);
                second = stream->enhance(mic, reference);
            });
            lined = lineUp(3);
        }
        // The caller in the middle leaves; the two others still wait.
        giveUp.request_stop();
        if (lined)
            lined = eventually([&] { return leaver->done(); }) && stream->waitingOperations() == 2 && !owner.done();
        // Releasing the hold lets the owner finish; A and then B are served afterwards.
        hold.release();
        for (auto* call : {&a, &leaver, &b})
            if (*call) (*call)->join();
        owner.join();
        // If the line did not hold at some step, this run proves nothing and is retried with a
        // longer owner.
        if (!lined) continue;
        shown = true;

        EXPECT_TRUE(leaver->cancelled());
        EXPECT_FALSE(a->cancelled());
        EXPECT_FALSE(b->cancelled());
        // Served in arrival order, the three parts read as one signal.
        std::vector<float> all = owned;
        all.insert(all.end(), first.begin(), first.end());
        all.insert(all.end(), second.begin(), second.end());
        const auto tail = stream->flush();
        all.insert(all.end(), tail.begin(), tail.end());
        // The expected signal spans owner, A and B in order, and excludes the leaver's samples.
        EXPECT_EQ(all, std::vector<float>(s.clean.begin(),
                                          s.clean.begin() + static_cast<std::ptrdiff_t>(ownerLength + 2 * later)));
    }
    EXPECT_TRUE(shown) << "the owner never held the stream long enough for three callers to line up";

    const auto stream = vqe.makeStream();
    // A caller stopped before it is admitted changes nothing.
    std::stop_source stopped;
    stopped.request_stop();
    // 700 samples are buffered before the cancelled flush.
    const auto kept = stream->enhance(std::span(s.mic).first(700), std::span(s.reference).first(700));
    // A token stopped in advance throws before admission, so the buffered samples survive for the
    // next flush.
    EXPECT_THROW(stream->flush(stopped.get_token()), platform::CancellationError);
    std::vector<float> run = kept;
    const auto owed = stream->flush();
    run.insert(run.end(), owed.begin(), owed.end());
    EXPECT_EQ(run, std::vector<float>(s.clean.begin(), s.clean.begin() + 700));

    // A stop met inside the model calls resets the stream. A call that
    // returned before the stop came is tried again, twice as long.
    bool stoppedInside = false;
    // Lengths of 100000 up to 1600000 samples are tried, doubling each time.
    for (std::size_t length = 100000; !stoppedInside && length <= s.mic.size(); length *= 2) {
        std::stop_source midway;
        Call worker([&] {
            stream->enhance(std::span(s.mic).first(length), std::span(s.reference).first(length), midway.get_token());
        });
        // Stop only once the worker owns the stream, or has already finished.
        ASSERT_TRUE(eventually([&] { return worker.done() || stream->isBusy(); }));
        midway.request_stop();
        worker.join();
        stoppedInside = worker.cancelled();
        if (stoppedInside) {
            // A cancelled call left nothing buffered, which shows that the stream was reset.
            EXPECT_TRUE(stream->flush().empty());
        } else {
            // Clears the finished call's buffered samples before the next, longer try.
            stream->reset();
        }
    }
    EXPECT_TRUE(stoppedInside);
}

}  // namespace
}  // namespace sonvex
