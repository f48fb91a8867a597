/*
 * Runs the built KorvaneVoice program as a child process and checks its exit status and the lines
 * it prints. Each run writes a JSON request to standard input and closes it. The program must then
 * print exactly one compact JSON line on standard output and exactly one summary line on standard
 * error. The suite fixture builds its recordings once in a shared temporary directory. Each test
 * starts its own child. Other tests check failure replies, missing model markers, the priority
 * band of every thread, and a closed standard output.
 */
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "Tests/Support/DiarizerModels/DiarizerModelFixtures.hpp"
#include "Tests/Support/Media/MediaFixtures.hpp"
#include "Tests/Support/Process/ChildProcess.hpp"
#include "Tests/Support/Process/ThreadStats.hpp"
#include "Tests/Support/Voice/VoiceFixtures.hpp"

namespace {

using korvane::test::cosine;
using korvane::test::TemporaryDirectory;
using namespace std::chrono_literals;

// Status is whatever waitForExit returned, so comparing it with 0 or 1 also fails when it holds no
// value.
struct VoiceRun {
    std::optional<int> status;
    std::vector<std::string> output;
    std::vector<std::string> errors;
};

std::filesystem::path voiceProgram() { return testsupport::builtProgram("KorvaneVoice/KorvaneVoice"); }

// Runs the program on `request`, written in pieces of at most `chunk` bytes
// with a short pause between them.
VoiceRun runVoice(const std::string& request, const std::filesystem::path& program = voiceProgram(),
                  std::size_t chunk = std::string::npos) {
    testsupport::ChildOptions options;
    options.frameChannel = false;
    testsupport::ChildProcess child(program, options);
    // With the default chunk of npos the whole request goes in one write, and at + npos ends the
    // loop. With a small chunk the program must assemble the request from several separate reads.
    for (std::size_t at = 0; at < request.size(); at += chunk) {
        if (at > 0) {
            std::this_thread::sleep_for(20ms);
        }
        child.writeBytes(std::string_view(request).substr(at, chunk));
    }
    // Closing input marks the end of the request. Output and error lines are collected only after
    // the child has exited or the 60 s wait ran out.
    child.closeInput();
    VoiceRun run;
    run.status = child.waitForExit(60s);
    run.output = child.outputLines();
    run.errors = child.errorLines();
    return run;
}

// Builds the model name the program should report: "community-1@" followed by the first 12 hex
// digits of the SHA-256 of the bundled embedding weights, as printed at the start of sha256sum's
// output.
std::string expectedModel(const std::filesystem::path& resources) {
    const auto weights = resources / "speaker-diarization" / "Embedding.mlmodelc" / "weights" / "weight.bin";
    const auto digest = korvane::test::runTool({"sha256sum", weights.string()});
    EXPECT_EQ(digest.exitCode, 0);
    return "community-1@" + digest.output.substr(0, 12);
}

// Whether `line` is `pattern` with each "#" standing for one or more digits.
bool matchesWithNumbers(const std::string& line, const std::string& pattern) {
    // Walks the pattern once. A literal character must match the line at the same position. A "#"
    // greedily consumes a run of digits and fails if there is none. For example, "in 12 ms"
    // matches "in # ms", but "in  ms" does not.
    std::size_t at = 0;
    for (char expected : pattern) {
        if (expected != '#') {
            if (at >= line.size() || line[at] != expected) {
                return false;
            }
            ++at;
            continue;
        }
        const std::size_t digitsStart = at;
        while (at < line.size() && line[at] >= '0' && line[at] <= '9') {
            ++at;
        }
        if (at == digitsStart) {
            return false;
        }
    }
    // Leftover characters in the line after the pattern is used up make it a mismatch.
    return at == line.size();
}

class KorvaneVoice : public ::testing::Test {
protected:
    // Runs once for the suite. The directory is held by pointer so it outlives every test and is
    // removed in TearDownTestSuite.
    static void SetUpTestSuite() {
        directory_ = new TemporaryDirectory;
        // 12 s: the system lane holds one low voice, then a higher one, then
        // the low one again; the microphone lane holds other sounds.
        auto low = korvane::test::voiceLikeTone(110.0, 4.0, 0.3f, 1);
        // Three 4 s tones give a 12 s recording, which fixes which spans in the tests fall inside
        // it.
        auto high = korvane::test::voiceLikeTone(260.0, 4.0, 0.3f, 2);
        auto lowAgain = korvane::test::voiceLikeTone(110.0, 4.0, 0.3f, 3);
        std::vector<float> system;
        for (const auto* part : {&low, &high, &lowAgain}) {
            system.insert(system.end(), part->begin(), part->end());
        }
        // The microphone lane is written first, so it is channel 0, and the system voices are
        // channel 1. The noise is the same length as the voices.
        const auto microphone = korvane::test::noise(system.size(), 0.2f, 9);
        korvane::test::writeM4a(recording(), {microphone, system});
        // A one-lane file and a 48 kHz two-lane file, each a readable recording of the wrong
        // shape, used for the not-a-recording cases.
        korvane::test::writeM4a(*directory_ / "mono.m4a", {system});
        korvane::test::writeM4a(*directory_ / "48k.m4a", {std::vector<float>(48000), std::vector<float>(48000)}, 48000);
    }
    static void TearDownTestSuite() {
        delete directory_;
        directory_ = nullptr;
    }
    static std::filesystem::path recording() { return *directory_ / "recording.m4a"; }
    static std::filesystem::path file(const std::string& name) { return *directory_ / name; }

