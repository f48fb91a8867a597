#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace korvane {

/// What is known of a process when deciding which application owns it.
struct ProcessIdentity {
    std::optional<std::string> bundleId;             ///< as the audio system reports it
    std::optional<std::string> executable;           ///< the executable's name
    std::optional<std::string> responsibleBundleId;  ///< the responsible application, when another one

    bool operator==(const ProcessIdentity&) const = default;
};

/// One way of mapping a process to the application that owns it.
struct OwnerRule {
    /// A process with exactly this executable name belongs to `app`.
    struct Executable {
        std::string_view name;
        std::string_view app;
    };
    /// A process whose bundle id starts with `prefix` belongs to its
    /// responsible application.
    struct ResponsibleApp {
        std::string_view prefix;
    };
    /// A bundle id with a ".helper" part belongs to the id before that part.
    struct StripHelperSuffix {};

    std::variant<Executable, ResponsibleApp, StripHelperSuffix> rule;
};

/// The rules, in the order they are tried: the conferencing daemon, helper
/// processes, web-content processes, and the conferencing app's helpers.
inline constexpr std::array<OwnerRule, 4> ownerRules{{
    {OwnerRule::Executable{"avconferenced", "com.apple.FaceTime"}},
    {OwnerRule::StripHelperSuffix{}},
    {OwnerRule::ResponsibleApp{"com.apple.WebKit."}},
    {OwnerRule::ResponsibleApp{"com.microsoft.teams2."}},
}};

/// The browsers whose page in front is read while they record.
inline constexpr std::array<std::string_view, 5> probedBrowsers{
    "com.google.Chrome", "com.brave.Browser", "com.apple.Safari", "company.thebrowser.Browser", "com.microsoft.edgemac",
};

/// The bundle id of the application that owns the process: the first rule
/// that answers, else the process's own bundle id, else its responsible one.
std::optional<std::string> owningApp(const ProcessIdentity& identity);

/// True when `bundleId` is one of the probed browsers, ignoring letter case.
bool isProbedBrowser(std::string_view bundleId);

}  // namespace korvane
