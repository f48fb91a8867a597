/*
 * Decodes each input line and logs the ones that fail, answering them with an InvalidCommand
 * failure when their id could still be read; decoded commands are dispatched by kind. Hello,
 * Permissions and StartDetection are answered at once. RequestPermission is answered at once and
 * later posts a PermissionsChanged event. Capture is answered from the capture handler's callback.
 * Callbacks that arrive later reach the server only through a weak pointer to self_, so after the
 * server is destroyed they do nothing.
 */
#include "KorvaneAudioKit/Server/Server.hpp"

#include "KorvaneAudioKit/Protocol/LineCodec.hpp"
#include "Platform/Dispatch/DispatchQueue.hpp"
#include "Platform/System/Visitor.hpp"

namespace korvane {

namespace {

// Each answer is built in place: going through a temporary variant per layer
// makes gcc warn about uninitialised members that are not.
Event okReply(CommandID id, ReplyBody body) {
    Event event{Event::Reply{id, ReplyResult{ReplyResult::Ok{std::move(body)}}}};
    return event;
}

Event failedReply(CommandID id, Failure failure) {
    Event event{Event::Reply{id, ReplyResult{ReplyResult::Failed{std::move(failure)}}}};
    return event;
}

}  // namespace

// self_ is the one strong owner of the pointer to this, so it dies with the server and expires
// every weak copy. Copying is deleted, so the pointer always names this object.
Server::Server(std::shared_ptr<const PermissionSource> permissions, std::shared_ptr<DetectionControl> detection,
               std::shared_ptr<CaptureHandling> capture, std::string version, Emit emit, Log log)
    : permissions_(std::move(permissions)),
      detection_(std::move(detection)),
      capture_(std::move(capture)),
      version_(std::move(version)),
      emit_(std::move(emit)),
      log_(std::move(log)),
      self_(std::make_shared<Server*>(this)) {}

Server::~Server() = default;

void Server::handle(std::string_view line) {
    auto decoded = LineCodec::decodeCommand(line);
    if (auto* error = std::get_if<LineError>(&decoded)) {
        log_("dropped a command that does not decode: " + error->detail);
        // A reply needs an id: a line whose "id" is 7 but whose command tag is unknown gets a
        // failed reply for 7 with the detail "unknown command <tag>", while a line that is not
        // JSON is only logged.
        if (error->id) {
            emit_(failedReply(*error->id, Failure{Failure::InvalidCommand{error->detail}}));
        }
        return;
    }
    dispatch(std::get<Command>(decoded));
}

void Server::dispatch(const Command& command) {
    auto id = command.id();
    std::visit(platform::Visitor{
                   [&](const Command::Hello& hello) {
                       // A protocol mismatch is only logged; the reply still carries this helper's
                       // protocol and version, leaving the decision to the other side.
                       if (hello.protocol != protocolVersion) {
                           log_("main speaks protocol " + std::to_string(hello.protocol) + ", this helper speaks " +
                                std::to_string(protocolVersion));
                       }
                       emit_(okReply(id, ReplyBody{ReplyBody::Hello{protocolVersion, version_}}));
                   },
                   [&](const Command::Permissions&) {
                       emit_(okReply(id, ReplyBody{ReplyBody::Permissions{permissions_->current()}}));
                   },
                   [&](const Command::RequestPermission& request) { requestPermission(id, request.kind); },
                   [&](const Command::StartDetection&) {
                       detection_->start();
                       emit_(okReply(id, ReplyBody{ReplyBody::Detecting{}}));
                   },
                   [&](const Command::Capture& capture) {
                       std::weak_ptr<Server*> server = self_;
                       // The handler may answer later, so the callback holds the server weakly and
                       // drops the result once the server is gone.
                       capture_->handle(capture.command, [server, id](CaptureResult result) {
                           auto alive = server.lock();
                           if (!alive) {
                               return;
                           }
                           if (auto* reply = std::get_if<CaptureReply>(&result)) {
                               (*alive)->emit_(okReply(id, ReplyBody{ReplyBody::Capture{std::move(*reply)}}));
                           } else {
                               // Any result that is not a CaptureReply is taken as a
                               // CaptureFailure.
                               auto& failure = std::get<CaptureFailure>(result);
                               (*alive)->emit_(failedReply(id, Failure{Failure::Capture{std::move(failure)}}));
                           }
                       });
                   },
               },
               command.value);
}

void Server::requestPermission(CommandID id, PermissionKind kind) {
    std::weak_ptr<Server*> server = self_;
    // The source is captured strongly, so it stays alive as long as the callback does, whatever
    // happens to the server.
    auto permissions = permissions_;
    // The platform may call back on any thread; the event is made on the
    // main queue from the statuses as they are then, so it always follows
    // this command's reply.
    permissions_->request(kind, [server, permissions] {
        platform::DispatchQueue::main().async([server, permissions] {
            if (auto alive = server.lock()) {
                (*alive)->emit_(Event{Event::PermissionsChanged{permissions->current()}});
            }
        });
    });
    emit_(okReply(id, ReplyBody{ReplyBody::Permissions{permissions_->current()}}));
}

}  // namespace korvane
