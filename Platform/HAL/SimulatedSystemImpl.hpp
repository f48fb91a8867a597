#pragma once

// Inside of the simulated system, shared by its source files only.

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <span>
#include <thread>

#include "Platform/HAL/AudioHardware.hpp"
#include "Platform/HAL/IOKitPower.hpp"
#include "Platform/HAL/SimulatedSystem.hpp"

namespace platform::hal {

struct IONotificationPort {
    DispatchQueue* queue = nullptr;
};

// Reports a problem of the simulation on standard error, in one write.
void complain(const std::string& line);

class SimulatedSystem::Impl {
public:
    Impl();
    ~Impl();

    // --- Life cycle and trace (SimulatedSystem.cpp) ---
    void load(const World& world, const std::filesystem::path& baseDirectory);
    void loadFromEnvironment();
    // Loads the environment's world on first use; a world that cannot be
    // loaded is reported on standard error and leaves an empty world.
    void ensureLoaded();
    std::vector<TraceEntry> trace();
    void clearTrace();
    void note(std::string detail);
    Census census();
    static std::uint64_t hostNow();

    // --- World events (SimulatedTimedEvents.cpp) ---
    void apply(const WorldEvent& event);
    void applyJson(std::string_view line);

    // --- Properties and listeners (SimulatedProperties.cpp) ---
    OSStatus getPropertyDataSize(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                 std::span<const std::byte> qualifier, std::uint32_t* outSize);
    OSStatus getPropertyData(AudioObjectID object, const AudioObjectPropertyAddress& address,
                             std::span<const std::byte> qualifier, std::uint32_t* ioSize, void* out);
    OSStatus getPropertyString(AudioObjectID object, const AudioObjectPropertyAddress& address,
                               std::optional<std::string>* out);
    OSStatus addListener(AudioObjectID object, const AudioObjectPropertyAddress& address, DispatchQueue* queue,
                         AudioObjectPropertyListenerBlock block);
    OSStatus removeListener(AudioObjectID object, const AudioObjectPropertyAddress& address, DispatchQueue* queue,
                            const AudioObjectPropertyListenerBlock& block);

    // --- Devices, streams, taps, aggregates and IOProcs (SimulatedDevices.cpp) ---
    OSStatus createTap(const CATapDescription& description, AudioObjectID* outTap);
    OSStatus destroyTap(AudioObjectID tap);
    OSStatus createAggregate(const nlohmann::json& description, AudioObjectID* outDevice);
    OSStatus destroyAggregate(AudioObjectID device);
    OSStatus createIOProc(AudioDeviceIOProcID* outProc, AudioObjectID device, DispatchQueue* queue,
                          AudioDeviceIOBlock block);
    OSStatus destroyIOProc(AudioObjectID device, AudioDeviceIOProcID proc);
    OSStatus start(AudioObjectID device, AudioDeviceIOProcID proc);
    OSStatus stop(AudioObjectID device, AudioDeviceIOProcID proc);

    // --- Power (SimulatedPower.cpp) ---
    io_connect_t registerPower(void* refcon, IONotificationPortRef* port, IOServiceInterestCallback callback,
                               io_object_t* notifier);
    void setPortQueue(IONotificationPortRef port, DispatchQueue* queue);
    IOReturn replyPower(io_connect_t root, std::intptr_t notification, bool allow);
    IOReturn deregisterPower(io_object_t* notifier);
    void destroyPort(IONotificationPortRef port);

    // --- Processes and permissions (SimulatedProcesses.cpp) ---
    std::optional<ProcessDescription> process(std::int32_t pid);
    std::vector<ProcessDescription> processes();
    AuthorizationStatus microphoneAuthorization();
    void requestMicrophoneAccess(std::function<void(bool)> completion);
    void openURL(std::string_view url);

