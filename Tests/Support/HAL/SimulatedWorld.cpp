/*
 * Helpers for tests against the shared simulated audio hardware: loading worlds, pumping the main
 * loop, filtering the simulator's trace, describing microphones and recording IOProc cycles. They
 * act on the single SimulatedSystem::shared() instance, so a loaded world stays in place until
 * TearDown replaces it with an empty one. CycleLog is filled from the IO thread and read from the
 * test thread under one mutex, with a condition variable waking waiters as cycles arrive.
 */
#include "SimulatedWorld.hpp"

#include "Platform/Dispatch/MainLoop.hpp"

namespace testsupport {

void SimulatedWorldTest::load(const hal::World& world) { sim().load(world); }

void SimulatedWorldTest::loadJson(std::string_view text) { sim().loadJson(text); }

void SimulatedWorldTest::TearDown() {
    // The empty world is loaded first, then the queue is drained, so messages posted by that
    // unload also run before the next test starts.
    sim().load(hal::World::empty());
    platform::MainLoop::drain();
}

bool runMainUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // Queued work is drained before each check, so `done` is tested at least once even with a
        // zero timeout, then again after each 5 ms slice.
        platform::MainLoop::drain();
        if (done()) {
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        platform::MainLoop::runFor(std::chrono::milliseconds(5));
    }
}

std::vector<std::string> traceKinds(std::string_view prefix) {
    std::vector<std::string> kinds;
    for (const auto& entry : hal::SimulatedSystem::shared().trace()) {
        if (entry.kind.starts_with(prefix)) {
            kinds.push_back(entry.kind);
        }
    }
    return kinds;
}

std::vector<hal::TraceEntry> traceOf(std::string_view kind) {
    std::vector<hal::TraceEntry> entries;
    for (const auto& entry : hal::SimulatedSystem::shared().trace()) {
        if (entry.kind == kind) {
            entries.push_back(entry);
        }
    }
    return entries;
}

hal::DeviceDescription microphone(std::string uid, std::string name, std::uint32_t channels, std::size_t streams,
                                  double sampleRate) {
    hal::DeviceDescription device;
    device.uid = std::move(uid);
    device.name = std::move(name);
    device.transportType = hal::kAudioDeviceTransportTypeUSB;
    device.sampleRate = sampleRate;
    for (std::size_t i = 0; i < streams; ++i) {
        hal::DeviceStreamDescription stream;
        stream.channels = channels;
        // Each stream gets its own tone, 300 Hz, 400 Hz, 500 Hz and so on, so tests can tell
        // streams apart.
        stream.signals.push_back(hal::SignalDescription::tone(300.0 + 100.0 * static_cast<double>(i)));
        device.input.push_back(stream);
    }
    return device;
}

void CycleLog::add(const hal::AudioBufferList& list, const hal::AudioTimeStamp& time) {
    Cycle cycle;
    cycle.time = time;
    for (const auto& buffer : list.mBuffers) {
        const auto* data = static_cast<const float*>(buffer.mData);
        // mDataByteSize counts bytes: 4096 bytes become 1024 floats. The samples are copied
        // because the buffers belong to the caller.
        cycle.buffers.emplace_back(data, data + buffer.mDataByteSize / sizeof(float));
        cycle.channels.push_back(buffer.mNumberChannels);
    }
    {
        std::lock_guard lock(mutex_);
        cycles_.push_back(std::move(cycle));
    }
    // Notified after the lock is released, so woken waiters can take the mutex at once.
    arrived_.notify_all();
}

std::size_t CycleLog::size() const {
    std::lock_guard lock(mutex_);
    return cycles_.size();
}

std::vector<CycleLog::Cycle> CycleLog::cycles() const {
    std::lock_guard lock(mutex_);
    return cycles_;
}

bool CycleLog::waitFor(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    // The predicate covers spurious wakeups and returns at once if enough cycles are already
    // there; false means the timeout passed first.
    return arrived_.wait_for(lock, timeout, [&] { return cycles_.size() >= count; });
}

}  // namespace testsupport
