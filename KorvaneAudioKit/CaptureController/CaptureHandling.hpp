#pragma once

#include <functional>
#include <variant>

#include "KorvaneAudioKit/Capture/CaptureCommand.hpp"
#include "KorvaneAudioKit/Capture/CaptureFailure.hpp"
#include "KorvaneAudioKit/Capture/CaptureReply.hpp"

namespace korvane {

// What a capture command ends in: an answer or a failure.
using CaptureResult = std::variant<CaptureReply, CaptureFailure>;

// How the command server drives the capture engine.
class CaptureHandling {
public:
    // Called exactly once per command, on the main thread.
    using Reply = std::function<void(CaptureResult)>;

    virtual ~CaptureHandling() = default;

    // Called on the main thread. Every command but "Finalize" is answered
    // before handle() returns; "Finalize" is answered later, from the main
    // queue, and its answer may come after answers to later commands.
    virtual void handle(const CaptureCommand& command, Reply reply) = 0;
};

}  // namespace korvane
