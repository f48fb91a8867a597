/*
 * Tests BrowserProbe::frontURL, which reads the accessibility tree of an application's window and
 * answers the first web address it finds breadth-first, within depth and element limits. Trees are
 * built with node, webArea, nested and wide. loadBrowser installs one application with given
 * focused and main windows, accessibility trust and responsiveness, and replaces the world on
 * every call.
 */
#include <gtest/gtest.h>

#include "KorvaneAudioKit/Detector/BrowserProbe.hpp"
#include "Tests/Support/HAL/SimulatedWorld.hpp"

#include <chrono>

namespace {

using namespace korvane;
namespace hal = platform::hal;
using Element = hal::AccessibilityElementDescription;

// Every query uses this pid, except the one checking a pid with no application.
constexpr std::int32_t browserPid = 700;

// Element's fields run in the order role, url, children.
Element node(std::optional<std::string> role, std::vector<Element> children = {}, std::optional<std::string> url = {}) {
    return Element{std::move(role), std::move(url), std::move(children)};
}

Element webArea(std::string url) { return node("AXWebArea", {}, std::move(url)); }

// `inner` wrapped in `levels` plain groups without an address.
Element nested(Element inner, int levels) {
    // Each pass adds one ancestor. nested(webArea, 6) puts the web area six levels below the
    // outermost group, which acts as the window.
    for (int i = 0; i < levels; ++i) {
        inner = node("AXSplitGroup", {std::move(inner)});
    }
    return inner;
}

class BrowserProbeTest : public testsupport::SimulatedWorldTest {
protected:
    void loadBrowser(std::optional<Element> focused, std::optional<Element> main = {}, bool trusted = true,
                     bool unresponsive = false) {
        hal::World world = hal::World::empty();
        hal::ApplicationDescription app;
        app.pid = browserPid;
        app.bundleId = "com.google.Chrome";
        app.name = "Google Chrome";
        app.focusedWindow = std::move(focused);
        app.mainWindow = std::move(main);
        app.unresponsive = unresponsive;
        world.applications.push_back(std::move(app));
        world.permissions.accessibility = trusted;
        load(world);
    }
};

// Breadth-first: the address on the depth-1 group is returned before the web area three levels
// down. An address on an AXGroup counts here, while one on an AXLink does not, as a page case
// below shows.
TEST_F(BrowserProbeTest, FindsTheFirstWebAddressBreadthFirst) {
    auto window = node("AXWindow", {node("AXToolbar", {node("AXGroup", {webArea("https://deep.example/")})}),
                                    node("AXGroup", {}, "https://meet.example/abc-defg")});
    loadBrowser(window);
    EXPECT_EQ(BrowserProbe::frontURL(browserPid), "https://meet.example/abc-defg");
}

struct PageCase {
    const char* what;
    Element window;
    std::optional<std::string> url;
};

class BrowserProbePages : public BrowserProbeTest, public ::testing::WithParamInterface<PageCase> {};

TEST_P(BrowserProbePages, AnswersOnlyReachableWebAddresses) {
    loadBrowser(GetParam().window);
    EXPECT_EQ(BrowserProbe::frontURL(browserPid), GetParam().url) << GetParam().what;
}

// Counting the window as element 1, the fillers take 2 to fillers+1 and last lands at fillers+2.
// So wide(298, ...) puts the web area at element 300 and wide(299, ...) at 301.
Element wide(int fillers, Element last) {
    std::vector<Element> children(static_cast<std::size_t>(fillers), node("AXButton"));
    children.push_back(std::move(last));
    return node("AXWindow", std::move(children));
}

// Only lowercase http and https schemes are answered. A web area without an address is skipped and
// the search continues to later siblings.
INSTANTIATE_TEST_SUITE_P(
    Pages, BrowserProbePages,
    ::testing::Values(
        PageCase{"plain http", node("AXWindow", {webArea("http://meet.example/")}), "http://meet.example/"},
        PageCase{"depth 6 is read", nested(webArea("https://a.example/"), 6), "https://a.example/"},
        PageCase{"depth 7 is not", nested(webArea("https://a.example/"), 7), std::nullopt},
        PageCase{"element 300 is read", wide(298, webArea("https://a.example/")), "https://a.example/"},
        PageCase{"element 301 is not", wide(299, webArea("https://a.example/")), std::nullopt},
        PageCase{"file address", node("AXWindow", {webArea("file:///tmp/x.html")}), std::nullopt},
        PageCase{"about page", node("AXWindow", {webArea("about:blank")}), std::nullopt},
        PageCase{"scheme in capitals", node("AXWindow", {webArea("HTTPS://meet.example/")}), std::nullopt},
        PageCase{"address on another role", node("AXWindow", {node("AXLink", {}, "https://a.example/")}), std::nullopt},
        PageCase{"role missing", node(std::nullopt, {webArea("https://a.example/")}), "https://a.example/"},
        PageCase{"web area without address, later one with",
                 node("AXWindow", {node("AXWebArea"), webArea("https://b.example/")}), "https://b.example/"}),
    [](const auto& info) { return "Case" + std::to_string(info.index); });

// The main window is read only when no window is focused.
TEST_F(BrowserProbeTest, UsesTheMainWindowOnlyWithoutAFocusedOne) {
    auto page = node("AXWindow", {webArea("https://meet.example/")});
    loadBrowser(std::nullopt, page);
    EXPECT_EQ(BrowserProbe::frontURL(browserPid), "https://meet.example/");

    // A settings dialog in focus hides the page of the main window.
    loadBrowser(node("AXWindow", {node("AXCheckBox")}), page);
    // The focused window wins even though it holds no page.
    EXPECT_EQ(BrowserProbe::frontURL(browserPid), std::nullopt);

    loadBrowser(std::nullopt, std::nullopt);
    EXPECT_EQ(BrowserProbe::frontURL(browserPid), std::nullopt);
}

// Without accessibility trust, the probe must neither read the tree nor trigger a permission
// prompt.
TEST_F(BrowserProbeTest, AsksNothingWithoutTrust) {
    loadBrowser(node("AXWindow", {webArea("https://meet.example/")}), std::nullopt, false);
    EXPECT_EQ(BrowserProbe::frontURL(browserPid), std::nullopt);
    EXPECT_TRUE(testsupport::traceOf("ax.read").empty());
    EXPECT_TRUE(testsupport::traceOf("privacy.prompt").empty());
}

// An unresponsive application costs two reads, the focused and the main window, each bounded by a
// short timeout, so the whole call stays under three seconds.
TEST_F(BrowserProbeTest, GivesUpOnAnUnresponsiveBrowserAfterItsTimeouts) {
    loadBrowser(node("AXWindow", {webArea("https://meet.example/")}), std::nullopt, true, true);
    auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(BrowserProbe::frontURL(browserPid), std::nullopt);
    auto took = std::chrono::steady_clock::now() - began;
    // Focused and main window each wait for the short timeout, not the
    // system's default of several seconds.
    EXPECT_EQ(testsupport::traceOf("ax.read").size(), 2u);
    EXPECT_LT(took, std::chrono::seconds(3));
}

// A pid with no application behind it answers nothing.
TEST_F(BrowserProbeTest, AnswersNoneForAProcessWithoutApplication) {
    loadBrowser(node("AXWindow", {webArea("https://meet.example/")}));
    EXPECT_EQ(BrowserProbe::frontURL(browserPid + 1), std::nullopt);
}

}  // namespace
