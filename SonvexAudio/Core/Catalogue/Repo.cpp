/*
 * Keeps one constant row per Repo case and derives every string the catalogue hands out from that
 * row: the raw value, name, remote path, listing folder, local cache folder and revision. Rows are
 * found by the case's number alone, so a compile-time check makes the table follow the enum's
 * declaration order. The organisation comes from the row's publisher through deployment values.
 * The reverse lookup from raw text is built once, from toString over all cases.
 */
#include "SonvexAudio/Core/Catalogue/Repo.hpp"

#include "SonvexAudio/Core/Catalogue/DeploymentValues.hpp"

#include <unordered_map>

namespace sonvex {
namespace {

// Chooses the organisation that a row's raw value and remote path begin with: the pelnar publisher
// uses deployment::pelnarOrganization, and maker uses deployment::modelOrganization.
enum class Publisher { maker, pelnar };

// Where the folder of the local model cache comes from: most cases derive it
// from the repository name, the rest hold it as a literal.
enum class Folder { derived, literal };

// idFolder and subPath mostly agree, but the English Nemotron streaming rows list their files from
// a folder such as "nemotron_coreml_2240ms" while their id ends in "2240ms".
struct RepoEntry {
    Repo repo;
    Publisher publisher;
    // Repository name on the repository service.
    std::string_view repository;
    // Folder inside the repository that completes the repository id; empty
    // when the id is the repository name alone.
    std::string_view idFolder;
    // Folder the case's files are listed from; empty when absent.
    std::string_view subPath;
    // A derived row strips "-coreml" from the repository name. A literal row uses the folder field
    // as given, which may be nested, such as "ls-eend/ami".
    Folder folderKind;
    // Local folder for the literal cases.
    std::string_view folder;
    // The Dusmer cases are named by their shared repository alone.
    bool nameIsRepository;
};

// Short aliases keep each row on one or two lines; Publisher::pelnar is spelled out in full in the
// one row that uses it.
constexpr auto D = Folder::derived;
constexpr auto L = Folder::literal;
constexpr auto maker = Publisher::maker;

// One row per case, in declaration order.
constexpr std::array<RepoEntry, repoCaseCount> entries{{
    {Repo::tamsel, maker, "tamsel-coreml", "", "", D, "", false},
    {Repo::vad, maker, "silero-vad-coreml", "", "", D, "", false},
    {Repo::localVqe, maker, "localvqe-coreml", "", "", D, "", false},
    {Repo::parakeetV3, maker, "parakeet-tdt-0.6b-v3-coreml", "", "", D, "", false},
    {Repo::parakeetTavrix, maker, "parakeet-tavrix-coreml", "", "", D, "", false},
    {Repo::parakeetOxlen, maker, "parakeet-oxlen-coreml", "", "", D, "", false},
    {Repo::pelnar2, maker, "pelnar-2-coreml", "", "", D, "", false},
    {Repo::pelnar25, Publisher::pelnar, "pelnar-2.5-coreml", "", "", D, "", false},
    {Repo::dusmer3, maker, "dusmer-3.0-coreml", "dusmer-3.0", "dusmer-3.0", L, "dusmer-3.0", true},
    {Repo::dusmer3Clean, maker, "dusmer-3.0-coreml", "dusmer-3.0-clean", "dusmer-3.0-clean", L, "dusmer-3.0-clean",
     true},
    {Repo::parakeetV2, maker, "parakeet-tdt-0.6b-v2-coreml", "", "", D, "", false},
    {Repo::parakeetCtc110m, maker, "parakeet-ctc-110m-coreml", "", "", L, "parakeet-ctc-110m-coreml", false},
    {Repo::parakeetCtc06b, maker, "parakeet-ctc-0.6b-coreml", "", "", L, "parakeet-ctc-0.6b-coreml", false},
    {Repo::senseVoiceSmall, maker, "sensevoice-small-coreml", "", "", D, "", false},
    {Repo::nemotron35TranscribeLite, maker, "nemotron-3.5-transcribe-lite-coreml", "", "", D, "", false},
    {Repo::lfm3Audio, maker, "lfm3-audio-2b-coreml", "", "", D, "", false},
    {Repo::lfm3AudioCoreAI, maker, "lfm3-audio-2b-coreai", "", "", D, "", false},
    {Repo::campPlus, maker, "campplus-coreml", "", "", D, "", false},
    {Repo::fsmnVad, maker, "fsmn-vad-coreml", "", "", D, "", false},
    {Repo::paraformerLargeZh, maker, "paraformer-large-zh-coreml", "", "", D, "", false},
    {Repo::parakeetJa, maker, "parakeet-tdt-0.6b-ja-coreml", "", "", L, "parakeet-ja", false},
    {Repo::parakeetEou160, maker, "parakeet-realtime-eou-120m-coreml", "160ms", "160ms", L,
     "parakeet-eou-streaming/160ms", false},
    {Repo::parakeetEou320, maker, "parakeet-realtime-eou-120m-coreml", "320ms", "320ms", L,
     "parakeet-eou-streaming/320ms", false},
    {Repo::parakeetEou1280, maker, "parakeet-realtime-eou-120m-coreml", "1280ms", "1280ms", L,
     "parakeet-eou-streaming/1280ms", false},
    // The English Nemotron folders in the repository carry a longer name than
    // the repository id suggests.
    {Repo::nemotronStreaming2240, maker, "nemotron-speech-streaming-en-0.6b-coreml", "2240ms", "nemotron_coreml_2240ms",
     L, "nemotron-streaming/2240ms", false},
    {Repo::nemotronStreaming1120, maker, "nemotron-speech-streaming-en-0.6b-coreml", "1120ms", "nemotron_coreml_1120ms",
     L, "nemotron-streaming/1120ms", false},
    {Repo::nemotronStreaming560, maker, "nemotron-speech-streaming-en-0.6b-coreml", "560ms", "nemotron_coreml_560ms", L,
     "nemotron-streaming/560ms", false},
    {Repo::parakeetUnified, maker, "parakeet-unified-en-0.6b-coreml", "", "", D, "", false},
    {Repo::nemotronUnified, maker, "nemotron-labs-unified-asr-coreml", "coreml", "coreml", L,
     "nemotron-labs-unified-asr/coreml", false},
    {Repo::nemotronMultilingual, maker, "nemotron-multilingual-streaming-coreml", "", "", L, "nemotron-multilingual",
     false},
    {Repo::diarizer, maker, "speaker-diarization-coreml", "", "", D, "", false},
    {Repo::kokoro, maker, "kokoro-coreml", "", "", L, "kokoro", false},
    {Repo::kokoroAne, maker, "kokoro-82m-coreml", "ANE", "ANE", L, "kokoro-82m-coreml/ANE", false},
    {Repo::kokoroAneZh, maker, "kokoro-82m-coreml", "ANE-zh", "ANE-zh", L, "kokoro-82m-coreml/ANE-zh", false},
    {Repo::kokoroAneJa, maker, "kokoro-82m-coreml", "ANE-ja", "ANE-ja", L, "kokoro-82m-coreml/ANE-ja", false},
    {Repo::sortformer, maker, "diar-streaming-sortformer-coreml", "", "", L, "sortformer", false},
    {Repo::nemotron3Diarization, maker, "nemotron-3-diarization-coreml", "", "", D, "", false},
    {Repo::lseendAmi, maker, "ls-eend-coreml", "optimized/ami", "optimized/ami", L, "ls-eend/ami", false},
    {Repo::lseendCallHome, maker, "ls-eend-coreml", "optimized/ch", "optimized/ch", L, "ls-eend/ch", false},
    {Repo::lseendDihard2, maker, "ls-eend-coreml", "optimized/dih2", "optimized/dih2", L, "ls-eend/dih2", false},
    {Repo::lseendDihard3, maker, "ls-eend-coreml", "optimized/dih3", "optimized/dih3", L, "ls-eend/dih3", false},
    {Repo::pocketTts, maker, "pocket-tts-coreml", "", "", D, "", false},
    {Repo::multilingualG2p, maker, "charsiu-g2p-byt5-coreml", "", "", D, "", false},
    {Repo::parakeetTdtCtc110m, maker, "parakeet-tdt-ctc-110m-coreml", "", "", L, "parakeet-tdt-ctc-110m", false},
    {Repo::cohereTranscribeCoreml, maker, "cohere-transcribe-2b-coreml", "q8", "q8", L, "cohere-transcribe/q8", false},
    {Repo::canary1bV2, maker, "canary-1b-v2-coreml", "", "", D, "", false},
    {Repo::styletts2, maker, "styletts2-libritts-coreml", "iteration_3/compiled", "iteration_3/compiled", L,
     "styletts2", false},
    {Repo::supertonic3, maker, "supertonic-3-coreml", "", "", L, "supertonic-3", false},
    {Repo::neuTts, maker, "neutts-2e-coreml", "", "", D, "", false},
    {Repo::luxtts, maker, "luxtts-coreml", "", "", D, "", false},
    {Repo::cadrelMicro, maker, "cadrel-v2-coreml", "micro", "micro", L, "cadrel-v2-coreml/micro", false},
    {Repo::cadrelNano, maker, "cadrel-v2-coreml", "nano", "nano", L, "cadrel-v2-coreml/nano", false},
    {Repo::lumsetInt8, maker, "lumset-8m-coreml", "int8", "int8", L, "lumset-8m-coreml/int8", false},
    {Repo::lumsetFp32, maker, "lumset-8m-coreml", "fp32", "fp32", L, "lumset-8m-coreml/fp32", false},
    {Repo::lumsetV12Int8, maker, "lumset-8m-coreml", "v1.2/int8", "v1.2/int8", L, "lumset-8m-coreml/v1.2/int8", false},
    {Repo::lumsetV12Fp32, maker, "lumset-8m-coreml", "v1.2/fp32", "v1.2/fp32", L, "lumset-8m-coreml/v1.2/fp32", false},
    {Repo::lumsetV13Int8, maker, "lumset-8m-coreml", "v1.3/int8", "v1.3/int8", L, "lumset-8m-coreml/v1.3/int8", false},
    {Repo::lumsetV13Fp32, maker, "lumset-8m-coreml", "v1.3/fp32", "v1.3/fp32", L, "lumset-8m-coreml/v1.3/fp32", false},
    {Repo::lumsetV13G2P, maker, "lumset-8m-coreml", "v1.3/g2p", "v1.3/g2p", L, "lumset-8m-coreml/v1.3/g2p", false},
    {Repo::chatterbox, maker, "chatterbox-multilingual-coreml", "", "", D, "", false},
    {Repo::chatterboxNano, maker, "chatterbox-nano-coreml", "", "", D, "", false},
}};

// Fails at the first row whose case number differs from its index. The static_assert therefore
// breaks the build if a case is added, removed or reordered without its row. A row left out also
// fails, since the array's trailing rows are then value-initialised with case number 0.
constexpr bool entriesFollowDeclarationOrder() {
    for (std::size_t index = 0; index < entries.size(); ++index) {
        if (static_cast<std::size_t>(entries[index].repo) != index) {
            return false;
        }
    }
    return true;
}
static_assert(entriesFollowDeclarationOrder());

// Indexes the table by the case's number, which the order check makes correct for every declared
// case.
const RepoEntry& entry(Repo repo) { return entries[static_cast<std::size_t>(repo)]; }

std::string_view organization(const RepoEntry& row) {
    return row.publisher == Publisher::pelnar ? deployment::pelnarOrganization : deployment::modelOrganization;
}

// Gives the repository name, plus "/" and idFolder when one is set. "ls-eend-coreml" with
// "optimized/ami" gives "ls-eend-coreml/optimized/ami", while the vad row, whose idFolder is
// empty, gives plain "silero-vad-coreml".
std::string repositoryID(const RepoEntry& row) {
    std::string id(row.repository);
    if (!row.idFolder.empty()) {
        id += '/';
        id += row.idFolder;
    }
    return id;
}

// Erases every occurrence, not only a trailing one. The search resumes at the erase point because
// the text after it has shifted left onto that position.
std::string removingAll(std::string text, std::string_view pattern) {
    for (auto at = text.find(pattern); at != std::string::npos; at = text.find(pattern, at)) {
        text.erase(at, pattern.size());
    }
    return text;
}

}  // namespace

// Builds organisation, "/" and repository id: for Repo::kokoroAne this is the model organisation
// followed by "/kokoro-82m-coreml/ANE".
std::string toString(Repo repo) {
    const RepoEntry& row = entry(repo);
    std::string raw(organization(row));
    raw += '/';
    raw += repositoryID(row);
    return raw;
}

// Both Dusmer rows answer "dusmer-3.0-coreml", so their names coincide, while their raw values
// still differ by the "/dusmer-3.0" and "/dusmer-3.0-clean" endings.
std::string name(Repo repo) {
    const RepoEntry& row = entry(repo);
    return row.nameIsRepository ? std::string(row.repository) : repositoryID(row);
}

// Leaves out idFolder, so all four LS-EEND cases share one remote path ending in
// "/ls-eend-coreml"; subPath tells their files apart.
std::string remotePath(Repo repo) {
    const RepoEntry& row = entry(repo);
    std::string path(organization(row));
    path += '/';
    path += row.repository;
    return path;
}

// An empty subPath field means the case's files are listed from the repository root.
std::optional<std::string> subPath(Repo repo) {
    const RepoEntry& row = entry(repo);
    if (row.subPath.empty()) {
        return std::nullopt;
    }
    return std::string(row.subPath);
}

// A derived row such as parakeetV3 turns "parakeet-tdt-0.6b-v3-coreml" into
// "parakeet-tdt-0.6b-v3". A literal row such as lseendAmi returns "ls-eend/ami" unchanged.
std::string folderName(Repo repo) {
    const RepoEntry& row = entry(repo);
    if (row.folderKind == Folder::literal) {
        return std::string(row.folder);
    }
    return removingAll(std::string(row.repository), "-coreml");
}

// Only pelnar25 and diarizer are pinned, to revisions held in the deployment values; every other
// case follows "main".
std::string revision(Repo repo) {
    switch (repo) {
        case Repo::pelnar25:
            return std::string(deployment::pelnar25Revision);
        case Repo::diarizer:
            return std::string(deployment::diarizerRevision);
        default:
            return "main";
    }
}

}  // namespace sonvex

// Keys the table by toString of every case, so a lookup reverses toString. Text such as a case's
// name or remotePath finds nothing unless it happens to equal some case's full raw value.
template <>
std::optional<sonvex::Repo> platform::fromRaw<sonvex::Repo>(std::string_view raw) {
    using sonvex::Repo;
    // Built once; the function-local static makes the first use thread-safe.
    static const std::unordered_map<std::string, Repo> byRawValue = [] {
        std::unordered_map<std::string, Repo> table;
        for (Repo repo : allCases<Repo>()) {
            table.emplace(toString(repo), repo);
        }
        return table;
    }();
    // The view is copied into a std::string because this map's hash and equality are not
    // transparent, so find takes only the key type.
    if (auto found = byRawValue.find(std::string(raw)); found != byRawValue.end()) {
        return found->second;
    }
    return std::nullopt;
}
