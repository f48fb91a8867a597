/*
 * Maps a process to the bundle id of its owning app by trying ownerRules in array order; each
 * variant case has an apply overload that either answers or passes, and the first answer wins.
 * When no rule answers, the process's own bundle id is used, else its responsible one.
 * isProbedBrowser is a separate case-insensitive lookup in probedBrowsers.
 */
#include "KorvaneAudioKit/Detector/OwnerRules.hpp"

#include "Platform/System/AsciiText.hpp"

#include <algorithm>
#include <cctype>

namespace korvane {

namespace {

// The cast to unsigned char keeps std::tolower defined for bytes above 127, which are negative
// when char is signed.
char lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

// Position of the first occurrence of `needle`, ignoring letter case.
std::size_t findIgnoringCase(std::string_view haystack, std::string_view needle) {
    auto found = std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end(),
                             [](char a, char b) { return lower(a) == lower(b); });
    return found == haystack.end() ? std::string_view::npos : static_cast<std::size_t>(found - haystack.begin());
}

std::optional<std::string> apply(const OwnerRule::Executable& rule, const ProcessIdentity& identity) {
    if (identity.executable && *identity.executable == rule.name) {
        return std::string(rule.app);
    }
    return std::nullopt;
}

std::optional<std::string> apply(const OwnerRule::StripHelperSuffix&, const ProcessIdentity& identity) {
    if (!identity.bundleId) {
        return std::nullopt;
    }
    constexpr std::string_view helper = ".helper";
    std::string_view id = *identity.bundleId;
    // Only the first occurrence counts: "x.helperTool.helper" stays as it is.
    auto at = findIgnoringCase(id, helper);
    if (at == std::string_view::npos) {
        return std::nullopt;
    }
    // The match must end the id or be followed by a dot, so "com.x.app.helper.renderer" gives
    // "com.x.app" while "com.x.app.helpers" gives nothing.
    auto rest = id.substr(at + helper.size());
    if (!rest.empty() && rest.front() != '.') {
        return std::nullopt;
    }
    return std::string(id.substr(0, at));
}

std::optional<std::string> apply(const OwnerRule::ResponsibleApp& rule, const ProcessIdentity& identity) {
    // The prefix test is case-sensitive, and without a responsible id this rule passes to the next
    // one instead of answering.
    if (identity.bundleId && identity.bundleId->starts_with(rule.prefix) && identity.responsibleBundleId) {
        return identity.responsibleBundleId;
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> owningApp(const ProcessIdentity& identity) {
    for (const auto& rule : ownerRules) {
        // std::visit picks the apply overload for whichever case the rule holds.
        auto answer = std::visit([&](const auto& r) { return apply(r, identity); }, rule.rule);
        if (answer) {
            return answer;
        }
    }
    return identity.bundleId ? identity.bundleId : identity.responsibleBundleId;
}

bool isProbedBrowser(std::string_view bundleId) {
    return std::any_of(probedBrowsers.begin(), probedBrowsers.end(),
                       [&](std::string_view browser) { return platform::equalsIgnoringCase(browser, bundleId); });
}

}  // namespace korvane
