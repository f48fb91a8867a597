/*
 * Runs at most one capture session at a time for the host's commands. Impl holds the session, its
 * CaptureDevice and the ActiveCapture. Audio work runs on the capture queue, and the main thread
 * reaches it through queue.sync. start builds the device and the session files, begins the first
 * run and starts the watchdog. pause, resume and rebuild end a run and begin another, and finish
 * ends the session. Finalisation runs on its own queue. A multiset of directory keys keeps start
 * from writing into a directory being finalised, and keeps finalize away from the directory in
 * use. Callbacks hold weak references, so they do nothing once Impl is gone.
 */
#include "KorvaneAudioKit/CaptureController/CaptureController.hpp"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <set>
#include <system_error>

#include "KorvaneAudioKit/Capture/CaptureError.hpp"
#include "KorvaneAudioKit/CaptureController/ActiveCapture.hpp"
#include "KorvaneAudioKit/CoreAudio/CaptureDevice.hpp"
#include "KorvaneAudioKit/InputDevices/InputHAL.hpp"
#include "KorvaneAudioKit/InputDevices/InputSelection.hpp"
#include "KorvaneAudioKit/PowerEvents/PowerEvents.hpp"
#include "KorvaneAudioKit/Session/Finalizer.hpp"
#include "KorvaneAudioKit/Session/SessionFiles.hpp"
#include "Platform/Dispatch/DispatchQueue.hpp"
#include "Platform/Dispatch/DispatchTimer.hpp"
#include "Platform/HAL/Privacy.hpp"
#include "Platform/System/Clock.hpp"

namespace korvane {

namespace fs = std::filesystem;
namespace hal = platform::hal;

namespace {

// The rate reported in Started replies, which matches LaneConverter's output rate.
constexpr std::int64_t laneRate = 16000;

CaptureResult ok(CaptureReply::Value value) { return CaptureReply{std::move(value)}; }

// The form two spellings of one directory share, so that "a/./b", "a/b/"
// and a symbolic link to it compare equal. Parts that do not exist yet are
// kept as written.
fs::path sameDirectoryKey(const std::string& directory) {
    // Each step falls back to the last good path on error: absolute, then weakly_canonical, then
    // lexical normalisation. A trailing separator is dropped, so "a/b/" and "a/b" meet, and a root
    // path stays as it is.
    std::error_code error;
    fs::path path = fs::absolute(fs::path(directory), error);
    if (error) {
        path = fs::path(directory);
    }
    auto canonical = fs::weakly_canonical(path, error);
    if (!error) {
        path = canonical;
    }
    path = path.lexically_normal();
    if (!path.has_filename() && path.has_parent_path() && path != path.root_path()) {
        path = path.parent_path();
    }
    return path;
}

// A denied permission ends a running session that records the microphone. The wider check below
// also counts restricted, so a new device is built without a microphone.
bool microphoneDenied() { return hal::microphoneAuthorizationStatus() == hal::AuthorizationStatus::denied; }

bool microphoneUnavailable() {
    auto status = hal::microphoneAuthorizationStatus();
    return status == hal::AuthorizationStatus::denied || status == hal::AuthorizationStatus::restricted;
}

}  // namespace

// Shared ownership gives the queue, timer and notification callbacks weak references to Impl.
struct CaptureController::Impl : std::enable_shared_from_this<CaptureController::Impl> {
    enum class Phase { recording, paused };

    // device is null after a failed rebuild or a finish. lostSince marks the first failed rebuild
    // of an outage.
    struct Session {
        std::shared_ptr<ActiveCapture> capture;
        bool systemAudio = false;
        std::unique_ptr<CaptureDevice> device;
        Phase phase = Phase::recording;
        std::optional<std::chrono::system_clock::time_point> lostSince;
        fs::path directoryKey;
    };

    Impl(Notify notify, Send send, Log log, Timing timing)
        : notify(std::move(notify)),
          send(std::move(send)),
          log(std::move(log)),
          timing(timing),
          queue("com.omrek.korvane.capture", platform::QoS::userInteractive),
          finalizing("com.omrek.korvane.finalize", platform::QoS::utility) {}

