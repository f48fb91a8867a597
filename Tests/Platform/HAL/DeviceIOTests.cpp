/*
 * Exercises the simulated audio hardware through its public calls. The fixture loads a world with
 * a two-channel microphone, speakers and two processes playing tones, then builds process taps and
 * aggregate devices from JSON descriptions on top of it. Tests register an IO block that runs on
 * the fixture's queue, start the device, and check what each cycle carries, how an aggregate's
 * input streams follow its description, that stopping never waits on a blocked queue, that stalls
 * and unplugging halt the cycles, and that recording marks this process as running input.
 */
#include <future>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "Platform/Dispatch/DispatchQueue.hpp"
#include "Platform/HAL/Signal.hpp"
#include "Tests/Support/HAL/SimulatedWorld.hpp"

namespace {

using namespace platform::hal;
using namespace std::chrono_literals;
using testsupport::CycleLog;
using testsupport::SimulatedWorldTest;

// Asks the system object for the size of its device list in bytes, divides by four for the 4-byte
// AudioObjectID entries, then compares each device's UID string; kAudioObjectUnknown comes back
// when none matches.
AudioObjectID deviceWithUid(const std::string& uid) {
    auto address = AudioObjectPropertyAddress{kAudioHardwarePropertyDevices, kAudioObjectPropertyScopeGlobal, 0};
    std::uint32_t size = 0;
    AudioObjectGetPropertyDataSize(kAudioObjectSystemObject, &address, 0, nullptr, &size);
    std::vector<AudioObjectID> ids(size / 4);
    AudioObjectGetPropertyData(kAudioObjectSystemObject, &address, 0, nullptr, &size, ids.data());
    auto uidAddress = AudioObjectPropertyAddress{kAudioDevicePropertyDeviceUID, kAudioObjectPropertyScopeGlobal, 0};
    for (auto id : ids) {
        std::optional<std::string> value;
        AudioObjectGetPropertyString(id, &uidAddress, &value);
        if (value == uid) {
            return id;
        }
    }
    return kAudioObjectUnknown;
}

// The pid is passed as the qualifier data of the translate property, and the process object comes
// back in object.
AudioObjectID processObject(std::int32_t pid) {
    auto address = AudioObjectPropertyAddress{kAudioHardwarePropertyTranslatePIDToProcessObject,
                                              kAudioObjectPropertyScopeGlobal, 0};
    AudioObjectID object = 0;
    std::uint32_t size = sizeof object;
    AudioObjectGetPropertyData(kAudioObjectSystemObject, &address, sizeof pid, &pid, &size, &object);
    return object;
}

// The fixture keeps the last tap's uuid, a counter that makes aggregate uids unique, and a
// user-interactive queue that the IO blocks are handed to.
class DeviceIO : public SimulatedWorldTest {
protected:
    // Two players and a microphone; the tap leaves out the second player.
    void SetUp() override {
        World world;
        world.devices.push_back(testsupport::microphone("mic", "Mic", 2));
        world.devices.push_back(DeviceDescription::speaker("out", "Speakers"));
        world.defaultInput = "mic";
        world.defaultOutput = "out";
        ProcessDescription first;
        first.pid = 101;
        first.runningOutput = true;
        first.output = SignalDescription::tone(1000, 0.1);
        // The second process is copied from the first, so it also runs output, and differs only in
        // pid and tone (250 Hz at 0.3 against 1000 Hz at 0.1), which makes its presence in a mix
        // visible.
        ProcessDescription second = first;
        second.pid = 102;
        second.output = SignalDescription::tone(250, 0.3);
        world.processes = {first, second};
        load(world);
    }

    // Stores the uuid because makeAggregate names the tap by it, so makeTap must come first for an
    // aggregate with a tap, and a second makeTap replaces it.
    AudioObjectID makeTap(std::vector<AudioObjectID> excluded) {
        auto description = CATapDescription::monoGlobalTapButExcludeProcesses(std::move(excluded));
        description.name = "test tap";
        tapUuid = description.uuid;
        AudioObjectID tap = 0;
        EXPECT_EQ(AudioHardwareCreateProcessTap(description, &tap), 0);
        return tap;
    }

    AudioObjectID makeAggregate(bool withMic, bool withTap) {
        // The counter gives test.aggregate.1, test.aggregate.2 and so on in order of creation.
        nlohmann::json description = {{"name", "test"}, {"uid", "test.aggregate." + std::to_string(++made)}};
        if (withMic) {
            // The microphone is named both as master and as the only subdevice; the tap entry
            // carries drift set to true.
            description["master"] = "mic";
            description["subdevices"] = nlohmann::json::array({{{"uid", "mic"}}});
        }
        if (withTap) {
            description["taps"] = nlohmann::json::array({{{"uid", tapUuid}, {"drift", true}}});
        }
        AudioObjectID device = 0;
        EXPECT_EQ(AudioHardwareCreateAggregateDevice(description, &device), 0);
        return device;
    }

