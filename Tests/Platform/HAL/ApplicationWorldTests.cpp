/*
 * parseWorld turns JSON text into a world of applications, each with optional focused and main
 * windows as accessibility trees, plus a responsibilityLookup flag; parseWorldEvent turns JSON
 * into a variant holding an update or a remove event. The first test checks how missing keys, null
 * windows and empty child objects come out, and the second that each malformed input throws
 * WorldError with a message naming the path of the bad value.
 */
#include <gtest/gtest.h>

#include "Platform/HAL/World.hpp"

namespace {

using namespace platform::hal;

TEST(ApplicationWorld, ReadsApplicationsWithTheirAccessibilityTrees) {
    auto world = parseWorld(R"({
      "responsibilityLookup": false,
      "applications": [
        {"pid": 500, "bundleId": "com.google.Chrome", "name": "Google Chrome",
         "accessibility": {"focusedWindow": {"role": "AXWindow", "children": [
             {"role": "AXWebArea", "url": "https://meet.example/x"}, {}]},
           "mainWindow": null, "unresponsive": true}},
        {"pid": 600}
      ]})");
    EXPECT_FALSE(world.responsibilityLookup);
    ASSERT_EQ(world.applications.size(), 2u);
    const auto& chrome = world.applications[0];
    ASSERT_TRUE(chrome.focusedWindow);
    EXPECT_EQ(chrome.focusedWindow->role, "AXWindow");
    ASSERT_EQ(chrome.focusedWindow->children.size(), 2u);
    EXPECT_EQ(chrome.focusedWindow->children[0].url, "https://meet.example/x");
    // An empty object still becomes a child, equal to a default-built description, so the window
    // keeps two children.
    EXPECT_EQ(chrome.focusedWindow->children[1], AccessibilityElementDescription{});
    // A null mainWindow leaves it empty, and an application given only a pid gets unresponsive
    // false.
    EXPECT_FALSE(chrome.mainWindow);
    EXPECT_TRUE(chrome.unresponsive);
    EXPECT_FALSE(world.applications[1].unresponsive);
    // With the key absent, responsibilityLookup defaults to true.
    EXPECT_TRUE(parseWorld("{}").responsibilityLookup);

    auto update = parseWorldEvent(R"({"type": "updateApplication", "application": {"pid": 7, "bundleId": "a.b"}})");
    ASSERT_TRUE(std::holds_alternative<event::UpdateApplication>(update));
    EXPECT_EQ(std::get<event::UpdateApplication>(update).application.bundleId, "a.b");
    auto remove = parseWorldEvent(R"({"type": "removeApplication", "pid": 7})");
    EXPECT_EQ(std::get<event::RemoveApplication>(remove).pid, 7);
}

TEST(ApplicationWorld, NamesWhereAnApplicationIsWrong) {
    std::string deep = R"({"role": "AXGroup"})";
    // Seventy wrappers around the innermost group give a tree too deep for the parser, which must
    // fail with a depth error rather than accept it.
    for (int i = 0; i < 70; ++i) {
        deep = R"({"children": [)" + deep + "]}";
    }
    // Each case pairs an input with a fragment its message must contain: the path from the root to
    // the bad value, with array indexes, then what was wrong.
    const std::pair<std::string, const char*> cases[] = {
        {R"({"applications": [{"pid": 1}, {"pid": 1}]})", "applications[1]: pid 1 is used twice"},
        {R"({"applications": [{"pid": 1, "accessibility": {"frontWindow": {}}}]})",
         "applications[0].accessibility.frontWindow: unknown key"},
        {R"({"applications": [{"pid": 1, "accessibility": {"mainWindow": {"children": [{"url": 5}]}}}]})",
         "applications[0].accessibility.mainWindow.children[0].url: expected a string"},
        {R"({"applications": [{"pid": 1, "accessibility": {"mainWindow": )" + deep + "}}]}", "nested too deeply"},
        {R"({"responsibilityLookup": "yes"})", "responsibilityLookup: expected true or false"},
    };
    for (const auto& [text, message] : cases) {
        try {
            parseWorld(text);
            ADD_FAILURE() << "accepted: " << text;
        } catch (const WorldError& error) {
            // Searching with find lets the message carry more text around the expected fragment.
            EXPECT_NE(std::string(error.what()).find(message), std::string::npos)
                << text << "\n  gave: " << error.what();
        }
    }
}

}  // namespace