    ~Impl() {
        // The timer goes first so no check runs during teardown. Destroying the device stops its
        // callbacks before the session is released.
        watchdog.reset();
        if (session && session->device) {
            session->device->destroy();
        }
        session.reset();
    }

    void attach() {
        // weak_from_this is empty until a shared_ptr owns Impl, so attach must run after
        // construction, as the constructor below does.
        std::weak_ptr<Impl> weak = weak_from_this();
        InputHAL::watch([weak] {
            if (auto self = weak.lock()) {
                self->inputsChanged();
            }
        });
        power = PowerEvents::make([weak] {
            // A suspend ends only a running session, with the systemSuspended reason.
            if (auto self = weak.lock(); self && self->session) {
                self->finish(StopReason::systemSuspended);
            }
        });
    }

    // ---- commands ----

    void handle(const CaptureCommand& command, const Reply& reply) {
        std::visit(
            [&](const auto& c) {
                using C = std::decay_t<decltype(c)>;
                if constexpr (std::is_same_v<C, CaptureCommand::Start>) {
                    reply(start(c.sessionId, c.directory, InputSelection(c.input), c.systemAudio));
                } else if constexpr (std::is_same_v<C, CaptureCommand::SelectInput>) {
                    // The selection is stored even without a session. A running session rebuilds
                    // only if the resolved input differs, and the reply always carries the current
                    // inputs.
                    selection = InputSelection(c.input);
                    inputsChanged();
                    reply(ok(CaptureReply::Inputs{inputs()}));
                } else if constexpr (std::is_same_v<C, CaptureCommand::Pause>) {
                    // Pause, Resume and Stop for an absent or different session reply
                    // notCapturing.
                    reply(matches(c.sessionId) ? pause() : CaptureResult(CaptureFailure::notCapturing(c.sessionId)));
                } else if constexpr (std::is_same_v<C, CaptureCommand::Resume>) {
                    reply(matches(c.sessionId) ? resume() : CaptureResult(CaptureFailure::notCapturing(c.sessionId)));
                } else if constexpr (std::is_same_v<C, CaptureCommand::Stop>) {
                    reply(matches(c.sessionId) ? finish(StopReason::requested)
                                               : CaptureResult(CaptureFailure::notCapturing(c.sessionId)));
                } else if constexpr (std::is_same_v<C, CaptureCommand::Finalize>) {
                    finalize(c.sessionId, c.directory, reply);
                }
            },
            command.value);
    }

    bool matches(const SessionID& id) const { return session && session->capture->sessionId() == id; }

    std::vector<LaneReport> lanes(const DeviceLayout* layout) const {
        std::vector<LaneReport> reports;
        for (Lane lane : allLanes) {
            // A lane is ok when the layout gives it buffers, and a null layout marks both lanes
            // failed.
            bool live = layout != nullptr && layout->buffers(lane).has_value();
            reports.push_back(LaneReport{lane, live ? LaneHealth::ok : LaneHealth::failed});
        }
        return reports;
    }

