#pragma once

#include "KorvaneAudioKit/Protocol/Event.hpp"

#include <functional>

namespace korvane::Control {

/// Writes the event as one JSON line on standard output, in one write.
/// Main thread only. An event that cannot be encoded is logged ("dropped an
/// event that does not encode: ...") and dropped. When standard output is
/// gone, logs "stdout closed, exiting", drops this and every later event and
/// calls the closed handler once.
void send(const Event& event);

/// What to do once standard output is gone; by default the process ends at
/// once with status 0. The handler runs inside the failing send().
void onClosed(std::function<void()> handler);

}  // namespace korvane::Control
