#include "SonvexAudio/Core/Catalogue/DeploymentValues.hpp"
#include "SonvexAudio/Core/Catalogue/ModelRegistry.hpp"
#include "SonvexAudio/Core/Catalogue/Repo.hpp"
#include "SonvexAudio/Core/Logging/AppLogger.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace sonvex {
namespace {

namespace MR = ModelRegistry;

struct LogRecord {
    std::string category;
    LogOutput::SystemLogType type;
    std::string message;
};

class RecordingOutput final : public LogOutput {
public:
    void systemLog(std::string_view, std::string_view category, SystemLogType type, std::string_view message) override {
        std::lock_guard guard(lock);
        records.push_back({std::string(category), type, std::string(message)});
    }
    bool writeStandardError(std::string_view line) override {
        std::lock_guard guard(lock);
        mirrorLines.emplace_back(line);
        return true;
    }
    std::mutex lock;
    std::vector<LogRecord> records;
    std::vector<std::string> mirrorLines;
};

const char* const registryVariables[] = {"REGISTRY_URL", "MODEL_REGISTRY_URL", "https_proxy",
                                         "http_proxy",   "HTTPS_PROXY",        "HTTP_PROXY"};

// Clears the registry's environment, captures log records and empties the
// override tables again afterwards. A written base address cannot be taken
// back, so tests that write one run in a child process.
class ModelRegistryTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* name : registryVariables) {
            if (const char* value = std::getenv(name)) {
                saved.emplace_back(name, value);
            }
            ::unsetenv(name);
        }
        output = std::make_shared<RecordingOutput>();
        AppLogger::setOutput(output);
    }
    void TearDown() override {
        AppLogger::setOutput(nullptr);
        MR::setRepoOverrides({});
        MR::setRevisionOverrides({});
        for (const char* name : registryVariables) {
            ::unsetenv(name);
        }
        for (const auto& [name, value] : saved) {
            ::setenv(name.c_str(), value.c_str(), 1);
        }
    }
    static void setVariable(const char* name, const std::optional<std::string>& value) {
        if (value) {
            ::setenv(name, value->c_str(), 1);
        } else {
            ::unsetenv(name);
        }
    }

    std::vector<std::pair<std::string, std::string>> saved;
    std::shared_ptr<RecordingOutput> output;
};

TEST_F(ModelRegistryTest, BaseAddressComesFromTheEnvironmentAfresh) {
    const struct {
        std::optional<std::string> registryURL;
        std::optional<std::string> modelRegistryURL;
        std::string expected;
    } cases[] = {
        {std::nullopt, std::nullopt, std::string(deployment::modelRepositoryBaseURL)},
        {std::nullopt, "https://models.internal", "https://models.internal"},
        {"https://first.example", "https://second.example", "https://first.example"},
        {"https://first.example", std::nullopt, "https://first.example"},
        {"", "https://second.example", ""},
    };
    for (const auto& testCase : cases) {
        setVariable("REGISTRY_URL", testCase.registryURL);
        setVariable("MODEL_REGISTRY_URL", testCase.modelRegistryURL);
        EXPECT_EQ(MR::baseURL(), testCase.expected);
    }
}

TEST_F(ModelRegistryTest, EmptyBaseGivesAddressesThatStartWithASlash) {
    ::setenv("REGISTRY_URL", "", 1);
    EXPECT_EQ(MR::resolveModel("owner/model", "Encoder.mlmodelc/weights.bin", "main").text(),
              "/owner/model/resolve/main/Encoder.mlmodelc/weights.bin");
    EXPECT_EQ(MR::apiModels("owner/model", "tree/main").text(), "/api/models/owner/model/tree/main");
}