    CaptureResult start(const SessionID& id, const std::string& directory, const InputSelection& requested,
                        bool systemAudio) {
        if (session) {
            // A repeated Start for the running session answers Started again without restarting
            // it. Any other id gets busy.
            if (session->capture->sessionId() == id) {
                return ok(
                    CaptureReply::Started{laneRate, lanes(session->device ? &session->device->layout() : nullptr)});
            }
            return CaptureFailure::busy(session->capture->sessionId());
        }
        if (finalizingDirectories.contains(sameDirectoryKey(directory))) {
            // Its lane files are about to be deleted by the finaliser.
            return CaptureFailure::captureFailed("directory " + directory + " is being finalized");
        }

        std::unique_ptr<CaptureDevice> device;
        try {
            // Each later failure undoes what was built before it, and session is assigned only
            // after begin succeeds.
            device = CaptureDevice::build(target(requested), systemAudio, log);
        } catch (const std::exception& error) {
            return CaptureFailure::captureFailed(error.what());
        }
        auto reports = lanes(&device->layout());
        const std::int64_t startedAt = platform::wallMilliseconds();

        std::unique_ptr<SessionFiles> files;
        try {
            files = std::make_unique<SessionFiles>(fs::path(directory), id, startedAt, reports);
        } catch (const std::exception& error) {
            device->destroy();
            return CaptureFailure::captureFailed(error.what());
        }

        auto fresh = std::make_unique<Session>();
        fresh->capture = std::make_shared<ActiveCapture>(id, std::move(files), send, forwardingNotify(), log);
        fresh->systemAudio = systemAudio;
        fresh->device = std::move(device);
        fresh->phase = Phase::recording;
        // Taken once the directory exists, so that links in it resolve.
        fresh->directoryKey = sameDirectoryKey(directory);

        try {
            begin(*fresh, RunStart::first());
        } catch (const std::exception& error) {
            fresh->device->destroy();
            // The files are closed on the capture queue with deviceLost, so the failed start still
            // ends its files.
            queue.sync([&] { fresh->capture->stop(StopReason::deviceLost); });
            return CaptureFailure::captureFailed(error.what());
        }

        // The selection changes only once the start has succeeded.
        selection = requested;
        session = std::move(fresh);
        startWatchdog();
        report();
        log("session " + id.rawValue + " capturing into " + directory);
        return ok(CaptureReply::Started{laneRate, std::move(reports)});
    }

    CaptureResult pause() {
        // A paused session is left alone and just gets the lanes' end again. endRun runs even when
        // the device is gone.
        if (session->phase == Phase::recording) {
            if (session->device) {
                session->device->stop();
            }
            queue.sync([&] { session->capture->endRun(Manifest::SegmentEnd::paused); });
            session->phase = Phase::paused;
            session->lostSince.reset();
        }
        return ok(CaptureReply::Paused{lanesEnd()});
    }

    CaptureResult resume() {
        if (session->phase == Phase::paused) {
            // The phase is set to recording first, so the rebuild fallback begins a run on the new
            // device. A missing device is thrown to reach that path.
            session->phase = Phase::recording;
            try {
                if (!session->device) {
                    throw CaptureError("the device is gone");
                }
                begin(*session, RunStart::resumed());
            } catch (const std::exception& error) {
                log(std::string("resume could not start the device, rebuilding: ") + error.what());
                rebuild();
            }
        }
        return ok(CaptureReply::Resumed{lanesEnd()});
    }

    CaptureResult finish(StopReason reason) {
        // The device is destroyed before the files stop, so no callback writes after their end.
        // The sample count is read in the same queue block as the stop.
        if (session->device) {
            session->device->destroy();
            session->device.reset();
        }
        auto capture = session->capture;
        const auto samples = queue.sync([&] {
            capture->stop(reason);
            return capture->files().end();
        });
        // The session is gone before the Stopped notice and the input report, so the report's
        // inUse falls back to what the selection resolves to.
        session.reset();
        watchdog.reset();
        log("session " + capture->sessionId().rawValue + " stopped (" + std::string(toString(reason)) + ") at " +
            std::to_string(samples) + " samples");
        notify(CaptureNotice{CaptureNotice::Stopped{capture->sessionId(), reason, samples}});
        report();
        return ok(CaptureReply::Stopped{samples});
    }