    static TemporaryDirectory* directory_;
};

TemporaryDirectory* KorvaneVoice::directory_ = nullptr;

TEST_F(KorvaneVoice, EmbedsEveryValidSpanAndAnswersTheSameTwice) {
    // Only the first three spans lie inside the 12 s recording. {6, 5} is reversed, {12, 14}
    // starts at the end, and {20, 22} is past it, so those three get null entries in the same
    // positions.
    const std::string request =
        korvane::test::voiceRequest(recording().string(), {{0, 4}, {4, 8}, {8, 12}, {6, 5}, {12, 14}, {20, 22}});
    // The first run gets its request in small pieces with pauses between.
    const VoiceRun first = runVoice(request, voiceProgram(), 7);
    ASSERT_EQ(first.status, 0);
    ASSERT_EQ(first.output.size(), 1u);

    const auto reply = nlohmann::json::parse(first.output[0]);
    EXPECT_EQ(reply.at("_tag"), "Embedded");
    EXPECT_EQ(reply.at("model"), expectedModel(voiceProgram().parent_path() / "KorvaneVoice.resources"));
    const auto& embeddings = reply.at("embeddings");
    ASSERT_EQ(embeddings.size(), 6u);
    std::vector<std::vector<double>> vectors;
    for (std::size_t i = 0; i < 3; ++i) {
        ASSERT_TRUE(embeddings[i].is_array()) << i;
        ASSERT_EQ(embeddings[i].size(), 256u) << i;
        vectors.push_back(embeddings[i].get<std::vector<double>>());
    }
    for (std::size_t i = 3; i < 6; ++i) {
        EXPECT_TRUE(embeddings[i].is_null()) << i;
    }
    // The same voice twice is closer than two different voices.
    EXPECT_NE(vectors[0], vectors[1]);
    // Spans 0 and 2 hold the same low voice and span 1 the higher one, so the embeddings of spans
    // 0 and 2 must be more alike.
    EXPECT_GT(cosine(vectors[0], vectors[2]), cosine(vectors[0], vectors[1]));
    // Exact key order and compact form.
    EXPECT_EQ(first.output[0].rfind("{\"_tag\":\"Embedded\",\"embeddings\":[[", 0), 0u);

    ASSERT_EQ(first.errors.size(), 1u);
    EXPECT_TRUE(matchesWithNumbers(first.errors[0],
                                   "KorvaneVoice: embedded 3 of 6 spans, models loaded in # ms, embedded in # ms"))
        << first.errors[0];

    // The second run sends the request in one piece. Its output must equal the first byte for
    // byte, so the embeddings do not depend on how the input arrived.
    const VoiceRun second = runVoice(request);
    EXPECT_EQ(second.status, 0);
    EXPECT_EQ(second.output, first.output);
}

TEST_F(KorvaneVoice, AnEmptySpanListIsAnEmbeddedReplyWithoutEmbeddings) {
    const VoiceRun run = runVoice(korvane::test::voiceRequest(recording().string(), {}));
    EXPECT_EQ(run.status, 0);
    ASSERT_EQ(run.output.size(), 1u);
    // With no spans the reply still carries the model name, and embeddings is an empty array
    // rather than absent.
    EXPECT_EQ(run.output[0], "{\"_tag\":\"Embedded\",\"embeddings\":[],\"model\":\"" +
                                 expectedModel(voiceProgram().parent_path() / "KorvaneVoice.resources") + "\"}");
    ASSERT_EQ(run.errors.size(), 1u);
    EXPECT_TRUE(matchesWithNumbers(run.errors[0],
                                   "KorvaneVoice: embedded 0 of 0 spans, models loaded in # ms, embedded in # ms"))
        << run.errors[0];
}

TEST_F(KorvaneVoice, FailuresGiveOneFailedLineAndStatusOne) {
    const std::string good = recording().string();
    struct Case {
        std::string request;
        std::string reason;
    };
    // The first six requests cannot be used: empty input, not JSON, a relative file name, a span
    // of three numbers, a negative start, and 1e400, which is out of double range. The next three
    // name a missing file, a directory, and a path with an embedded NUL. The last two are readable
    // files without two 16 kHz lanes.
    const Case cases[] = {
        {"", "invalid-request"},
        {"this is not json", "invalid-request"},
        {R"({"file":"recording.m4a","spans":[[0,1]]})", "invalid-request"},
        {R"({"file":")" + good + R"(","spans":[[0,1,2]]})", "invalid-request"},
        {R"({"file":")" + good + R"(","spans":[[-1,2]]})", "invalid-request"},
        {R"({"file":")" + good + R"(","spans":[[0,1e400]]})", "invalid-request"},
        {korvane::test::voiceRequest(file("missing.m4a").string(), {{0, 1}}), "unreadable-file"},
        {korvane::test::voiceRequest("/", {{0, 1}}), "unreadable-file"},
        {R"({"file":")" + good + R"(\u0000x","spans":[[0,1]]})", "unreadable-file"},
        {korvane::test::voiceRequest(file("mono.m4a").string(), {{0, 1}}), "not-a-recording"},
        {korvane::test::voiceRequest(file("48k.m4a").string(), {{0, 1}}), "not-a-recording"},
    };
    for (const Case& c : cases) {
        const VoiceRun run = runVoice(c.request);
        EXPECT_EQ(run.status, 1) << c.request;
        // A failure still prints exactly one JSON line, and nothing else reaches standard output.
        EXPECT_EQ(run.output, std::vector<std::string>{"{\"_tag\":\"Failed\",\"reason\":\"" + c.reason + "\"}"})
            << c.request;
        ASSERT_EQ(run.errors.size(), 1u) << c.request;
        EXPECT_TRUE(matchesWithNumbers(run.errors[0], "KorvaneVoice: failed: " + c.reason + " after # ms"))
            << run.errors[0];
    }
}

TEST_F(KorvaneVoice, ResourcesWithoutTheRevisionMarkerAreModelsUnavailable) {
    TemporaryDirectory install;
    // The program looks for KorvaneVoice.resources beside itself, so a copy in a fresh folder gets
    // a model set whose revision marker was then deleted.
    std::filesystem::copy_file(voiceProgram(), install / "KorvaneVoice");
    const auto resources = install / "KorvaneVoice.resources";
    std::filesystem::remove(korvane::test::copyDiarizerModelSet(resources) / ".sonvexaudio-revision");

    const VoiceRun run =
        runVoice(korvane::test::voiceRequest(recording().string(), {{0, 1}}), install / "KorvaneVoice");
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.output, std::vector<std::string>{R"({"_tag":"Failed","reason":"models-unavailable"})"});
    // The SDK's own complaints stay off standard error.
    ASSERT_EQ(run.errors.size(), 1u) << run.errors.back();
    // Only the program's own line is allowed on standard error, whatever the model library reports
    // while failing to load.
    EXPECT_EQ(run.errors[0].rfind("KorvaneVoice: failed: models-unavailable after ", 0), 0u);
}

