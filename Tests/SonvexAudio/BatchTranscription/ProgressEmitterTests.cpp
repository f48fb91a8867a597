/*
 * Checks a progress emitter that hands out a stream of progress values ending in either a normal
 * end or an error. A table of scripts drives a fresh emitter whose stream is made first, then
 * drains that stream and compares its values and error. The emitter must report 0.0 once per
 * stream, clamp reports to 0–1, and send 1.0 once on finish. After finish or fail it must be idle.
 * Further tests cover an idle emitter, a new stream after a failure, and a reader on another
 * thread that must see the end when the emitter is destroyed.
 */
#include "SonvexAudio/BatchTranscription/ProgressEmitter.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>
#include <vector>

namespace sonvex {
namespace {

// Every value up to the end of the stream, and the error it ended with.
struct Drained {
    std::vector<double> values;
    std::string error;
};

// Pulls values until next() returns empty. If next() throws, the values read so far are kept and
// the exception's message is stored, so a normal end leaves error empty.
Drained drain(ProgressStream stream) {
    Drained drained;
    try {
        while (const auto value = stream.next()) drained.values.push_back(*value);
    } catch (const std::exception& error) {
        drained.error = error.what();
    }
    return drained;
}

TEST(ProgressEmitter, ReportsAndEndsAsTheTableSays) {
    struct Case {
        const char* name;
        std::function<void(ProgressEmitter&)> run;
        std::vector<double> values;
        std::string error;
    };
    const Case cases[] = {
        {"two streams share one, 0.0 once",
         [](ProgressEmitter& emitter) {
             // Both calls return the stream the loop already made, so the drained list holds a
             // single leading 0.0.
             EXPECT_TRUE(emitter.makeStream() == emitter.makeStream());
             emitter.finish();
         },
         {0.0, 1.0},
         ""},
        {"reports clamped",
         [](ProgressEmitter& emitter) {
             emitter.makeStream();
             emitter.report(-0.5);
             emitter.report(0.25);
             // -0.5 comes out as 0.0 and 1.7 as 1.0, between the stream's opening 0.0 and finish's
             // closing 1.0.
             emitter.report(1.7);
             emitter.finish();
         },
         {0.0, 0.0, 0.25, 1.0, 1.0},
         ""},
        {"finish twice sends 1.0 once",
         [](ProgressEmitter& emitter) {
             emitter.makeStream();
             emitter.finish();
             emitter.finish();
         },
         {0.0, 1.0},
         ""},
        {"fail ends with the error",
         [](ProgressEmitter& emitter) {
             emitter.makeStream();
             emitter.report(0.5);
             emitter.fail(std::make_exception_ptr(std::runtime_error("decode failed")));
         },
         {0.0, 0.5},
         "decode failed"},
    };
    for (const Case& each : cases) {
        SCOPED_TRACE(each.name);
        ProgressEmitter emitter;
        const ProgressStream stream = emitter.makeStream();
        each.run(emitter);
        // Every script has ended the stream with finish or fail before this drain.
        const Drained drained = drain(stream);
        EXPECT_EQ(drained.values, each.values);
        EXPECT_EQ(drained.error, each.error);
        // However the stream ended, the emitter is left with no stream and not active.
        EXPECT_FALSE(emitter.isActive());
        EXPECT_FALSE(emitter.hasStream());
    }
}

TEST(ProgressEmitter, IdleEmitterDropsReportsAndFinishes) {
    ProgressEmitter emitter;
    emitter.report(0.5);
    emitter.finish();
    EXPECT_FALSE(emitter.hasStream());
    EXPECT_FALSE(emitter.isActive());
    // The next stream is new and starts with 0.0.
    const ProgressStream stream = emitter.makeStream();
    // Fail ends the first stream with this error, so the next makeStream gives a different stream
    // with its own 0.0.
    emitter.fail(std::make_exception_ptr(std::runtime_error("first")));
    const ProgressStream next = emitter.makeStream();
    EXPECT_FALSE(stream == next);
    emitter.finish();
    // The failed stream still carries its error after the emitter has moved on to a new stream.
    EXPECT_EQ(drain(stream).error, "first");
    EXPECT_EQ(drain(next).values, (std::vector<double>{0.0, 1.0}));
}

TEST(ProgressEmitter, ReaderOnAnotherThreadSeesTheEndWhenTheEmitterGoes) {
    // Declared outside the emitter's scope so the stream outlives the emitter the reader drains it
    // from.
    std::optional<ProgressStream> stream;
    Drained drained;
    std::thread reader;
    {
        ProgressEmitter emitter;
        stream = emitter.makeStream();
        reader = std::thread([&] { drained = drain(*stream); });
        emitter.report(0.5);
    }
    // The join returns only because destroying the emitter ended the stream. There is no finish,
    // so no closing 1.0 and no error.
    reader.join();
    EXPECT_EQ(drained.values, (std::vector<double>{0.0, 0.5}));
    EXPECT_EQ(drained.error, "");
}

}  // namespace
}  // namespace sonvex
