#include "SonvexAudio/Core/Catalogue/ModelRegistry.hpp"

#include "Platform/System/Environment.hpp"
#include "SonvexAudio/Core/Catalogue/DeploymentValues.hpp"
#include "SonvexAudio/Core/Logging/AppLogger.hpp"

#include <algorithm>
#include <mutex>
#include <vector>

namespace sonvex {

ModelRegistryError::ModelRegistryError(Kind kind, std::string address, const std::string& message)
    : std::runtime_error(message), kind_(kind), address_(std::move(address)) {}

ModelRegistryError ModelRegistryError::invalidURL(std::string address) {
    const std::string message = "Invalid URL construction: " + address;
    return ModelRegistryError(Kind::invalidURL, std::move(address), message);
}

namespace ModelRegistry {
namespace {

// Set during set-up and read afterwards; the lock only keeps a careless caller
// from tearing a value while another thread reads it.
struct State {
    std::mutex lock;
    std::optional<std::string> baseURL;
    OverrideTable repoOverrides;
    OverrideTable revisionOverrides;
};

State& state() {
    static State shared;
    return shared;
}

const AppLogger& logger() {
    static const AppLogger registryLogger("ModelRegistry");
    return registryLogger;
}

// The key that applies to an identifier: equal to it, or a leading part of it
// that ends at a "/". Longer keys are tried first so that a whole repository
// wins over its owner.
std::optional<OverrideTable::const_iterator> matchingKey(const OverrideTable& table, std::string_view identifier) {
    if (table.empty()) {
        return std::nullopt;
    }
    std::vector<OverrideTable::const_iterator> keys;
    keys.reserve(table.size());
    for (auto entry = table.begin(); entry != table.end(); ++entry) {
        keys.push_back(entry);
    }
    std::stable_sort(keys.begin(), keys.end(),
                     [](auto left, auto right) { return left->first.size() > right->first.size(); });
    for (auto entry : keys) {
        const std::string& key = entry->first;
        if (identifier == key) {
            return entry;
        }
        if (identifier.size() > key.size() && identifier.substr(0, key.size()) == key &&
            identifier[key.size()] == '/') {
            return entry;
        }
    }
    return std::nullopt;
}

URLReference checkedURL(std::string address) {
    if (auto url = URLReference::parse(address)) {
        return *std::move(url);
    }
    throw ModelRegistryError::invalidURL(std::move(address));
}

bool isSchemeName(std::string_view text) {
    const auto isLetter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    if (text.empty() || !isLetter(text.front())) {
        return false;
    }
    return std::all_of(text.begin(), text.end(), [&](char c) {
        return isLetter(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    });
}

std::string joined(std::initializer_list<std::string_view> pieces) {
    std::string text;
    for (std::string_view piece : pieces) {
        text += piece;
    }
    return text;
}

}  // namespace

std::string baseURL() {
    {
        std::lock_guard guard(state().lock);
        if (state().baseURL) {
            return *state().baseURL;
        }
    }
    if (auto url = platform::environmentValue(registryURLVariable)) {
        return *url;
    }
    if (auto url = platform::environmentValue(modelRegistryURLVariable)) {
        return *url;
    }
    return std::string(deployment::modelRepositoryBaseURL);
}

void setBaseURL(std::string url) {
    std::lock_guard guard(state().lock);
    state().baseURL = std::move(url);
}

OverrideTable repoOverrides() {
    std::lock_guard guard(state().lock);
    return state().repoOverrides;
}

void setRepoOverrides(OverrideTable overrides) {
    std::lock_guard guard(state().lock);
    state().repoOverrides = std::move(overrides);
}

OverrideTable revisionOverrides() {
    std::lock_guard guard(state().lock);
    return state().revisionOverrides;
}

void setRevisionOverrides(OverrideTable overrides) {
    std::lock_guard guard(state().lock);
    state().revisionOverrides = std::move(overrides);
}

std::string effectiveRepo(std::string_view repository) {
    std::lock_guard guard(state().lock);
    const OverrideTable& table = state().repoOverrides;
    const auto match = matchingKey(table, repository);
    if (!match) {
        return std::string(repository);
    }
    const auto& [key, replacement] = **match;
    // The rest of the identifier, from its "/" on, follows the replacement.
    return replacement + std::string(repository.substr(key.size()));
}

std::string effectiveRevision(std::string_view repository, std::string_view defaultRevision) {
    std::lock_guard guard(state().lock);
    const auto match = matchingKey(state().revisionOverrides, repository);
    return match ? (*match)->second : std::string(defaultRevision);
}

URLReference resolveModel(std::string_view repository, std::string_view path, std::string_view revision) {
    const std::string base = baseURL();
    const std::string repo = effectiveRepo(repository);
    return checkedURL(joined({base, "/", repo, "/resolve/", revision, "/", path}));
}

URLReference apiModels(std::string_view repository, std::string_view path) {
    const std::string base = baseURL();
    const std::string repo = effectiveRepo(repository);
    return checkedURL(joined({base, "/api/models/", repo, "/", path}));
}

URLReference apiDatasets(std::string_view dataset, std::string_view path) {
    return checkedURL(joined({baseURL(), "/api/datasets/", dataset, "/", path}));
}

URLReference resolveDataset(std::string_view dataset, std::string_view path, std::string_view revision) {
    return checkedURL(joined({baseURL(), "/datasets/", dataset, "/resolve/", revision, "/", path}));
}

std::string resolveDatasetBase(std::string_view dataset, std::string_view revision) {
    return joined({baseURL(), "/datasets/", dataset, "/resolve/", revision});
}

std::string treePath(std::string_view revision, std::optional<std::string_view> subPath) {
    std::string path = joined({"tree/", revision});
    if (subPath) {
        path += '/';
        path += *subPath;
    }
    return path;
}

std::optional<ProxyDictionary> connectionProxyDictionary() {
    ProxyDictionary settings;
    if (auto value = platform::environmentValue(httpsProxyVariable)) {
        if (auto entries = proxyEntries(*value, "HTTPS")) {
            settings.merge(*entries);
        }
    }
    if (auto value = platform::environmentValue(httpProxyVariable)) {
        if (auto entries = proxyEntries(*value, "HTTP")) {
            settings.merge(*entries);
        }
    }
    if (settings.empty()) {
        return std::nullopt;
    }
    return settings;
}

std::optional<ProxyDictionary> proxyEntries(std::string_view urlString, std::string_view scheme) {
    std::string_view enableKey;
    std::string_view proxyKey;
    std::string_view portKey;
    if (scheme == "HTTPS") {
        enableKey = ProxyKey::httpsEnable;
        proxyKey = ProxyKey::httpsProxy;
        portKey = ProxyKey::httpsPort;
    } else if (scheme == "HTTP") {
        enableKey = ProxyKey::httpEnable;
        proxyKey = ProxyKey::httpProxy;
        portKey = ProxyKey::httpPort;
    } else {
        return std::nullopt;
    }

    const auto url = URLReference::parse(urlString);
    if (!url || !url->host() || !url->port()) {
        // A proxy address often carries a user name and password; they never
        // reach the log.
        logger().warning(joined({"Invalid ", scheme, " proxy URL: ", redactedProxyURL(urlString)}));
        return std::nullopt;
    }

    // The proxy address's own scheme and any credentials in it play no part:
    // the variable decides which entries are set.
    const std::string& host = *url->host();
    const std::int64_t port = *url->port();
    logger().info(joined({"Configured ", scheme, " proxy: ", host, ":", std::to_string(port)}));

    ProxyDictionary entries;
    entries.emplace(enableKey, ProxyValue(true));
    entries.emplace(proxyKey, ProxyValue(host));
    entries.emplace(portKey, ProxyValue(port));
    return entries;
}

std::string redactedProxyURL(std::string_view urlString) {
    // The user information sits between the start of the authority and the
    // last "@". The value may not parse, so look for the markers themselves,
    // and take the last "@" anywhere so that a password holding "/" or "@"
    // is still covered.
    const auto at = urlString.rfind('@');
    if (at == std::string_view::npos) {
        return std::string(urlString);
    }
    // Only a well-formed scheme is kept in front; "://" inside a password is
    // not one.
    std::size_t start = 0;
    if (const auto separator = urlString.find("://");
        separator != std::string_view::npos && separator < at && isSchemeName(urlString.substr(0, separator))) {
        start = separator + 3;
    }
    return joined({urlString.substr(0, start), "***", urlString.substr(at)});
}

}  // namespace ModelRegistry
}  // namespace sonvex