    void finalize(const SessionID& id, const std::string& directory, const Reply& reply) {
        // Finalising is refused for the running session's id and for its directory, with each
        // spelling reduced to one key.
        if (matches(id)) {
            reply(CaptureFailure::captureFailed("session " + id.rawValue + " is still capturing"));
            return;
        }
        auto key = sameDirectoryKey(directory);
        if (session && session->directoryKey == key) {
            // Finalising deletes the lane files the running session writes.
            reply(CaptureFailure::captureFailed("directory " + directory + " is still capturing"));
            return;
        }
        // The key stays until the result reaches the main queue. With a multiset, two
        // finalisations of one directory each hold a key, and each removes only its own.
        finalizingDirectories.insert(key);
        std::weak_ptr<Impl> weak = weak_from_this();
        finalizing.async([weak, id, directory, key, reply] {
            // The controller's log is the main thread's, as everything else of it.
            const auto log = [weak](const std::string& line) {
                platform::DispatchQueue::main().async([weak, line] {
                    if (auto self = weak.lock()) {
                        self->log(line);
                    }
                });
            };
            CaptureResult result = CaptureFailure::captureFailed("");
            try {
                auto done = Finalizer::finalize(fs::path(directory), id, log);
                result = ok(CaptureReply::Finalized{done.samples, done.file});
            } catch (const CaptureFailure& failure) {
                result = failure;
            } catch (const std::exception& error) {
                result = CaptureFailure::captureFailed(error.what());
            }
            // The reply reaches the host only while Impl still exists.
            platform::DispatchQueue::main().async([weak, key, reply, result = std::move(result)] {
                auto self = weak.lock();
                if (!self) {
                    return;
                }
                if (auto found = self->finalizingDirectories.find(key); found != self->finalizingDirectories.end()) {
                    self->finalizingDirectories.erase(found);
                }
                reply(result);
            });
        });
    }

    // ---- inputs ----

    std::optional<std::string> target(const InputSelection& wanted) const {
        if (microphoneUnavailable()) {
            // nullopt asks CaptureDevice::build for a device without a microphone.
            return std::nullopt;  // the device is built without microphone
        }
        return InputHAL::state().resolve(wanted);
    }

    InputsReport inputs() const {
        auto state = InputHAL::state();
        InputsReport result;
        result.devices = state.devices;
        result.systemDefault = state.systemDefault;
        // During a session, inUse is the built device's input, and it is absent while no device
        // exists. With no session, it is what the selection would resolve to.
        if (session) {
            if (session->device) {
                result.inUse = session->device->layout().inputUID;
            }
        } else {
            result.inUse = state.resolve(selection);
        }
        return result;
    }

    void report() {
        auto current = inputs();
        // Only a report that differs from the last one sent raises a notice.
        if (reported && *reported == current) {
            return;
        }
        reported = current;
        notify(CaptureNotice{CaptureNotice::InputsChanged{std::move(current)}});
    }

    void inputsChanged() {
        if (session) {
            auto wanted = target(selection);
            std::optional<std::string> built;
            if (session->device) {
                built = session->device->requested();
            }
            // A session with no device has no built input, so any resolved input triggers a
            // rebuild, while a nullopt target does not.
            if (wanted != built) {
                log("the input to record changed, rebuilding");
                rebuild();
            }
        }
        report();
    }

    // ---- device ----

    void begin(Session& s, RunStart start) {
        auto capture = s.capture;
        const DeviceLayout layout = s.device->layout();
        // The run is prepared synchronously before the device starts, because its callbacks arrive
        // on that same queue and need the layout. The callback holds the capture through a
        // shared_ptr.
        queue.sync([&] { capture->beginRun(layout, start); });
        s.device->start(queue, [capture](const hal::AudioBufferList& buffers, const hal::AudioTimeStamp& time) {
            capture->io(buffers, time);
        });
    }

    void rebuild() {
        auto& s = *session;
        if (s.device) {
            s.device->destroy();
            s.device.reset();
        }
        // A paused session only gets a new device. Its run starts when resume calls begin.
        if (s.phase == Phase::recording) {
            queue.sync([&] { s.capture->endRun(Manifest::SegmentEnd::deviceChanged); });
        }
        try {
            s.device = CaptureDevice::build(target(selection), s.systemAudio, log);
            if (s.phase == Phase::recording) {
                auto previous = queue.sync([&] { return s.capture->lastAnchor(); });
                // With a saved anchor the new run is device-changed and continues from the
                // anchor's timing. Otherwise it starts as resumed.
                begin(s, previous ? RunStart::deviceChanged(*previous) : RunStart::resumed());
            }
            s.lostSince.reset();
        } catch (const std::exception& error) {
            log(std::string("could not rebuild the capture device: ") + error.what());
            if (s.device) {
                s.device->destroy();
                s.device.reset();
            }
            // lostSince is set only once, so the outage is measured from the first failed rebuild
            // and not the latest.
            if (!s.lostSince) {
                s.lostSince = std::chrono::system_clock::now();
            }
        }
        report();
    }

