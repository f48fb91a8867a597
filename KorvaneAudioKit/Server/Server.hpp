#pragma once

#include "KorvaneAudioKit/CaptureController/CaptureHandling.hpp"
#include "KorvaneAudioKit/Protocol/Command.hpp"
#include "KorvaneAudioKit/Protocol/Event.hpp"
#include "KorvaneAudioKit/Server/DetectionControl.hpp"
#include "KorvaneAudioKit/Server/PermissionSource.hpp"

#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace korvane {

/// The command server: decodes each input line, hands the command to
/// permissions, meeting detection or the capture engine, and emits exactly
/// one reply per command that carries a readable id. Turns permission
/// changes into "PermissionsChanged" events. Main thread only: handle() and
/// every callback it gets run there, and so do the tasks it posts to the
/// main queue.
class Server {
public:
    using Emit = std::function<void(const Event&)>;
    using Log = std::function<void(const std::string&)>;

    Server(std::shared_ptr<const PermissionSource> permissions, std::shared_ptr<DetectionControl> detection,
           std::shared_ptr<CaptureHandling> capture, std::string version, Emit emit, Log log);
    /// Permission changes and capture replies that arrive later are dropped.
    ~Server();

    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    /// One input line without its terminator. Never throws.
    void handle(std::string_view line);

private:
    void dispatch(const Command& command);
    void requestPermission(CommandID id, PermissionKind kind);

    std::shared_ptr<const PermissionSource> permissions_;
    std::shared_ptr<DetectionControl> detection_;
    std::shared_ptr<CaptureHandling> capture_;
    std::string version_;
    Emit emit_;
    Log log_;
    // Late callbacks hold this weakly and find it gone once the server is.
    std::shared_ptr<Server*> self_;
};

}  // namespace korvane
