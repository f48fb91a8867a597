/*
 * Tests LSEENDMetadata, the model's configuration record. They cover the values derived from it
 * (mel frames per chunk, attention head size, FFT size), decoding and encoding of its snake_case
 * JSON keys with the errors decoding reports, and validate refusing bad fields with an error that
 * names the field.
 */
#include "SonvexAudio/NeuralDiarization/LSEENDError.hpp"
#include "SonvexAudio/NeuralDiarization/LSEENDMetadata.hpp"

#include "Platform/Json/JsonDecoding.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>

namespace {

using sonvex::LSEENDError;
using sonvex::LSEENDMetadata;

LSEENDMetadata tiny() {
    LSEENDMetadata m;
    m.chunkSize = 1;
    m.frameDurationSeconds = 0.1f;
    m.maxSpeakers = 4;
    m.sampleRate = 16000;
    m.maxNspks = 4;
    m.hopLength = 160;
    m.winLength = 400;
    m.nMels = 128;
    m.contextSize = 7;
    m.subsampling = 10;
    m.convDelay = 2;
    m.nUnits = 8;
    m.nHeads = 2;
    m.encNLayers = 1;
    m.decNLayers = 1;
    m.convKernelSize = 3;
    return m;
}

TEST(LSEENDMetadata, DerivedValues) {
    auto m = tiny();
    m.chunkSize = 10;
    // Mel frames per chunk grow by 10 for each unit of chunk size: 15 for a chunk of 1, 55 for 5
    // (model tests), 105 for 10.
    EXPECT_EQ(m.melFrames(), 105);
    // 8 units over 2 heads gives 4 per head.
    EXPECT_EQ(m.headDim(), 4);
    struct Case {
        std::int64_t window, fft;
    };
    // The FFT size is the smallest power of two not below the window: 400 gives 512, and 513 gives
    // 1024.
    for (const auto& c : {Case{1, 1}, Case{2, 2}, Case{400, 512}, Case{512, 512}, Case{513, 1024}}) {
        m.winLength = c.window;
        EXPECT_EQ(m.nFFT(), c.fft) << c.window;
    }
}

TEST(LSEENDMetadata, DecodesSnakeCaseKeysAndEncodesThemBack) {
    const auto m = tiny();
    const std::string text =
        R"({"chunk_size":1,"frame_duration_seconds":0.1,"max_speakers":4,"sample_rate":16000,"max_nspks":4,)"
        R"("hop_length":160,"win_length":400,"n_mels":128,"context_size":7,"subsampling":10,"conv_delay":2,)"
        R"("n_units":8,"n_heads":2,"enc_n_layers":1,"dec_n_layers":1,"conv_kernel_size":3})";
    EXPECT_EQ(LSEENDMetadata::decode(text), m);
    // Encoding and then decoding must give back an equal record.
    EXPECT_EQ(LSEENDMetadata::decode(m.encode()), m);
    EXPECT_NO_THROW(m.validate());

    auto missing = std::string(text);
    // Cuts out `"n_heads":2,`, exactly 12 characters, leaving the JSON valid but without that key.
    missing.replace(missing.find("\"n_heads\":2,"), 12, "");
    try {
        LSEENDMetadata::decode(missing);
        FAIL() << "decoded without n_heads";
    } catch (const platform::json::DecodingError& error) {
        EXPECT_EQ(error.kind(), platform::json::DecodingError::Kind::keyNotFound);
        // The error's path names the missing key.
        EXPECT_EQ(error.path(), "n_heads");
    }
    // A string where a number belongs and text that is not JSON are both decoding errors.
    EXPECT_THROW(LSEENDMetadata::decode("{\"chunk_size\": \"one\"}"), platform::json::DecodingError);
    EXPECT_THROW(LSEENDMetadata::decode("not json"), platform::json::DecodingError);
}

TEST(LSEENDMetadata, ValidationNamesTheField) {
    struct Case {
        const char* field;
        std::function<void(LSEENDMetadata&)> change;
    };
    // Each case breaks one field; NaN and very large values must be refused as well as zero and
    // negative ones.
    const std::vector<Case> cases = {
        {"chunk_size", [](auto& m) { m.chunkSize = 0; }},
        {"frame_duration_seconds", [](auto& m) { m.frameDurationSeconds = 0; }},
        {"frame_duration_seconds", [](auto& m) { m.frameDurationSeconds = -0.1f; }},
        {"frame_duration_seconds", [](auto& m) { m.frameDurationSeconds = NAN; }},
        {"max_speakers", [](auto& m) { m.maxSpeakers = -4; }},
        {"hop_length", [](auto& m) { m.hopLength = 0; }},
        {"n_heads", [](auto& m) { m.nHeads = 0; }},
        {"n_heads", [](auto& m) { m.nHeads = 9; }},
        {"context_size", [](auto& m) { m.contextSize = -1; }},
        {"conv_delay", [](auto& m) { m.convDelay = -1; }},
        {"n_mels", [](auto& m) { m.nMels = std::int64_t{1} << 40; }},
        {"dec_n_layers",
         [](auto& m) {
             m.decNLayers = 1 << 20;
             m.maxNspks = 1 << 20;
         }},
    };
    for (const auto& c : cases) {
        auto m = tiny();
        c.change(m);
        try {
            m.validate();
            ADD_FAILURE() << c.field << " accepted";
        } catch (const LSEENDError& error) {
            EXPECT_EQ(error.kind(), LSEENDError::Kind::initializationFailed);
            // The error message must contain the snake_case name of the field.
            EXPECT_NE(std::string(error.what()).find(c.field), std::string::npos) << error.what();
        }
    }
    // Zero context and zero delay are legitimate.
    auto m = tiny();
    m.contextSize = 0;
    m.convDelay = 0;
    EXPECT_NO_THROW(m.validate());
}

}  // namespace