    // ---- watchdog ----

    void startWatchdog() {
        // A single timer serves every session, and finish stops it.
        if (watchdog) {
            return;
        }
        std::weak_ptr<Impl> weak = weak_from_this();
        watchdog =
            std::make_unique<platform::DispatchTimer>(platform::DispatchQueue::main(), timing.watchdogInterval, [weak] {
                if (auto self = weak.lock()) {
                    self->check();
                }
            });
        watchdog->start();
    }

    void check() {
        if (!session || session->phase == Phase::paused) {
            return;
        }
        // The checks run in order: a revoked microphone ends the session, then an outage is
        // handled, and only then a stall. A paused session is never checked.
        if (session->device && session->device->layout().micBuffers && microphoneDenied()) {
            finish(StopReason::permissionRevoked);
            return;
        }
        if (session->lostSince) {
            // Past outageLimit the session ends as deviceLost. Before that, each tick tries
            // another rebuild.
            if (std::chrono::system_clock::now() - *session->lostSince > timing.outageLimit) {
                finish(StopReason::deviceLost);
            } else {
                rebuild();
            }
            return;
        }
        // Example: with a 2 s stallLimit and a last callback 2.5 s ago, silent is 2.5 and the
        // device is rebuilt. beginRun refreshes the time, so a new run is not counted as stalled
        // at once.
        const double silent = ActiveCapture::hostSecondsNow() - session->capture->lastCallback();
        if (silent > std::chrono::duration<double>(timing.stallLimit).count()) {
            log("the capture device stopped calling, rebuilding");
            rebuild();
        }
    }

    // ---- helpers ----

    std::uint64_t lanesEnd() {
        auto capture = session->capture;
        // The lanes' end is read on the capture queue, where the files are written.
        return queue.sync([&] { return capture->files().end(); });
    }

    // Notices of the audio path reach the host from the main queue, after the
    // reply of the command during which they were raised.
    ActiveCapture::Notify forwardingNotify() {
        std::weak_ptr<Impl> weak = weak_from_this();
        return [weak](const CaptureNotice& notice) {
            // The notice is queued, so it reaches the host after the command's reply. It is
            // dropped if Impl is gone by then.
            platform::DispatchQueue::main().async([weak, notice] {
                if (auto self = weak.lock()) {
                    self->notify(notice);
                }
            });
        };
    }

    Notify notify;
    Send send;
    Log log;
    Timing timing;
    // Declared before everything that submits to them, so they go last.
    platform::DispatchQueue queue;
    platform::DispatchQueue finalizing;
    // Holds the single session while one is running, or null when none is.
    std::unique_ptr<Session> session;
    std::unique_ptr<platform::DispatchTimer> watchdog;
    std::unique_ptr<PowerEvents> power;
    InputSelection selection;
    std::optional<InputsReport> reported;
    // Directories with a finalisation queued or running.
    std::multiset<fs::path> finalizingDirectories;
};

CaptureController::CaptureController(Notify notify, Send send, Log log)
    : CaptureController(std::move(notify), std::move(send), std::move(log), Timing{}) {}

CaptureController::CaptureController(Notify notify, Send send, Log log, Timing timing)
    : impl_(std::make_shared<Impl>(std::move(notify), std::move(send), std::move(log), timing)) {
    // attach needs shared ownership, which make_shared has just given it.
    impl_->attach();
}

CaptureController::~CaptureController() = default;

void CaptureController::handle(const CaptureCommand& command, Reply reply) { impl_->handle(command, reply); }

void CaptureController::shutdown() {
    // Shutdown ends a running session as a requested stop, and does nothing otherwise.
    if (impl_->session) {
        impl_->finish(StopReason::requested);
    }
}

}  // namespace korvane
