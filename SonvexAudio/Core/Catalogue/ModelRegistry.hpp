#pragma once

#include "SonvexAudio/Core/Catalogue/URLReference.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>

namespace sonvex {

// Failure of the registry's address builders.
class ModelRegistryError : public std::runtime_error {
public:
    enum class Kind { invalidURL };

    // An address text that the URL parser rejected.
    static ModelRegistryError invalidURL(std::string address);

    Kind kind() const noexcept { return kind_; }
    // The rejected address text.
    const std::string& address() const noexcept { return address_; }

private:
    ModelRegistryError(Kind kind, std::string address, const std::string& message);

    Kind kind_;
    std::string address_;
};

// Proxy settings in the form the network client takes them: keys named like
// the platform's network proxy keys, values Boolean, text or integer.
using ProxyValue = std::variant<bool, std::string, std::int64_t>;
using ProxyDictionary = std::map<std::string, ProxyValue, std::less<>>;

namespace ProxyKey {
inline constexpr std::string_view httpsEnable = "HTTPSEnable";
inline constexpr std::string_view httpsProxy = "HTTPSProxy";
inline constexpr std::string_view httpsPort = "HTTPSPort";
inline constexpr std::string_view httpEnable = "HTTPEnable";
inline constexpr std::string_view httpProxy = "HTTPProxy";
inline constexpr std::string_view httpPort = "HTTPPort";
}  // namespace ProxyKey

// Where model repositories are fetched from: the repository service's base
// address with its overrides, process-wide repository and revision overrides,
// address builders and proxy settings from the environment. Performs no
// network access itself.
//
// Set the base address and the override tables during set-up, before any
// download or model load starts; afterwards they are only read.
namespace ModelRegistry {

using OverrideTable = std::map<std::string, std::string, std::less<>>;

inline constexpr const char* registryURLVariable = "REGISTRY_URL";
inline constexpr const char* modelRegistryURLVariable = "MODEL_REGISTRY_URL";
inline constexpr const char* httpsProxyVariable = "https_proxy";
inline constexpr const char* httpProxyVariable = "http_proxy";

// A written value, else "REGISTRY_URL" (even when empty), else
// "MODEL_REGISTRY_URL", else deployment::modelRepositoryBaseURL. The
// environment is read at each call.
std::string baseURL();
// Wins over the environment from then on; there is no way back except writing
// the wanted value.
void setBaseURL(std::string url);

// Replacement repository identifiers and revisions, keyed by a repository
// identifier or by a leading part of one that ends at a "/".
OverrideTable repoOverrides();
void setRepoOverrides(OverrideTable overrides);
OverrideTable revisionOverrides();
void setRevisionOverrides(OverrideTable overrides);

// The repository identifier after the repository overrides: a key for a whole
// repository wins over a key for its owner, and a prefix key keeps the rest
// of the identifier (owner-a -> owner-b maps owner-a/x to owner-b/x).
std::string effectiveRepo(std::string_view repository);
// The revision override for the repository, else `defaultRevision`.
std::string effectiveRevision(std::string_view repository, std::string_view defaultRevision);

// Address builders. The base is used verbatim and paths, dataset names and
// revisions unchanged; revision overrides are the caller's business. Throw
// ModelRegistryError::invalidURL when the text is not a valid URL.
URLReference resolveModel(std::string_view repository, std::string_view path, std::string_view revision);
URLReference apiModels(std::string_view repository, std::string_view path);
URLReference apiDatasets(std::string_view dataset, std::string_view path);
URLReference resolveDataset(std::string_view dataset, std::string_view path, std::string_view revision);
std::string resolveDatasetBase(std::string_view dataset, std::string_view revision);

// The listing path of a repository at a revision, optionally restricted to a
// folder: "tree/<revision>[/<subPath>]", to be passed to apiModels().
std::string treePath(std::string_view revision, std::optional<std::string_view> subPath = std::nullopt);

// Proxy settings from "https_proxy" and "http_proxy", or nothing when neither
// yields any.
std::optional<ProxyDictionary> connectionProxyDictionary();
// The settings for one proxy variable, scheme "HTTPS" or "HTTP": enable flag,
// host and port. A value that is not a URL with a host and an explicit port
// is logged (its user information blanked out) and yields nothing, as does
// any other scheme.
std::optional<ProxyDictionary> proxyEntries(std::string_view urlString, std::string_view scheme);

// A proxy address with any user information replaced by "***", for logs.
std::string redactedProxyURL(std::string_view urlString);

}  // namespace ModelRegistry
}  // namespace sonvex
