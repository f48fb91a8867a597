#include "SonvexAudio/Core/Catalogue/DeploymentValues.hpp"
#include "SonvexAudio/Core/Catalogue/Repo.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <unordered_set>

namespace sonvex {
namespace {

struct RepoRow {
    Repo repo;
    const char* folder;
    std::optional<std::string> subPath;
};

// The catalogue in declaration order with its local folders and sub-paths.
const std::vector<RepoRow>& catalogue() {
    static const std::vector<RepoRow> rows{
        {Repo::tamsel, "tamsel", std::nullopt},
        {Repo::vad, "silero-vad", std::nullopt},
        {Repo::localVqe, "localvqe", std::nullopt},
        {Repo::parakeetV3, "parakeet-tdt-0.6b-v3", std::nullopt},
        {Repo::parakeetTavrix, "parakeet-tavrix", std::nullopt},
        {Repo::parakeetOxlen, "parakeet-oxlen", std::nullopt},
        {Repo::pelnar2, "pelnar-2", std::nullopt},
        {Repo::pelnar25, "pelnar-2.5", std::nullopt},
        {Repo::dusmer3, "dusmer-3.0", "dusmer-3.0"},
        {Repo::dusmer3Clean, "dusmer-3.0-clean", "dusmer-3.0-clean"},
        {Repo::parakeetV2, "parakeet-tdt-0.6b-v2", std::nullopt},
        {Repo::parakeetCtc110m, "parakeet-ctc-110m-coreml", std::nullopt},
        {Repo::parakeetCtc06b, "parakeet-ctc-0.6b-coreml", std::nullopt},
        {Repo::senseVoiceSmall, "sensevoice-small", std::nullopt},
        {Repo::nemotron35TranscribeLite, "nemotron-3.5-transcribe-lite", std::nullopt},
        {Repo::lfm3Audio, "lfm3-audio-2b", std::nullopt},
        {Repo::lfm3AudioCoreAI, "lfm3-audio-2b-coreai", std::nullopt},
        {Repo::campPlus, "campplus", std::nullopt},
        {Repo::fsmnVad, "fsmn-vad", std::nullopt},
        {Repo::paraformerLargeZh, "paraformer-large-zh", std::nullopt},
        {Repo::parakeetJa, "parakeet-ja", std::nullopt},
        {Repo::parakeetEou160, "parakeet-eou-streaming/160ms", "160ms"},
        {Repo::parakeetEou320, "parakeet-eou-streaming/320ms", "320ms"},
        {Repo::parakeetEou1280, "parakeet-eou-streaming/1280ms", "1280ms"},
        {Repo::nemotronStreaming2240, "nemotron-streaming/2240ms", "nemotron_coreml_2240ms"},
        {Repo::nemotronStreaming1120, "nemotron-streaming/1120ms", "nemotron_coreml_1120ms"},
        {Repo::nemotronStreaming560, "nemotron-streaming/560ms", "nemotron_coreml_560ms"},
        {Repo::parakeetUnified, "parakeet-unified-en-0.6b", std::nullopt},
        {Repo::nemotronUnified, "nemotron-labs-unified-asr/coreml", "coreml"},
        {Repo::nemotronMultilingual, "nemotron-multilingual", std::nullopt},
        {Repo::diarizer, "speaker-diarization", std::nullopt},
        {Repo::kokoro, "kokoro", std::nullopt},
        {Repo::kokoroAne, "kokoro-82m-coreml/ANE", "ANE"},
        {Repo::kokoroAneZh, "kokoro-82m-coreml/ANE-zh", "ANE-zh"},
        {Repo::kokoroAneJa, "kokoro-82m-coreml/ANE-ja", "ANE-ja"},
        {Repo::sortformer, "sortformer", std::nullopt},
        {Repo::nemotron3Diarization, "nemotron-3-diarization", std::nullopt},
        {Repo::lseendAmi, "ls-eend/ami", "optimized/ami"},
        {Repo::lseendCallHome, "ls-eend/ch", "optimized/ch"},
        {Repo::lseendDihard2, "ls-eend/dih2", "optimized/dih2"},
        {Repo::lseendDihard3, "ls-eend/dih3", "optimized/dih3"},
        {Repo::pocketTts, "pocket-tts", std::nullopt},
        {Repo::multilingualG2p, "charsiu-g2p-byt5", std::nullopt},
        {Repo::parakeetTdtCtc110m, "parakeet-tdt-ctc-110m", std::nullopt},
        {Repo::cohereTranscribeCoreml, "cohere-transcribe/q8", "q8"},
        {Repo::canary1bV2, "canary-1b-v2", std::nullopt},
        {Repo::styletts2, "styletts2", "iteration_3/compiled"},
        {Repo::supertonic3, "supertonic-3", std::nullopt},
        {Repo::neuTts, "neutts-2e", std::nullopt},
        {Repo::luxtts, "luxtts", std::nullopt},
        {Repo::cadrelMicro, "cadrel-v2-coreml/micro", "micro"},
        {Repo::cadrelNano, "cadrel-v2-coreml/nano", "nano"},
        {Repo::lumsetInt8, "lumset-8m-coreml/int8", "int8"},
        {Repo::lumsetFp32, "lumset-8m-coreml/fp32", "fp32"},
        {Repo::lumsetV12Int8, "lumset-8m-coreml/v1.2/int8", "v1.2/int8"},
        {Repo::lumsetV12Fp32, "lumset-8m-coreml/v1.2/fp32", "v1.2/fp32"},
        {Repo::lumsetV13Int8, "lumset-8m-coreml/v1.3/int8", "v1.3/int8"},
        {Repo::lumsetV13Fp32, "lumset-8m-coreml/v1.3/fp32", "v1.3/fp32"},
        {Repo::lumsetV13G2P, "lumset-8m-coreml/v1.3/g2p", "v1.3/g2p"},
        {Repo::chatterbox, "chatterbox-multilingual", std::nullopt},
        {Repo::chatterboxNano, "chatterbox-nano", std::nullopt},
    };
    return rows;
}

bool startsWith(const std::string& text, const std::string& prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

bool endsWith(const std::string& text, const std::string& suffix) {
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

bool isCommitID(const std::string& text) {
    return text.size() == 40 && std::all_of(text.begin(), text.end(),
                                            [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::string organizationOf(Repo repo) {
    return repo == Repo::pelnar25 ? std::string(deployment::pelnarOrganization)
                                  : std::string(deployment::modelOrganization);
}

TEST(Repo, AllCasesInDeclarationOrderWithFoldersAndSubPaths) {
    const auto& cases = allCases<Repo>();
    ASSERT_EQ(cases.size(), 61u);
    ASSERT_EQ(catalogue().size(), 61u);
    EXPECT_EQ(cases.front(), Repo::tamsel);
    EXPECT_EQ(cases.back(), Repo::chatterboxNano);
    for (std::size_t index = 0; index < cases.size(); ++index) {
        const RepoRow& row = catalogue()[index];
        SCOPED_TRACE(toString(row.repo));
        EXPECT_EQ(cases[index], row.repo);
        EXPECT_EQ(folderName(row.repo), row.folder);
        EXPECT_EQ(subPath(row.repo), row.subPath);
    }
}

// The raw value is organisation/repository-id, the remote path the
// organisation and the repository name alone, and the name the repository id:
// so the remote path, with the sub-path where the id carries its folder,
// rebuilds the raw value.
TEST(Repo, RawValueNameAndRemotePathAgree) {
    std::unordered_set<std::string> rawValues;
    for (Repo repo : allCases<Repo>()) {
        const std::string raw = toString(repo);
        SCOPED_TRACE(raw);
        EXPECT_TRUE(rawValues.insert(raw).second) << "raw values must be distinct";
        EXPECT_TRUE(startsWith(raw, organizationOf(repo) + "/"));
        EXPECT_TRUE(startsWith(raw, remotePath(repo)));
        const std::string remote = remotePath(repo);
        EXPECT_EQ(std::count(remote.begin(), remote.end(), '/'), 1);
        if (repo != Repo::dusmer3 && repo != Repo::dusmer3Clean) {
            EXPECT_EQ(raw, organizationOf(repo) + "/" + name(repo));
        }
        const bool idHasFolder = raw != remotePath(repo);
        EXPECT_EQ(idHasFolder, subPath(repo).has_value());
    }
}

TEST(Repo, EdgeCasesOfNamesAndPaths) {
    // Nemotron streaming: sub-path longer than the id's folder.
    EXPECT_EQ(subPath(Repo::nemotronStreaming560), "nemotron_coreml_560ms");
    EXPECT_EQ(folderName(Repo::nemotronStreaming560), "nemotron-streaming/560ms");
    EXPECT_TRUE(endsWith(name(Repo::nemotronStreaming560), "/560ms"));
    EXPECT_TRUE(endsWith(toString(Repo::nemotronStreaming560), "/560ms"));

    // Dusmer: the name is the shared repository without the folder.
    EXPECT_TRUE(endsWith(toString(Repo::dusmer3Clean), "/dusmer-3.0-clean"));
    EXPECT_EQ(name(Repo::dusmer3Clean), name(Repo::dusmer3));
    EXPECT_EQ(name(Repo::dusmer3Clean).find("dusmer-3.0-clean"), std::string::npos);
    EXPECT_EQ(organizationOf(Repo::dusmer3) + "/" + name(Repo::dusmer3), remotePath(Repo::dusmer3));

    EXPECT_EQ(subPath(Repo::vad), std::nullopt);
    EXPECT_EQ(remotePath(Repo::vad), toString(Repo::vad));
    EXPECT_EQ(remotePath(Repo::vad), std::string(deployment::modelOrganization) + "/" + name(Repo::vad));

    EXPECT_EQ(folderName(Repo::kokoro), "kokoro");
    EXPECT_EQ(folderName(Repo::kokoroAne), "kokoro-82m-coreml/ANE");
}

TEST(Repo, CasesThatShareARepositoryDifferOnlyInSubPathAndFolder) {
    const std::vector<std::vector<Repo>> groups{
        {Repo::dusmer3, Repo::dusmer3Clean},
        {Repo::parakeetEou160, Repo::parakeetEou320, Repo::parakeetEou1280},
        {Repo::nemotronStreaming2240, Repo::nemotronStreaming1120, Repo::nemotronStreaming560},
        {Repo::kokoroAne, Repo::kokoroAneZh, Repo::kokoroAneJa},
        {Repo::lseendAmi, Repo::lseendCallHome, Repo::lseendDihard2, Repo::lseendDihard3},
        {Repo::cadrelMicro, Repo::cadrelNano},
        {Repo::lumsetInt8, Repo::lumsetFp32, Repo::lumsetV12Int8, Repo::lumsetV12Fp32, Repo::lumsetV13Int8,
         Repo::lumsetV13Fp32, Repo::lumsetV13G2P},
    };
    for (const auto& group : groups) {
        std::set<std::string> folders;
        std::set<std::string> subPaths;
        for (Repo repo : group) {
            SCOPED_TRACE(toString(repo));
            EXPECT_EQ(remotePath(repo), remotePath(group.front()));
            EXPECT_EQ(revision(repo), "main");
            folders.insert(folderName(repo));
            subPaths.insert(subPath(repo).value_or(""));
        }
        EXPECT_EQ(folders.size(), group.size());
        EXPECT_EQ(subPaths.size(), group.size());
    }
}

TEST(Repo, RevisionsAreMainExceptTheTwoPinnedCommits) {
    int pinned = 0;
    for (Repo repo : allCases<Repo>()) {
        if (revision(repo) != "main") {
            ++pinned;
            EXPECT_TRUE(isCommitID(revision(repo))) << toString(repo);
        }
    }
    EXPECT_EQ(pinned, 2);
    EXPECT_EQ(revision(Repo::diarizer), deployment::diarizerRevision);
    EXPECT_EQ(revision(Repo::pelnar25), deployment::pelnar25Revision);
    EXPECT_NE(deployment::diarizerRevision, deployment::pelnar25Revision);
    EXPECT_EQ(folderName(Repo::diarizer), "speaker-diarization");
    EXPECT_NE(deployment::pelnarOrganization, deployment::modelOrganization);
}

TEST(Repo, FromRawMatchesExactRawValuesOnly) {
    for (Repo repo : allCases<Repo>()) {
        EXPECT_EQ(fromRaw<Repo>(toString(repo)), repo) << toString(repo);
    }
    const std::string vadRaw = toString(Repo::vad);
    std::string upper = vadRaw;
    std::transform(upper.begin(), upper.end(), upper.begin(),
                   [](char c) { return static_cast<char>(std::toupper(c)); });
    for (const std::string& text : {name(Repo::vad), upper, vadRaw + "/", vadRaw.substr(0, vadRaw.size() - 1),
                                    std::string(), remotePath(Repo::dusmer3), std::string("main")}) {
        EXPECT_EQ(fromRaw<Repo>(text), std::nullopt) << '"' << text << '"';
    }
}

}  // namespace
}  // namespace sonvex