// The nice value (field 19 of the stat line, after the command in
// parentheses) and the I/O class of every thread of a process.
struct ThreadPriority {
    std::string task;
    long nice = 0;
    long ioClass = -1;
};

// Reads the stat fields of each thread and asks the kernel for its I/O priority. Threads whose
// stat line has fewer than 17 values after the command are skipped.
std::vector<ThreadPriority> threadPriorities(pid_t pid) {
    std::vector<ThreadPriority> result;
    for (const auto& [task, values] : testsupport::threadStatFields(pid)) {
        if (values.size() < 17) {
            continue;
        }
        // Which value 1 asks for a single thread or process, here the thread id. The class sits
        // above bit 13 of the result.
        const long ioprio = ::syscall(SYS_ioprio_get, 1, static_cast<int>(task));
        if (ioprio < 0 && errno == ESRCH) {
            continue;  // the thread ended meanwhile
        }
        ThreadPriority priority;
        priority.task = std::to_string(task);
        priority.nice = std::stol(values[16]);  // field 19; values start at field 3
        // An error other than ESRCH is kept with class -1, so that thread fails the checks below
        // instead of being skipped.
        priority.ioClass = ioprio < 0 ? -1 : ioprio >> 13;
        result.push_back(priority);
    }
    return result;
}