    std::string tapUuid;
    int made = 0;
    platform::DispatchQueue queue{"test.io", platform::QoS::userInteractive};
};

TEST_F(DeviceIO, CyclesCarryEveryStreamAtTheDeviceRate) {
    // Excluding process 102 leaves only the 1000 Hz player in what the tap delivers.
    auto tap = makeTap({processObject(102)});
    auto aggregate = makeAggregate(true, true);
    CycleLog log;
    AudioDeviceIOProcID proc = 0;
    ASSERT_EQ(
        AudioDeviceCreateIOProcIDWithBlock(&proc, aggregate, &queue,
                                           [&](const AudioTimeStamp*, const AudioBufferList* input,
                                               const AudioTimeStamp* time, AudioBufferList*, const AudioTimeStamp*) {
                                               // Blocks must run on the queue given at creation.
                                               EXPECT_TRUE(queue.isCurrent());
                                               log.add(*input, *time);
                                           }),
        0);
    ASSERT_EQ(AudioDeviceStart(aggregate, proc), 0);
    ASSERT_TRUE(log.waitFor(6));
    ASSERT_EQ(AudioDeviceStop(aggregate, proc), 0);

    auto cycles = log.cycles();
    for (std::size_t i = 0; i < cycles.size(); ++i) {
        const auto& cycle = cycles[i];
        // Buffer 0 is the microphone with two interleaved channels and buffer 1 the mono tap, so
        // 480 frames give 960 and 480 floats.
        ASSERT_EQ(cycle.buffers.size(), 2u);
        EXPECT_EQ(cycle.channels, (std::vector<std::uint32_t>{2, 1}));
        EXPECT_EQ(cycle.buffers[0].size(), 960u);  // 480 frames of two channels
        EXPECT_EQ(cycle.buffers[1].size(), 480u);
        if (i > 0) {
            const auto& previous = cycles[i - 1].time;
            // Cycles are 480 frames apart in sample time; at the 48000 rate used for the expected
            // tones that is 10 ms, and host time is expected to advance 10e6 per cycle within 1.
            EXPECT_EQ(cycle.time.mSampleTime - previous.mSampleTime, 480.0);
            EXPECT_NEAR(double(cycle.time.mHostTime - previous.mHostTime), 10e6, 1.0);
        }
        // The microphone's channels carry its tone; the tap mixes only the
        // first player.
        auto first = static_cast<std::uint64_t>(cycle.time.mSampleTime);
        // The expected samples are rebuilt by mixing each tone from the cycle's first sample time,
        // so the check works for every cycle, not just the first; the microphone is expected to
        // carry a 300 Hz tone.
        std::vector<float> mic(480, 0.0f), system(480, 0.0f);
        Signal(SignalDescription::tone(300)).mix(mic.data(), 480, 1, 48000, first);
        Signal(SignalDescription::tone(1000, 0.1)).mix(system.data(), 480, 1, 48000, first);
        // A step of 37 checks 13 points per cycle (k from 0 to 444); both interleaved microphone
        // channels must equal the same mono tone.
        for (std::size_t k = 0; k < 480; k += 37) {
            EXPECT_FLOAT_EQ(cycle.buffers[0][2 * k], mic[k]);
            EXPECT_FLOAT_EQ(cycle.buffers[0][2 * k + 1], mic[k]);
            EXPECT_FLOAT_EQ(cycle.buffers[1][k], system[k]);
        }
    }
    EXPECT_EQ(AudioDeviceDestroyIOProcID(aggregate, proc), 0);
    EXPECT_EQ(AudioHardwareDestroyAggregateDevice(aggregate), 0);
    EXPECT_EQ(AudioHardwareDestroyProcessTap(tap), 0);
}

TEST_F(DeviceIO, AggregateLayoutFollowsItsDescription) {
    auto tap = makeTap({});
    // The stream count is the byte size of the input-scope streams property divided by four bytes
    // per stream id.
    auto streamsOf = [](AudioObjectID device) {
        auto address = AudioObjectPropertyAddress{kAudioDevicePropertyStreams, kAudioObjectPropertyScopeInput, 0};
        std::uint32_t size = 0;
        AudioObjectGetPropertyDataSize(device, &address, 0, nullptr, &size);
        return size / 4;
    };
    auto transport = [](AudioObjectID device) {
        auto address =
            AudioObjectPropertyAddress{kAudioDevicePropertyTransportType, kAudioObjectPropertyScopeGlobal, 0};
        std::uint32_t value = 0, size = 4;
        AudioObjectGetPropertyData(device, &address, 0, nullptr, &size, &value);
        return value;
    };
    auto both = makeAggregate(true, true);
    auto micOnly = makeAggregate(true, false);
    auto tapOnly = makeAggregate(false, true);
    EXPECT_EQ(streamsOf(both), 2u);
    EXPECT_EQ(streamsOf(micOnly), 1u);
    EXPECT_EQ(streamsOf(tapOnly), 1u);
    EXPECT_EQ(transport(both), kAudioDeviceTransportTypeAggregate);
    // Since makeAggregate numbers its uids, the first aggregate made here, both, is found under
    // test.aggregate.1.
    EXPECT_EQ(deviceWithUid("test.aggregate.1"), both);

    // A uid in use cannot make a second device.
    AudioObjectID twin = 0;
    nlohmann::json again = {{"uid", "test.aggregate.1"}};
    // Reusing an existing uid fails with an illegal-operation error.
    EXPECT_EQ(AudioHardwareCreateAggregateDevice(again, &twin), kAudioHardwareIllegalOperationError);
    for (auto device : {both, micOnly, tapOnly}) {
        EXPECT_EQ(AudioHardwareDestroyAggregateDevice(device), 0);
    }
    // A second destroy of the same id reports a bad device, and the census then shows no
    // aggregates or taps left.
    EXPECT_EQ(AudioHardwareDestroyAggregateDevice(both), kAudioHardwareBadDeviceError);
    EXPECT_EQ(AudioHardwareDestroyProcessTap(tap), 0);
    EXPECT_EQ(sim().census().aggregates, 0u);
    EXPECT_EQ(sim().census().taps, 0u);
}

TEST_F(DeviceIO, StoppingNeverWaitsForTheQueue) {
    auto aggregate = makeAggregate(true, false);
    std::atomic<int> calls{0};
    AudioDeviceIOProcID proc = 0;
    ASSERT_EQ(
        AudioDeviceCreateIOProcIDWithBlock(&proc, aggregate, &queue,
                                           [&](const AudioTimeStamp*, const AudioBufferList*, const AudioTimeStamp*,
                                               AudioBufferList*, const AudioTimeStamp*) { ++calls; }),
        0);
    ASSERT_EQ(AudioDeviceStart(aggregate, proc), 0);
    std::promise<void> release;
    // The shared future lets the blocking task hold its own wait handle while the test keeps the
    // promise to set later.
    auto released = release.get_future().share();
    std::promise<void> blocking;
    queue.async([&blocking, released] {
        blocking.set_value();
        released.wait();
    });
    blocking.get_future().wait();
    std::this_thread::sleep_for(30ms);  // cycles pile up behind the blocked queue

    // Stop runs on another thread so a hang shows as a missed 2 s deadline instead of freezing the
    // test; the queue is released only after that check, so stop has to finish while the queue is
    // still blocked.
    auto stopped = std::async(std::launch::async, [&] { return AudioDeviceStop(aggregate, proc); });
    EXPECT_EQ(stopped.wait_for(2s), std::future_status::ready) << "stop waited for the blocked queue";
    release.set_value();
    EXPECT_EQ(stopped.get(), 0);
    // The count is taken only after draining the queue, so blocks queued before the stop may still
    // run; after that it must stay flat over 40 ms.
    queue.sync([] {});
    int afterStop = calls.load();
    std::this_thread::sleep_for(40ms);
    queue.sync([] {});
    EXPECT_EQ(calls.load(), afterStop);
    EXPECT_EQ(AudioHardwareDestroyAggregateDevice(aggregate), 0);
}

TEST_F(DeviceIO, StallsAndUnplugsStopTheCycles) {
    auto aggregate = makeAggregate(true, false);
    CycleLog log;
    AudioDeviceIOProcID proc = 0;
    ASSERT_EQ(AudioDeviceCreateIOProcIDWithBlock(
                  &proc, aggregate, &queue,
                  [&](const AudioTimeStamp*, const AudioBufferList* input, const AudioTimeStamp* time, AudioBufferList*,
                      const AudioTimeStamp*) { log.add(*input, *time); }),
              0);
    ASSERT_EQ(AudioDeviceStart(aggregate, proc), 0);
    ASSERT_TRUE(log.waitFor(2));

    // Drains the queue, then compares log sizes across the span; the first 15 ms lets a cycle
    // rendered before the event reach the log, so it is not counted as one after.
    auto quietFor = [&](std::chrono::milliseconds span) {
        std::this_thread::sleep_for(15ms);  // a cycle rendered before the event is still being handed over
        queue.sync([] {});
        auto before = log.size();
        std::this_thread::sleep_for(span);
        queue.sync([] {});
        return log.size() == before;
    };
    // A stall of the microphone reaches the aggregate built on it.
    sim().apply(event::StallCallbacks{"mic", std::nullopt});
    EXPECT_TRUE(quietFor(60ms));
    sim().apply(event::ResumeCallbacks{"mic"});
    auto resumedAt = log.size();
    ASSERT_TRUE(log.waitFor(resumedAt + 2));

    // A timed stall ends by itself.
    sim().apply(event::StallCallbacks{std::nullopt, 0.2});
    queue.sync([] {});
    auto stalledAt = log.size();
    ASSERT_TRUE(log.waitFor(stalledAt + 3));
    auto cycles = log.cycles();
    std::uint64_t widest = 0;
    // The widest host-time gap since the stall began must exceed 100'000'000, against the usual
    // 10e6 per cycle, so the cycles of the stall were dropped rather than handed over late.
    for (std::size_t i = stalledAt; i < cycles.size(); ++i) {
        widest = std::max(widest, cycles[i].time.mHostTime - cycles[i - 1].time.mHostTime);
    }
    EXPECT_GT(widest, 100'000'000u) << "the stalled cycles are missing, not delayed";

    // Unplugging the microphone leaves the aggregate without cycles for good.
    sim().apply(event::RemoveDevice{"mic"});
    EXPECT_TRUE(quietFor(60ms));
    // After unplugging, stop still succeeds, but a new start fails with a bad device error.
    EXPECT_EQ(AudioDeviceStop(aggregate, proc), 0);
    EXPECT_EQ(AudioDeviceStart(aggregate, proc), kAudioHardwareBadDeviceError);
    EXPECT_EQ(AudioHardwareDestroyAggregateDevice(aggregate), 0);
    // The trace holds one create and one drop of the IO proc, in that order.
    EXPECT_EQ(testsupport::traceKinds("ioproc"), (std::vector<std::string>{"ioproc.create", "ioproc.drop"}));
}

TEST_F(DeviceIO, TheProgramShowsAsAnInputProcessWhileItRecords) {
    // Both flags are read as 4-byte values, one from this program's process object and one from
    // the microphone found by uid.
    auto self = processObject(static_cast<std::int32_t>(::getpid()));
    auto runningInput = [&] {
        auto address =
            AudioObjectPropertyAddress{kAudioProcessPropertyIsRunningInput, kAudioObjectPropertyScopeGlobal, 0};
        std::uint32_t value = 0, size = 4;
        AudioObjectGetPropertyData(self, &address, 0, nullptr, &size, &value);
        return value;
    };
    auto micRunning = [&] {
        auto address = AudioObjectPropertyAddress{kAudioDevicePropertyDeviceIsRunningSomewhere,
                                                  kAudioObjectPropertyScopeGlobal, 0};
        std::uint32_t value = 0, size = 4;
        AudioObjectGetPropertyData(deviceWithUid("mic"), &address, 0, nullptr, &size, &value);
        return value;
    };
    auto aggregate = makeAggregate(true, false);
    AudioDeviceIOProcID proc = 0;
    ASSERT_EQ(AudioDeviceCreateIOProcIDWithBlock(&proc, aggregate, &queue,
                                                 [](const AudioTimeStamp*, const AudioBufferList*,
                                                    const AudioTimeStamp*, AudioBufferList*, const AudioTimeStamp*) {}),
              0);
    // Both flags are 0 after the IO proc is created, become 1 only while it runs, and return to 0
    // after stop.
    EXPECT_EQ(runningInput(), 0u);
    EXPECT_EQ(micRunning(), 0u);
    ASSERT_EQ(AudioDeviceStart(aggregate, proc), 0);
    EXPECT_EQ(runningInput(), 1u);
    EXPECT_EQ(micRunning(), 1u);
    ASSERT_EQ(AudioDeviceStop(aggregate, proc), 0);
    EXPECT_EQ(runningInput(), 0u);
    EXPECT_EQ(micRunning(), 0u);
    EXPECT_EQ(AudioDeviceDestroyIOProcID(aggregate, proc), 0);
    EXPECT_EQ(AudioHardwareDestroyAggregateDevice(aggregate), 0);
}

}  // namespace
