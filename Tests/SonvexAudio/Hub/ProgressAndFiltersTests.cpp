/*
 * Unit tests for the download hub's progress reporting and its listing filters. A Recorder
 * collects every DownloadProgress sent to a handler, so each test can assert on how many reports
 * arrived and on their fractions and phases. The progress tests check that reports never go
 * backwards, how unknown sizes are counted, and how results are clamped and weighted. The filter
 * tests feed path and directory-flag cases through expectFilter to pin which entries each filter
 * keeps. A last test checks that every filter rejects malformed or escaping paths.
 */
#include "SonvexAudio/Hub/ConcurrentProgress.hpp"
#include "SonvexAudio/Hub/DownloadConfig.hpp"
#include "SonvexAudio/Hub/ListingFilters.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace sonvex {
namespace {

// Keeps every report in order. The handler captures this, so the Recorder must outlive any
// ConcurrentProgress or call that holds its handler.
struct Recorder {
    std::vector<DownloadProgress> reports;
    ProgressHandler handler() {
        return [this](const DownloadProgress& progress) { reports.push_back(progress); };
    }
};

// Only stallWindow is set, so the expected string also fixes the default timeout, minStallBytes
// and maxConcurrentFiles.
TEST(DownloadConfig, ReadsAsOneLineForLogs) {
    EXPECT_EQ((DownloadConfig{.stallWindow = 0.25}).toString(),
              "DownloadConfig(timeout: 1800.0, minStallBytes: 1048576, stallWindow: 0.25, maxConcurrentFiles: 4)");
}

TEST(ConcurrentProgressReports, NeverGoBackwardsWhenAFileRestarts) {
    Recorder recorder;
    // The arguments are a handler with weight 1.0, 200 total bytes and 2 files. The first two
    // calls report 30/200 = 0.15, then (30+50)/200 = 0.4.
    ConcurrentProgress progress({recorder.handler(), 1.0}, 200, 2);
    progress.recordInFlight(30, 0);
    progress.recordInFlight(50, 1);
    ASSERT_EQ(recorder.reports.size(), 2u);
    EXPECT_DOUBLE_EQ(recorder.reports[1].fractionCompleted, 0.4);
    // The file's in-flight count drops to 0, so the raw fraction would be 50/200. The assertion
    // requires the report to stay at 0.4.
    progress.recordInFlight(0, 0);  // the first file was retried from scratch
    EXPECT_DOUBLE_EQ(recorder.reports.back().fractionCompleted, 0.4);
    // File 1's finished size replaces its in-flight bytes, giving 150/200 = 0.75. The phase counts
    // 1 of 2 files done.
    progress.recordFinished(1, 150);  // published size 150; 0 + 150 of 200
    EXPECT_DOUBLE_EQ(recorder.reports.back().fractionCompleted, 0.75);
    EXPECT_EQ(recorder.reports.back().phase, DownloadPhase::downloading(1, 2));
}

TEST(ConcurrentProgressReports, UnknownSizesCountFinishedFilesAndNoFilesMeansDone) {
    Recorder recorder;
    // A total of 0 bytes means sizes are unknown. In-flight bytes then produce no report, and
    // progress advances only per finished file: 1 of 4 files times weight 0.5 gives 0.125.
    ConcurrentProgress unknown({recorder.handler(), 0.5}, 0, 4);
    unknown.recordInFlight(1000, 0);
    EXPECT_TRUE(recorder.reports.empty());
    unknown.recordFinished(0, -1);
    ASSERT_EQ(recorder.reports.size(), 1u);
    EXPECT_DOUBLE_EQ(recorder.reports[0].fractionCompleted, 0.5 * 0.25);

    Recorder empty;
    // With zero files, finishing reports the full weight of 0.7 rather than dividing by zero.
    ConcurrentProgress none({empty.handler(), 0.7}, 0, 0);
    none.recordFinished(0, 0);
    ASSERT_EQ(empty.reports.size(), 1u);
    EXPECT_DOUBLE_EQ(empty.reports[0].fractionCompleted, 0.7);
}

TEST(FileProgressReports, ClampBeforeWeightingAndSkipUnknownTotals) {
    Recorder recorder;
    // Published sizes understate what arrives: clamped to 1, then weighted.
    DownloadUtils::reportFileProgress(500, recorder.handler(), 0.5, 50, 100, 1, 3);
    ASSERT_EQ(recorder.reports.size(), 1u);
    EXPECT_DOUBLE_EQ(recorder.reports[0].fractionCompleted, 0.5);
    EXPECT_EQ(recorder.reports[0].phase, DownloadPhase::downloading(1, 3));
    // 10 of 100 times 0.5 gives 0.05, which is lower than the earlier 0.5 report.
    DownloadUtils::reportFileProgress(10, recorder.handler(), 0.5, 0, 100, 0, 3);
    EXPECT_DOUBLE_EQ(recorder.reports.back().fractionCompleted, 0.05);  // may go down: no guard here
    // A total of 0 produces no report, so the count stays at 2.
    DownloadUtils::reportFileProgress(10, recorder.handler(), 0.5, 0, 0, 0, 3);
    EXPECT_EQ(recorder.reports.size(), 2u);
}

struct FilterCase {
    const char* path;
    bool isDirectory;
    bool included;
};

// Each failure prints the path and a directory marker, so the failing case can be told apart
// within one call.
void expectFilter(const DownloadUtils::ListingFilter& filter, std::initializer_list<FilterCase> cases) {
    for (const FilterCase& c : cases) {
        EXPECT_EQ(filter(c.path, c.isDirectory), c.included) << c.path << (c.isDirectory ? " (directory)" : "");
    }
}

TEST(RequiredEntryFilter, WithoutSubPath) {
    // With the last argument true, root files such as config.json and notes.txt pass while
    // README.md does not. Directories pass only if they lead to or sit inside a required entry.
    const auto filter = DownloadUtils::requiredEntryFilter(std::nullopt, {"Encoder.mlmodelc/"}, true);
    expectFilter(filter, {
                             {"Encoder.mlmodelc", true, true},
                             {"Encoder.mlmodelc/weights", true, true},
                             {"Encoder.mlmodelc/weights/weight.bin", false, true},
                             {"Decoder.mlmodelc", true, false},
                             {"README.md", false, false},
                             {"config.json", false, true},
                             {"notes.txt", false, true},
                         });
    // With the last argument false, the same root config.json is rejected, while files inside the
    // required entry still pass.
    const auto kokoro = DownloadUtils::requiredEntryFilter(std::nullopt, {"Encoder.mlmodelc/"}, false);
    expectFilter(kokoro, {{"config.json", false, false}, {"Encoder.mlmodelc/model.mil", false, true}});
    // A required entry that is itself a file.
    const auto file = DownloadUtils::requiredEntryFilter(std::nullopt, {"vocab.json/"}, false);
    expectFilter(file, {{"vocab.json", false, true}, {"other.json", false, false}});
}

TEST(RequiredEntryFilter, WithSubPath) {
    // Only entries under 160ms are considered. vocab.json and tokenizer.model pass there, but
    // extra.txt and unlisted model folders do not.
    const auto filter = DownloadUtils::requiredEntryFilter("160ms", {"160ms/Other.mlmodelc/"}, true);
    expectFilter(filter, {
                             {"160ms/vocab.json", false, true},
                             {"160ms/tokenizer.model", false, true},
                             {"160ms/extra.txt", false, false},
                             {"160ms/A.mlmodelc/weights/weight.bin", false, false},
                             {"160ms/Other.mlmodelc/weights/weight.bin", false, true},
                             {"320ms/vocab.json", false, false},
                             {"160ms", true, true},
                             {"160ms/A.mlmodelc", true, false},
                             {"160ms/Other.mlmodelc", true, true},
                             {"320ms", true, false},
                         });
    // An empty required list with true keeps everything under the sub path and nothing outside it.
    const auto all = DownloadUtils::requiredEntryFilter("160ms", {}, true);
    expectFilter(all, {
                          {"160ms/A.mlmodelc/weights/weight.bin", false, true},
                          {"160ms/extra.txt", false, true},
                          {"vocab.json", false, false},
                          {"320ms/x.bin", false, false},
                      });
}

TEST(OtherListingFilters, FileNamesCachedEntriesAndPathLists) {
    // Matches a file by its last path component at any depth. Directories never match.
    expectFilter(DownloadUtils::fileNameFilter({"vocab.json"}), {
                                                                    {"vocab.json", false, true},
                                                                    {"sub/vocab.json", false, true},
                                                                    {"sub", true, false},
                                                                    {"other.json", false, false},
                                                                });
    expectFilter(DownloadUtils::cachedEntryFilter(std::nullopt, {""}, {}),
                 {{"anything", true, true}, {"a/b.bin", false, true}});
    // A directory on the way to a listed file passes, as does anything inside a listed entry.
    expectFilter(DownloadUtils::cachedEntryFilter("sub", {"A.mlmodelc"}, {"dir/v.json"}),
                 {
                     {"sub/A.mlmodelc", true, true},
                     {"sub/A.mlmodelc/weights/weight.bin", false, true},
                     {"sub/dir", true, true},
                     {"sub/dir/v.json", false, true},
                     {"sub/dir/w.json", false, false},
                     {"sub/B.mlmodelc", true, false},
                 });
    // Matching works by whole path components, so A.mlmodelcx does not match A.mlmodelc.
    expectFilter(DownloadUtils::pathListFilter({"A.mlmodelc"}), {
                                                                    {"A.mlmodelc", true, true},
                                                                    {"A.mlmodelc/model.mil", false, true},
                                                                    {"B.mlmodelc", true, false},
                                                                    {"A.mlmodelcx", false, false},
                                                                });
    // An ancestor of a listed path passes only as a directory.
    expectFilter(DownloadUtils::pathListFilter({"sub/A.mlmodelc"}), {{"sub", true, true}, {"sub", false, false}});
}

TEST(ListingFilters, RefusePathsThatCannotNameAPlaceInAModelFolder) {
    // Even a pathListFilter naming the bad paths literally must reject them.
    const DownloadUtils::ListingFilter filters[] = {
        DownloadUtils::requiredEntryFilter(std::nullopt, {}, true),
        DownloadUtils::cachedEntryFilter(std::nullopt, {""}, {}),
        DownloadUtils::pathListFilter({"../x", "/etc/passwd", "a/../../x"}),
    };
    // The explicit length of 8 keeps the embedded NUL; building from the char pointer alone would
    // stop at it.
    const std::string withNul("a\0b.json", 8);
    for (const auto& filter : filters) {
        for (const std::string& path :
             {std::string("../x"), std::string("/etc/passwd"), std::string("a/../../x"), std::string("a//b.json"),
              std::string("./a.json"), std::string("a\\b.json"), std::string(""), withNul}) {
            EXPECT_FALSE(filter(path, false)) << path;
            EXPECT_FALSE(filter(path, true)) << path;
        }
    }
    // A name filter that lists .. still rejects it.
    EXPECT_FALSE(DownloadUtils::fileNameFilter({".."})("..", false));
}

}  // namespace
}  // namespace sonvex