// Nice 19 is the lowest CPU priority and I/O class 3 is the idle class. The child is inspected
// while it still waits for its request, then given one so it exits normally.
TEST_F(KorvaneVoice, EveryThreadRunsInTheBackgroundBand) {
    testsupport::ChildOptions options;
    options.frameChannel = false;
    testsupport::ChildProcess child(voiceProgram(), options);
    // The program waits for its request; by then it has moved itself.
    std::vector<ThreadPriority> threads;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    auto allMoved = [&] {
        return std::all_of(threads.begin(), threads.end(),
                           [](const ThreadPriority& thread) { return thread.nice == 19 && thread.ioClass == 3; });
    };
    // Polls every 20 ms for up to 10 s until at least one thread is seen and all of them have
    // moved. An empty list never counts as done.
    do {
        std::this_thread::sleep_for(20ms);
        threads = threadPriorities(child.pid());
    } while (!(!threads.empty() && allMoved()) && std::chrono::steady_clock::now() < deadline);
    // OpenBLAS keeps no workers (Platform/BLAS); whatever threads there are
    // must have moved.
    EXPECT_GE(threads.size(), 1u);
    for (const auto& thread : threads) {
        EXPECT_EQ(thread.nice, 19) << "thread " << thread.task;
        EXPECT_EQ(thread.ioClass, 3) << "thread " << thread.task;
    }
    child.writeBytes(korvane::test::voiceRequest(recording().string(), {{0, 2}}));
    child.closeInput();
    EXPECT_EQ(child.waitForExit(60s), 0);
}

TEST_F(KorvaneVoice, ClosedStandardOutputEndsWithStatusOne) {
    testsupport::ChildOptions options;
    options.frameChannel = false;
    testsupport::ChildProcess child(voiceProgram(), options);
    // Standard output is closed before the request is sent, so writing the reply cannot succeed
    // and the program must exit with 1.
    child.closeOutput();
    child.writeBytes(korvane::test::voiceRequest(recording().string(), {{0, 2}}));
    child.closeInput();
    EXPECT_EQ(child.waitForExit(60s), 1);
    // Standard error must hold no sanitizer report, so the failed write is handled without a
    // memory or undefined-behaviour error.
    EXPECT_EQ(child.errorText().find("Sanitizer"), std::string::npos) << child.errorText();
}

}  // namespace
