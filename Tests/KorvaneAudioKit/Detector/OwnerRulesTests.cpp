/*
 * Checks the pure rules that credit an audio-using process to an app, pick which browser bundle
 * ids are probed, and choose which input devices count as recorded. The owningApp cases pair a
 * ProcessIdentity (bundle id, executable name and responsible app, in that order) with the
 * expected owner. Together the cases pin which rule wins when several could apply. isProbedBrowser
 * and recordedInputs are checked with direct expectations.
 */
#include <gtest/gtest.h>

#include "KorvaneAudioKit/Detector/AudioProcessList.hpp"
#include "KorvaneAudioKit/Detector/OwnerRules.hpp"

namespace {

using namespace korvane;
using Text = std::optional<std::string>;

// what labels the case in failure output; owner is nullopt when no app should be credited.
struct OwnerCase {
    const char* what;
    ProcessIdentity identity;
    Text owner;
};

class OwningApp : public ::testing::TestWithParam<OwnerCase> {};

// Parameter names are only Case0, Case1 and so on, so the label is streamed to show which rule
// broke.
TEST_P(OwningApp, FollowsTheRulesInOrder) {
    EXPECT_EQ(owningApp(GetParam().identity), GetParam().owner) << GetParam().what;
}

// An empty optional for identity fields a case leaves unset, so absent is kept apart from an empty
// string.
const Text none;

// A ".helper" part, in any case and with anything after it, cuts the id there and beats a
// responsible app. Only the first ".helper" is examined: when a letter follows it, the id stays
// whole. A case-sensitive web-content prefix defers to the responsible app when there is one. A
// listed conferencing helper also defers to it. An exact-case conferencing daemon executable maps
// to a fixed app, even with no bundle id. Otherwise the bundle id wins, then the responsible app,
// then nothing.
INSTANTIATE_TEST_SUITE_P(
    Rules, OwningApp,
    ::testing::Values(
        OwnerCase{"helper", {"com.google.Chrome.helper", none, none}, "com.google.Chrome"},
        OwnerCase{"helper with a further part", {"com.google.Chrome.helper.Renderer", none, none}, "com.google.Chrome"},
        OwnerCase{"helper in capitals", {"com.google.Chrome.HELPER", none, none}, "com.google.Chrome"},
        OwnerCase{"helper wins over the responsible app",
                  {"com.brave.Browser.helper", none, Text("com.other.App")},
                  "com.brave.Browser"},
        OwnerCase{"first .helper followed by a letter, a later one qualifying",
                  {"com.example.helperTool.helper", none, none},
                  "com.example.helperTool.helper"},
        OwnerCase{"web content with its responsible app",
                  {"com.apple.WebKit.GPU", none, Text("com.apple.Safari")},
                  "com.apple.Safari"},
        OwnerCase{
            "web content without a responsible app", {"com.apple.WebKit.GPU", none, none}, "com.apple.WebKit.GPU"},
        OwnerCase{"web-content prefix compared with case",
                  {"com.apple.webkit.GPU", none, Text("com.apple.Safari")},
                  "com.apple.webkit.GPU"},
        OwnerCase{"conferencing helper",
                  {"com.microsoft.teams2.agent", none, Text("com.microsoft.teams2")},
                  "com.microsoft.teams2"},
        OwnerCase{"conferencing daemon by executable",
                  {"com.apple.avconferenced", Text("avconferenced"), none},
                  "com.apple.FaceTime"},
        OwnerCase{"conferencing daemon without a bundle id",
                  {none, Text("avconferenced"), Text("com.x")},
                  "com.apple.FaceTime"},
        OwnerCase{"executable name compared with case", {Text("com.a"), Text("AVConferenced"), none}, "com.a"},
        OwnerCase{"the application itself under another name",
                  {"com.apple.FaceTime", Text("FaceTime"), none},
                  "com.apple.FaceTime"},
        OwnerCase{"no bundle id, responsible app known", {none, Text("worker"), Text("us.zoom.xos")}, "us.zoom.xos"},
        OwnerCase{"neither", {none, Text("worker"), none}, none},
        OwnerCase{"plain process with a responsible app", {"us.zoom.xos", none, Text("com.other")}, "us.zoom.xos"}),
    [](const auto& info) { return "Case" + std::to_string(info.index); });

// Exact match against a fixed set, ignoring case only: an id that extends a listed one, a
// truncated one and the empty string all fail.
TEST(ProbedBrowsers, MatchIgnoringCaseOnly) {
    EXPECT_TRUE(isProbedBrowser("com.apple.Safari"));
    EXPECT_TRUE(isProbedBrowser("COM.APPLE.SAFARI"));
    EXPECT_TRUE(isProbedBrowser("company.thebrowser.browser"));
    EXPECT_TRUE(isProbedBrowser("com.microsoft.edgemac"));
    EXPECT_FALSE(isProbedBrowser("com.apple.SafariTechnologyPreview"));
    EXPECT_FALSE(isProbedBrowser("com.apple.Safar"));
    EXPECT_FALSE(isProbedBrowser(""));
    EXPECT_FALSE(isProbedBrowser("org.mozilla.firefox"));
}

// Inputs that are also outputs are dropped unless that empties the list, in which case the input
// list comes back whole; the input order is kept and an empty input list stays empty.
TEST(RecordedInputs, LeaveOutDevicesAlsoUsedForOutputUnlessNoneRemain) {
    using List = std::vector<std::string>;
    EXPECT_EQ(recordedInputs({"headset", "mic"}, {"headset"}), (List{"mic"}));
    EXPECT_EQ(recordedInputs({"headset"}, {"headset"}), (List{"headset"}));
    EXPECT_EQ(recordedInputs({"b", "a"}, {}), (List{"b", "a"}));
    EXPECT_EQ(recordedInputs({}, {"speaker"}), List{});
}

}  // namespace