    // --- Running applications and accessibility (SimulatedAccessibility.cpp) ---
    std::vector<ApplicationDescription> applications();
    std::optional<ApplicationDescription> application(std::int32_t pid);
    bool accessibilityTrusted(bool prompt);
    bool responsibilityLookup();
    // The responsible process of `pid`: its responsiblePid, itself when it
    // names none, -1 for a process that does not exist.
    std::int32_t responsibleFor(std::int32_t pid);
    std::optional<std::string> executableName(std::int32_t pid);
    void recordAccessibility(std::int32_t pid, std::string_view attribute);

private:
    struct Stream {
        AudioObjectID id = 0;
        AudioObjectID device = 0;
        bool input = true;
        std::uint32_t channels = 1;
        StreamFormatDescription format;
        std::vector<Signal> signals;
        // Streams of an aggregate device read another device's stream or a tap.
        AudioObjectID sourceDevice = 0;
        std::size_t sourceIndex = 0;
        AudioObjectID tap = 0;
    };
    struct Device {
        AudioObjectID id = 0;
        DeviceDescription desc;
        std::vector<AudioObjectID> inputStreams;
        std::vector<AudioObjectID> outputStreams;
        bool aggregate = false;
        std::vector<AudioObjectID> activeSubdevices;
        std::vector<std::string> subdeviceUids;
        // A sub-device went away: the aggregate delivers no more cycles.
        bool broken = false;
    };
    struct Process {
        AudioObjectID id = 0;
        ProcessDescription desc;
        Signal output;
        bool self = false;
    };
    struct Tap {
        AudioObjectID id = 0;
        CATapDescription description;
    };
    struct IOProc {
        AudioDeviceIOProcID id = 0;
        AudioObjectID device = 0;
        DispatchQueue* queue = nullptr;
        std::shared_ptr<const AudioDeviceIOBlock> block;
        bool running = false;
        std::uint64_t runToken = 0;
        std::thread pacer;
    };
    struct Listener {
        AudioObjectID object = 0;
        AudioObjectPropertyAddress address;
        DispatchQueue* queue = nullptr;
        AudioObjectPropertyListenerBlock block;
        std::string last;
        bool known = false;
    };
    struct PowerClient {
        io_connect_t root = 0;
        io_object_t notifier = 0;
        IONotificationPort* port = nullptr;
        void* refcon = nullptr;
        IOServiceInterestCallback callback = nullptr;
    };
    struct PendingPower {
        std::intptr_t notification = 0;
        bool willSleep = false;
        std::vector<io_connect_t> awaiting;
        std::uint64_t deadline = 0;
    };
    struct Stall {
        std::string uid;  // empty: every device
        std::uint64_t until = 0;
    };
    struct State {
        std::uint64_t epoch = 0;
        AudioObjectID nextId = 100;
        std::map<AudioObjectID, Device> devices;
        std::vector<AudioObjectID> deviceOrder;
        std::map<AudioObjectID, Stream> streams;
        std::map<AudioObjectID, Process> processes;
        std::vector<AudioObjectID> processOrder;
        std::map<AudioObjectID, Tap> taps;
        std::map<AudioDeviceIOProcID, IOProc> ioProcs;
        AudioDeviceIOProcID nextProc = 1;
        std::vector<Listener> listeners;
        std::vector<PowerClient> power;
        io_connect_t nextRoot = 1;
        io_object_t nextNotifier = 1;
        std::intptr_t nextNotification = 1;
        std::optional<PendingPower> pending;
        bool asleep = false;
        std::optional<std::string> defaultInput;
        std::optional<std::string> defaultOutput;
        std::vector<ApplicationDescription> applications;
        bool responsibilityLookup = true;
        PermissionsDescription permissions;
        FaultDescription faults;
        std::vector<Stall> stalls;
        double sleepReplyTimeout = 30;
        std::vector<TraceEntry> trace;
        std::uint64_t nextSequence = 1;
        std::unique_ptr<std::ofstream> traceFile;
    };
    struct PropertyValue {
        OSStatus status = kAudioHardwareNoError;
        bool text = false;
        bool array = false;
        std::string bytes;
        std::optional<std::string> string;
    };
    struct Cycle;

    // All of these expect mutex_ held.
    // Trace (SimulatedSystem.cpp).
    void record(std::string kind, AudioObjectID object = 0, std::string detail = {});
    // Properties (SimulatedProperties.cpp).
    PropertyValue read(AudioObjectID object, const AudioObjectPropertyAddress& address,
                       std::span<const std::byte> qualifier);
    std::optional<OSStatus> injectedFault(AudioObjectID object, const AudioObjectPropertyAddress& address);
    std::optional<OSStatus> callFault(const std::string& call);
    void scanListeners();
    // Devices (SimulatedDevices.cpp).
    Device* deviceById(AudioObjectID id);
    Device* deviceByUid(std::string_view uid);
    AudioObjectID addDevice(State& state, const DeviceDescription& desc);
    void removeDevice(AudioObjectID id);
    bool runningSomewhere(const Device& device);
    bool deviceHasInput(const Device& device);
    bool stalled(const Device& device, std::uint64_t now);
    std::shared_ptr<Cycle> render(const Device& device, std::uint64_t firstFrame, std::uint32_t frames,
                                  std::uint64_t hostTime, std::uint64_t now);
    void renderStream(const Stream& stream, float* out, std::uint32_t frames, double rate, std::uint64_t firstFrame);
    // Marks the IOProc stopped and hands back its pacing thread to join once
    // mutex_ is released.
    std::thread halt(IOProc& proc);
    // Processes (SimulatedProcesses.cpp).
    Process* processByPid(std::int32_t pid);
    void addProcess(State& state, const ProcessDescription& desc, bool self);
    std::vector<AudioObjectID> processDevices(const Process& process, bool input);
    // Power (SimulatedPower.cpp).
    bool asleep(std::uint64_t now);
    void postPower(natural_t message, std::intptr_t notification);
    void finishPending(std::intptr_t notification, io_connect_t root, bool allow);

    // The pacing thread of a running IOProc (SimulatedDevices.cpp).
    void pace(AudioDeviceIOProcID id, std::uint64_t token);
    // Both expect loadMutex_ held (SimulatedSystem.cpp).
    void loadWorld(const World& world, const std::filesystem::path& baseDirectory);
    void loadEnvironmentWorld();
    // The thread that applies timed events on their schedule
    // (SimulatedTimedEvents.cpp).
    void runWorld(std::vector<TimedEvent> events, int pipe, int wake, std::uint64_t epoch);
    void stopWorld();

    std::mutex loadMutex_;
    std::atomic<bool> loaded_{false};
    std::mutex mutex_;
    std::condition_variable wake_;
    State state_;
    std::filesystem::path base_;

    std::thread worldThread_;
    int worldWake_ = -1;
    int worldPipe_ = -1;

    // Answers system prompts; made on the first prompt. Declared last so it
    // goes first, while the state its work touches still exists.
    std::unique_ptr<DispatchQueue> prompts_;
};

// The process's simulated system, for the layer's entry points.
inline SimulatedSystem::Impl& sim() { return SimulatedSystem::shared().impl(); }

}  // namespace platform::hal
