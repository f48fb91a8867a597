/*
 * Tests PowerEvents::make, which registers with the simulated system power notifications and runs
 * a handler when sleep is imminent. Expectations: a sleep message is allowed only after the
 * handler runs on the main loop, an idle-sleep query is allowed without calling it, and wake
 * messages get no reply. A refused registration yields nullptr, and destroying the watcher leaves
 * no power client.
 */
#include <gtest/gtest.h>

#include "KorvaneAudioKit/PowerEvents/PowerEvents.hpp"
#include "Platform/Dispatch/MainLoop.hpp"
#include "Tests/Support/HAL/SimulatedWorld.hpp"

namespace {

using namespace korvane;
namespace hal = platform::hal;
using testsupport::runMainUntil;
using testsupport::SimulatedWorldTest;
using testsupport::traceKinds;

// Keeps power entries and notes, joining kind and detail, so the handler's note can be ordered
// against the power messages.
std::vector<std::string> powerTrace() {
    std::vector<std::string> lines;
    for (const auto& entry : hal::SimulatedSystem::shared().trace()) {
        if (entry.kind.starts_with("power.") || entry.kind == "note") {
            lines.push_back(entry.detail.empty() ? entry.kind : entry.kind + " " + entry.detail);
        }
    }
    return lines;
}

class Power : public SimulatedWorldTest {
protected:
    // Each test starts from the default world.
    void SetUp() override { load(hal::World::defaultWorld()); }
};

TEST_F(Power, WillSleepReachesTheHandlerBeforeTheSystemMayGoToSleep) {
    int handled = 0;
    auto events = PowerEvents::make([&] {
        ++handled;
        sim().note("handler");
    });
    ASSERT_TRUE(events);
    sim().apply(hal::event::Sleep{});
    ASSERT_TRUE(runMainUntil([] { return !traceKinds("power.asleep").empty(); }));
    EXPECT_EQ(handled, 1);
    // The handler's note falls between the willSleep message and the allow, so the reply waits for
    // the handler.
    EXPECT_EQ(powerTrace(), (std::vector<std::string>{"power.register", "power.message willSleep 1", "note handler",
                                                      "power.allow 1", "power.asleep"}));
}

TEST_F(Power, IdleSleepIsAllowedAndWakeDoesNothing) {
    int handled = 0;
    auto events = PowerEvents::make([&] { ++handled; });
    ASSERT_TRUE(events);
    sim().apply(hal::event::CanSleep{});
    ASSERT_TRUE(runMainUntil([] { return !traceKinds("power.allow").empty(); }));
    EXPECT_EQ(handled, 0);

    sim().apply(hal::event::Sleep{});
    ASSERT_TRUE(runMainUntil([] { return !traceKinds("power.asleep").empty(); }));
    sim().apply(hal::event::Wake{});
    // Four messages by the end of the wake, but only two allows: the idle-sleep query and the
    // sleep.
    ASSERT_TRUE(runMainUntil([] { return traceKinds("power.message").size() == 4; }));
    EXPECT_EQ(handled, 1);
    EXPECT_EQ(traceKinds("power.allow").size(), 2u) << "wake messages are not answered";
}

TEST_F(Power, ARefusedRegistrationGivesNoWatcher) {
    auto world = hal::World::defaultWorld();
    // Failing the registration call once makes make() return nullptr and leaves no client. The
    // handler must not run when sleep follows.
    world.faults.calls["IORegisterForSystemPower"] = 1;
    load(world);
    EXPECT_EQ(PowerEvents::make([] { FAIL() << "called"; }), nullptr);
    EXPECT_EQ(sim().census().powerClients, 0u);
    sim().apply(hal::event::Sleep{});
    platform::MainLoop::drain();
}

TEST_F(Power, AWatcherThatIsGoneHearsNothing) {
    int handled = 0;
    auto events = PowerEvents::make([&] { ++handled; });
    sim().apply(hal::event::Sleep{});
    // The watcher is gone before its queued message runs, so the handler never runs and the sleep
    // proceeds unanswered.
    events.reset();  // before the message is delivered
    platform::MainLoop::drain();
    EXPECT_EQ(handled, 0);
    EXPECT_EQ(sim().census().powerClients, 0u);
    EXPECT_EQ(traceKinds("power.asleep").size(), 1u) << "nobody is left to wait for";
}

}  // namespace
