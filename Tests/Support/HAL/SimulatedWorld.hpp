#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "Platform/HAL/AudioHardware.hpp"
#include "Platform/HAL/SimulatedSystem.hpp"

namespace testsupport {

namespace hal = platform::hal;

// A test that runs against a world of its own. TearDown drains the main
// queue so that no listener or power message outlives the test.
class SimulatedWorldTest : public ::testing::Test {
protected:
    void load(const hal::World& world);
    void loadJson(std::string_view text);
    void TearDown() override;
    hal::SimulatedSystem& sim() { return hal::SimulatedSystem::shared(); }
};

// Runs the main queue until `done` answers true or `timeout` passes.
bool runMainUntil(const std::function<bool()>& done,
                  std::chrono::milliseconds timeout = std::chrono::milliseconds(3000));

// The kinds of the trace's entries, in order, optionally only those whose
// kind starts with `prefix`.
std::vector<std::string> traceKinds(std::string_view prefix = {});
std::vector<hal::TraceEntry> traceOf(std::string_view kind);

// A microphone with `streams` input streams of `channels` channels each,
// carrying a tone.
hal::DeviceDescription microphone(std::string uid, std::string name, std::uint32_t channels = 1,
                                  std::size_t streams = 1, double sampleRate = 48000);

// The cycles an IOProc delivered: copies of every buffer and the time stamp.
class CycleLog {
public:
    struct Cycle {
        std::vector<std::vector<float>> buffers;  // interleaved samples per buffer
        std::vector<std::uint32_t> channels;
        hal::AudioTimeStamp time;
    };

    void add(const hal::AudioBufferList& list, const hal::AudioTimeStamp& time);
    std::size_t size() const;
    std::vector<Cycle> cycles() const;
    // Waits until at least `count` cycles arrived.
    bool waitFor(std::size_t count, std::chrono::milliseconds timeout = std::chrono::milliseconds(3000)) const;

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable arrived_;
    std::vector<Cycle> cycles_;
};

}  // namespace testsupport
