#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "KorvaneAudioKit/CaptureController/CaptureController.hpp"
#include "Platform/HAL/World.hpp"
#include "Tests/Support/HAL/SimulatedWorld.hpp"
#include "Tests/Support/Media/MediaFixtures.hpp"

namespace korvane::test {

namespace hal = platform::hal;

// A capture controller on a simulated world, with everything it says
// recorded. Every microphone and the playing process carry the same click
// track (a short burst every 50 ms), so a click heard by both lanes
// at one moment can be looked for at one sample index in both lane files.
class CaptureHarness : public testsupport::SimulatedWorldTest {
protected:
    void SetUp() override;
    void TearDown() override;

    // Short watchdog periods; the stall limit stays long unless a test is
    // about stalls, so a loaded machine does not rebuild by surprise.
    static CaptureController::Timing fastTiming();

    hal::DeviceDescription microphone(const std::string& uid, const std::string& name) const;
    hal::SignalDescription clicks() const;
    // The given microphones (the first is the default input), a speaker and
    // one process playing the click track.
    hal::World world(std::vector<hal::DeviceDescription> microphones) const;

    void makeController(CaptureController::Timing timing = fastTiming());

    // Runs a command that is answered at once; fails the test otherwise.
    CaptureResult run(CaptureCommand::Value command);
    // Runs a command and pumps the main queue until it is answered.
    CaptureResult runUntilAnswered(CaptureCommand::Value command,
                                   std::chrono::milliseconds timeout = std::chrono::milliseconds(20000));

    CaptureResult start(const std::string& id, const std::filesystem::path& directory,
                        std::optional<std::string> input = std::nullopt, bool systemAudio = true);

    // Pumps the main queue until both lanes' frames reach `samples`.
    bool waitForSamples(std::uint64_t samples, std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));
    bool waitFor(const std::function<bool()>& done,
                 std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));

    // Where a lane's frames received so far end.
    std::uint64_t coverage(Lane lane) const;
    std::vector<AudioFrame> frames(Lane lane) const;
    // Drops the frames received so far, before a new session starts.
    void forgetFrames();
    std::vector<std::string> logs() const;
    bool logged(const std::string& line) const;

    template <class T>
    std::vector<T> noticesOf() const {
        std::vector<T> found;
        for (const auto& notice : notices) {
            if (const auto* value = std::get_if<T>(&notice.value)) {
                found.push_back(*value);
            }
        }
        return found;
    }

    // Position of the first event with this text ("reply:Stopped",
    // "notice:CaptureStopped"), or -1.
    long eventIndex(const std::string& event, std::size_t from = 0) const;

    // The invariant every scenario ends with, checked on a stopped session:
    // per lane the frames number from 0 and tile the lane file without gaps
    // or overlaps, hold its samples, and end with the zero-sample frame;
    // only a segment end cuts a short frame; at every segment end both lanes
    // had the same length; both files hold `samples` samples; and every
    // click of the mic lane sits at the same index as one of the system lane.
    enum class Clicks {
        inBoth,           // both lanes heard every click
        micWithinSystem,  // the mic lane missed some
        unchecked,        // a lane heard none
    };
    void expectIntactSession(const std::filesystem::path& directory, std::uint64_t samples,
                             Clicks clicks = Clicks::inBoth);

    // The sample indices at which the lane's clicks begin.
    static std::vector<std::uint64_t> clickOnsets(const std::vector<std::int16_t>& samples);

    TemporaryDirectory tmp;
    std::filesystem::path clickFile;
    std::unique_ptr<CaptureController> controller;
    // Main thread only.
    std::vector<CaptureNotice> notices;
    std::vector<std::string> events;

private:
    mutable std::mutex mutex_;
    std::vector<AudioFrame> frames_;
    std::vector<std::string> logs_;
};

std::string tagOf(const CaptureResult& result);

template <class T>
const T* replyAs(const CaptureResult& result) {
    const auto* reply = std::get_if<CaptureReply>(&result);
    return reply ? std::get_if<T>(&reply->value) : nullptr;
}

template <class T>
const T* failureAs(const CaptureResult& result) {
    const auto* failure = std::get_if<CaptureFailure>(&result);
    return failure ? std::get_if<T>(&failure->value()) : nullptr;
}

}  // namespace korvane::test
