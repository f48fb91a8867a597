#pragma once

#include "KorvaneAudioKit/Server/DetectionControl.hpp"

#include <functional>
#include <string>

namespace korvane {

/// Takes the detector's place until meeting detection is built: it starts no
/// monitoring and announces nothing, and says so in the log the first time
/// detection is asked for, so the host's "Detecting" is not mistaken for
/// working detection.
class DetectorStandIn final : public DetectionControl {
public:
    explicit DetectorStandIn(std::function<void(const std::string&)> log) : log_(std::move(log)) {}

    void start() override
    {
        if (!told_) {
            told_ = true;
            log_("meeting detection is not available in this build");
        }
    }

private:
    std::function<void(const std::string&)> log_;
    bool told_ = false;
};

} // namespace korvane