TEST_F(ModelRegistryTest, WrittenBaseAddressWinsOverTheEnvironment) {
    EXPECT_EXIT(
        {
            ::setenv("REGISTRY_URL", "https://first.example", 1);
            ::setenv("MODEL_REGISTRY_URL", "https://second.example", 1);
            MR::setBaseURL("https://mirror.example");
            const bool written = MR::baseURL() == "https://mirror.example";
            ::unsetenv("REGISTRY_URL");
            const bool kept = MR::baseURL() == "https://mirror.example";
            MR::setBaseURL("");
            const bool empty = MR::baseURL().empty();
            std::exit(written && kept && empty ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(ModelRegistryTest, AddressBuildersInsertTheirPiecesVerbatim) {
    ::setenv("REGISTRY_URL", "https://hub.example/", 1);  // the trailing "/" stays
    MR::setRepoOverrides({{"owner", "mirror"}});
    const struct {
        std::string built;
        std::string expected;
    } cases[] = {
        {MR::resolveModel("owner/model", "coreml/Encoder.mlmodelc", "abc123").text(),
         "https://hub.example//mirror/model/resolve/abc123/coreml/Encoder.mlmodelc"},
        {MR::apiModels("owner/model", MR::treePath("main")).text(),
         "https://hub.example//api/models/mirror/model/tree/main"},
        {MR::apiModels("other/model", MR::treePath("v1", "optimized/ami")).text(),
         "https://hub.example//api/models/other/model/tree/v1/optimized/ami"},
        {MR::apiDatasets("owner/set", "tree/main").text(), "https://hub.example//api/datasets/owner/set/tree/main"},
        {MR::resolveDataset("owner/set", "a/b.json", "main").text(),
         "https://hub.example//datasets/owner/set/resolve/main/a/b.json"},
        {MR::resolveDatasetBase("owner/set", "main"), "https://hub.example//datasets/owner/set/resolve/main"},
    };
    for (const auto& testCase : cases) {
        EXPECT_EQ(testCase.built, testCase.expected);
    }
    // Dataset names are not repositories: no override applies.
    EXPECT_EQ(MR::resolveDatasetBase("owner", "main"), "https://hub.example//datasets/owner/resolve/main");
}

TEST_F(ModelRegistryTest, ListingAddressOfACatalogueCase) {
    ::setenv("MODEL_REGISTRY_URL", "https://hub.example", 1);
    const Repo repo = Repo::lseendDihard2;
    const auto url = MR::apiModels(remotePath(repo), MR::treePath(revision(repo), *subPath(repo)));
    EXPECT_EQ(url.text(), "https://hub.example/api/models/" + remotePath(repo) + "/tree/main/optimized/dih2");
    EXPECT_EQ(url.host(), "hub.example");
}

TEST_F(ModelRegistryTest, RejectedAddressThrowsWithTheWholeText) {
    ::setenv("REGISTRY_URL", "https://hub example", 1);
    try {
        MR::resolveModel("owner/model", "x.json", "main");
        FAIL() << "expected invalidURL";
    } catch (const ModelRegistryError& error) {
        EXPECT_EQ(error.kind(), ModelRegistryError::Kind::invalidURL);
        EXPECT_EQ(error.address(), "https://hub example/owner/model/resolve/main/x.json");
        EXPECT_STREQ(error.what(), "Invalid URL construction: https://hub example/owner/model/resolve/main/x.json");
    }
    EXPECT_THROW(MR::apiModels("owner/model", "tree/main"), ModelRegistryError);
    ::setenv("REGISTRY_URL", "https://hub.example", 1);
    EXPECT_THROW(MR::resolveDataset("owner/set", "bad%zzpath", "main"), ModelRegistryError);
    EXPECT_THROW(MR::apiDatasets("owner/set", "tree/main path"), ModelRegistryError);
    // The base-only builder never parses, so it never throws.
    ::setenv("REGISTRY_URL", "https://hub example", 1);
    EXPECT_EQ(MR::resolveDatasetBase("owner/set", "main"), "https://hub example/datasets/owner/set/resolve/main");
}

TEST_F(ModelRegistryTest, RepositoryOverridesMatchWholeIdentifiersOrLeadingParts) {
    EXPECT_EQ(MR::effectiveRepo("owner/model"), "owner/model");
    MR::setRepoOverrides({{"owner", "mirror"}, {"owner/special", "vault/special-copy"}});
    const struct {
        const char* identifier;
        const char* expected;
    } cases[] = {
        {"owner/model", "mirror/model"},
        {"owner", "mirror"},
        {"ownership/model", "ownership/model"},
        {"owner/model/sub/folder", "mirror/model/sub/folder"},
        {"owner/special", "vault/special-copy"},
        {"owner/special/160ms", "vault/special-copy/160ms"},
        {"owner/specialist", "mirror/specialist"},
        {"Owner/model", "Owner/model"},
        {"", ""},
    };
    for (const auto& testCase : cases) {
        EXPECT_EQ(MR::effectiveRepo(testCase.identifier), testCase.expected) << testCase.identifier;
    }
    EXPECT_EQ(MR::repoOverrides().size(), 2u);
}

TEST_F(ModelRegistryTest, RevisionOverridesPreferTheLongestKey) {
    EXPECT_EQ(MR::effectiveRevision("owner/model", "main"), "main");
    MR::setRevisionOverrides({{"owner", "r1"}, {"owner/model", "r2"}});
    EXPECT_EQ(MR::effectiveRevision("owner/model", "main"), "r2");
    EXPECT_EQ(MR::effectiveRevision("owner/other", "main"), "r1");
    EXPECT_EQ(MR::effectiveRevision("other/model", "main"), "main");
    EXPECT_EQ(MR::effectiveRevision("owner-x/model", "pinned"), "pinned");
    // Revision overrides never change the repository.
    EXPECT_EQ(MR::effectiveRepo("owner/model"), "owner/model");
}

ProxyDictionary httpsEntries(const std::string& host, std::int64_t port) {
    return {{"HTTPSEnable", true}, {"HTTPSProxy", host}, {"HTTPSPort", port}};
}

ProxyDictionary httpEntries(const std::string& host, std::int64_t port) {
    return {{"HTTPEnable", true}, {"HTTPProxy", host}, {"HTTPPort", port}};
}

ProxyDictionary merged(ProxyDictionary first, const ProxyDictionary& second) {
    first.insert(second.begin(), second.end());
    return first;
}

TEST_F(ModelRegistryTest, ProxySettingsFromTheEnvironment) {
    const struct {
        std::optional<std::string> httpsProxy;
        std::optional<std::string> httpProxy;
        std::optional<ProxyDictionary> expected;
        std::vector<std::string> infoLines;
        std::vector<std::string> warningLines;
    } cases[] = {
        {std::nullopt, std::nullopt, std::nullopt, {}, {}},
        {"http://proxy.corp:3128",
         std::nullopt,
         httpsEntries("proxy.corp", 3128),
         {"Configured HTTPS proxy: proxy.corp:3128"},
         {}},
        {std::nullopt,
         "https://10.0.0.7:8080/",
         httpEntries("10.0.0.7", 8080),
         {"Configured HTTP proxy: 10.0.0.7:8080"},
         {}},
        {"http://a.example:1",
         "http://b.example:2",
         merged(httpsEntries("a.example", 1), httpEntries("b.example", 2)),
         {"Configured HTTPS proxy: a.example:1", "Configured HTTP proxy: b.example:2"},
         {}},
        {"http://proxy.corp", std::nullopt, std::nullopt, {}, {"Invalid HTTPS proxy URL: http://proxy.corp"}},
        {"proxy.corp:3128",
         "http://ok.example:80",
         httpEntries("ok.example", 80),
         {"Configured HTTP proxy: ok.example:80"},
         {"Invalid HTTPS proxy URL: proxy.corp:3128"}},
        {"", std::nullopt, std::nullopt, {}, {"Invalid HTTPS proxy URL: "}},
        {"http://[::1]:3128", std::nullopt, httpsEntries("::1", 3128), {"Configured HTTPS proxy: ::1:3128"}, {}},
        {"http://proxy.corp:99999",
         std::nullopt,
         std::nullopt,
         {},
         {"Invalid HTTPS proxy URL: http://proxy.corp:99999"}},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.httpsProxy.value_or("<unset>") + " | " + testCase.httpProxy.value_or("<unset>"));
        output->records.clear();
        setVariable("https_proxy", testCase.httpsProxy);
        setVariable("http_proxy", testCase.httpProxy);
        EXPECT_EQ(MR::connectionProxyDictionary(), testCase.expected);

        std::vector<std::string> infos;
        std::vector<std::string> warnings;
        for (const LogRecord& record : output->records) {
            EXPECT_EQ(record.category, "ModelRegistry");
            if (record.type == LogOutput::SystemLogType::info) {
                infos.push_back(record.message);
            } else if (record.type == LogOutput::SystemLogType::error) {
                warnings.push_back(record.message);
            }
        }
        EXPECT_EQ(infos, testCase.infoLines);
        EXPECT_EQ(warnings, testCase.warningLines);
    }
}

TEST_F(ModelRegistryTest, OnlyTheLowerCaseProxyVariablesAreRead) {
    ::setenv("HTTPS_PROXY", "http://proxy.corp:3128", 1);
    ::setenv("HTTP_PROXY", "http://proxy.corp:3128", 1);
    EXPECT_EQ(MR::connectionProxyDictionary(), std::nullopt);
}

TEST_F(ModelRegistryTest, ProxyEntriesForOtherSchemesAreEmptyAndSilent) {
    EXPECT_EQ(MR::proxyEntries("http://proxy.corp:3128", "SOCKS"), std::nullopt);
    EXPECT_EQ(MR::proxyEntries("not a url", "https"), std::nullopt);
    EXPECT_TRUE(output->records.empty());
    EXPECT_EQ(MR::proxyEntries("https://proxy.corp:443", "HTTP"), httpEntries("proxy.corp", 443));
}

// A proxy address may carry a user name and password. They take no part in
// the settings and must never reach a log line, valid address or not.
TEST_F(ModelRegistryTest, ProxyCredentialsNeverReachTheLog) {
    const struct {
        std::string value;
        std::optional<ProxyDictionary> expected;
        std::string loggedLine;
    } cases[] = {
        {"http://alice:s3cret@proxy.corp:3128", httpsEntries("proxy.corp", 3128),
         "Configured HTTPS proxy: proxy.corp:3128"},
        {"http://alice:s3cret@proxy.corp", std::nullopt, "Invalid HTTPS proxy URL: http://***@proxy.corp"},
        {"http://alice:s3cret@proxy.corp:", std::nullopt, "Invalid HTTPS proxy URL: http://***@proxy.corp:"},
        {"alice:s3cret@proxy.corp:3128", std::nullopt, "Invalid HTTPS proxy URL: ***@proxy.corp:3128"},
        {"http://alice:s3 cret@proxy.corp:3128", std::nullopt, "Invalid HTTPS proxy URL: http://***@proxy.corp:3128"},
        {"http://alice:s3cret/x@y@proxy.corp", std::nullopt, "Invalid HTTPS proxy URL: http://***@proxy.corp"},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.value);
        output->records.clear();
        output->mirrorLines.clear();
        ::setenv("https_proxy", testCase.value.c_str(), 1);
        EXPECT_EQ(MR::connectionProxyDictionary(), testCase.expected);
        ASSERT_EQ(output->records.size(), 1u);
        EXPECT_EQ(output->records.front().message, testCase.loggedLine);
        for (const LogRecord& record : output->records) {
            EXPECT_EQ(record.message.find("alice"), std::string::npos);
            EXPECT_EQ(record.message.find("s3"), std::string::npos);
        }
        for (const std::string& line : output->mirrorLines) {
            EXPECT_EQ(line.find("alice"), std::string::npos) << line;
            EXPECT_EQ(line.find("s3"), std::string::npos) << line;
        }
    }
}

TEST(ModelRegistryRedaction, BlanksUserInformationOnly) {
    const struct {
        const char* value;
        const char* expected;
    } cases[] = {
        {"http://proxy.corp:3128", "http://proxy.corp:3128"},
        {"http://u:p@proxy.corp:3128", "http://***@proxy.corp:3128"},
        {"http://u@proxy.corp", "http://***@proxy.corp"},
        {"u:p@host", "***@host"},
        {"socks5://u:p@@host:1", "socks5://***@host:1"},
        {"", ""},
        {"@", "***@"},
        {"alice:pa://ss@proxy:1", "***@proxy:1"},
        {"1http://u:p@host", "***@host"},
    };
    for (const auto& testCase : cases) {
        EXPECT_EQ(MR::redactedProxyURL(testCase.value), testCase.expected) << testCase.value;
    }
}

}  // namespace
}  // namespace sonvex
