/*
 * Tests how vocabularies are read and fetched: IdToPieceJson turns an array or an object with
 * integer keys into a TokenVocabulary and reports the other shapes by kind.
 * AsrModels::loadVocabulary maps those faults to AsrModelsError and logs them under AsrModels, and
 * its version-aware form reads the repository folder beside the given one. ensureVocabulary
 * fetches a missing vocabulary from a served repository and writes it only if it parses. The
 * NetworkTest fixture supplies the scratch folder, log capture and server the later tests use.
 */
#include "SonvexAudio/Transducer/AsrModels.hpp"
#include "SonvexAudio/Transducer/AsrModelsError.hpp"
#include "SonvexAudio/Transducer/IdToPieceJson.hpp"
#include "Tests/Support/HubNetwork/NetworkTestSupport.hpp"

#include <gtest/gtest.h>

namespace sonvex {
namespace {

using testing::readFile;
using testing::writeFile;

// Array positions become ids; object keys are read as decimal integers, and keys that are not
// integers, such as "x", are dropped.
TEST(IdToPieceJsonTest, ReadsArraysAndObjectsWithIntegerKeys) {
    EXPECT_EQ(IdToPieceJson::parse(R"(["a", "b"])"), (TokenVocabulary{{0, "a"}, {1, "b"}}));
    EXPECT_EQ(IdToPieceJson::parse(R"({"0": "a", "1": "b", "x": "c"})"), (TokenVocabulary{{0, "a"}, {1, "b"}}));
    // A leading plus or minus sign is accepted; "7.0", the empty key and a key with a leading
    // space are dropped.
    EXPECT_EQ(IdToPieceJson::parse(R"({"+7": "p", "-1": "m", "7.0": "f", "": "e", " 7": "s"})"),
              (TokenVocabulary{{7, "p"}, {-1, "m"}}));
    // Leading zeros are accepted, so "007" is id 7.
    EXPECT_EQ(IdToPieceJson::parse(R"({"007": "z"})"), (TokenVocabulary{{7, "z"}}));
    // A repeated key: the later value, as the document has it last.
    EXPECT_EQ(IdToPieceJson::parse(R"({"1": "a", "1": "b"})"), (TokenVocabulary{{1, "b"}}));
    EXPECT_EQ(IdToPieceJson::parse("{}"), TokenVocabulary{});
    // Ids past the int range are skipped, never wrapped.
    EXPECT_EQ(IdToPieceJson::parse(R"({"4294967297": "w", "-2147483648": "lo", "2147483647": "hi"})"),
              (TokenVocabulary{{-2147483648, "lo"}, {2147483647, "hi"}}));
    // A bare sign or a doubled sign gives no id.
    EXPECT_EQ(IdToPieceJson::parseTokenId("-"), std::nullopt);
    EXPECT_EQ(IdToPieceJson::parseTokenId("+-1"), std::nullopt);
}

TEST(IdToPieceJsonTest, RefusesOtherShapesWithTheirKind) {
    using Kind = IdToPieceJson::Error::Kind;
    // Values of the wrong type give unexpectedFormat; text that is not valid JSON, including a
    // stray \xff byte, gives invalidJson.
    const std::pair<const char*, Kind> rows[] = {
        {R"({"0": 1})", Kind::unexpectedFormat},
        {R"(["a", 2])", Kind::unexpectedFormat},
        {"", Kind::invalidJson},
        {R"("a")", Kind::invalidJson},
        {"[\"a\"", Kind::invalidJson},
        {"[\"\xff\"]", Kind::invalidJson},
        {R"({"0": {"1": "a"}})", Kind::unexpectedFormat},
        {R"([["a"]])", Kind::unexpectedFormat},
        {R"({"x": null})", Kind::unexpectedFormat},
        // Text that is no JSON is that first, whatever came before the fault.
        {R"(["a", 1)", Kind::invalidJson},
        {R"({"0": 1} x)", Kind::invalidJson},
    };
    for (const auto& [text, kind] : rows) {
        try {
            IdToPieceJson::parse(text);
            ADD_FAILURE() << "accepted " << text;
        } catch (const IdToPieceJson::Error& error) {
            EXPECT_EQ(error.kind(), kind) << text;
        }
    }
}

class AsrVocabularyTest : public testing::NetworkTest {
protected:
    // Returns the thrown error; when body does not throw it records a failure and returns a
    // placeholder loadingFailed error so the test can go on.
    AsrModelsError errorOf(const std::function<void()>& body) {
        try {
            body();
        } catch (const AsrModelsError& error) {
            return error;
        }
        ADD_FAILURE() << "no AsrModelsError";
        return AsrModelsError::loadingFailed("none");
    }
};

TEST_F(AsrVocabularyTest, LoadVocabularyReportsEachFailure) {
    const auto file = scratch / "parakeet_vocab.json";
    // A missing file gives modelNotFound with the file name as its text and a log line that gives
    // its path.
    auto error = errorOf([&] { AsrModels::loadVocabulary(file); });
    EXPECT_EQ(error.kind(), AsrModelsError::Kind::modelNotFound);
    EXPECT_EQ(error.text(), "parakeet_vocab.json");
    EXPECT_TRUE(log.contains("Vocabulary file not found at " + file.string() +
                                 ". Please ensure the vocab file is downloaded with the models.",
                             "AsrModels"));

    writeFile(file, "");
    // An empty file is a parse failure, logged with its path.
    EXPECT_STREQ(errorOf([&] { AsrModels::loadVocabulary(file); }).what(),
                 "Failed to load ASR models: Vocabulary parsing failed");
    EXPECT_TRUE(log.contains("Failed to load or parse vocabulary file at " + file.string() + ": ", "AsrModels"));

    writeFile(file, R"({"0": 1})");
    // The unexpected-format case adds no AsrModels message, which this count checks.
    const auto before = log.messages("AsrModels").size();
    EXPECT_STREQ(errorOf([&] { AsrModels::loadVocabulary(file); }).what(),
                 "Failed to load ASR models: Vocabulary file has unexpected format");
    EXPECT_EQ(log.messages("AsrModels").size(), before);

    writeFile(file, R"({"0": "a", "1": "b", "x": "c"})");
    EXPECT_EQ(AsrModels::loadVocabulary(file), (TokenVocabulary{{0, "a"}, {1, "b"}}));
    // On success the last AsrModels message gives the token count and the path.
    EXPECT_EQ(log.messages("AsrModels").back(), "Loaded vocabulary with 2 tokens from " + file.string());
}

TEST_F(AsrVocabularyTest, LoadersReadTheVersionsFileInTheRepositoryFolder) {
    writeFile(scratch / "parakeet-ja" / "vocab.json", R"(["x"])");
    writeFile(scratch / "parakeet-tdt-0.6b-v2" / "parakeet_vocab.json", R"(["y"])");
    // The folder given may differ from the repository folder: its sibling is read.
    EXPECT_EQ(AsrModels::loadVocabulary(scratch / "elsewhere", AsrModelVersion::tdtJa), (TokenVocabulary{{0, "x"}}));
    EXPECT_EQ(AsrModels::loadVocabulary(scratch / "parakeet-tdt-0.6b-v2", AsrModelVersion::v2),
              (TokenVocabulary{{0, "y"}}));
}

std::string vocabularyOfSize(std::size_t size) {
    // Makes a one-string JSON array exactly size bytes long: four bytes of brackets and quotes
    // around size-4 'a' characters, so 2047 gives 2043.
    std::string text = "[\"";
    text.append(size - text.size() - 2, 'a');
    return text + "\"]";
}

TEST_F(AsrVocabularyTest, EnsureVocabularyFetchesOnlyWhatIsMissing) {
    testing::ServedRepository repository(server, remotePath(Repo::parakeetV3));
    // 2047 bytes are logged as 1 KB, since 2047/1024 is 1 in integer division.
    const std::string body = vocabularyOfSize(2047);
    repository.addFile("parakeet_vocab.json", body);
    repository.publish();
    const auto directory = scratch / "parakeet-tdt-0.6b-v3";

    AsrModels::ensureVocabulary(directory, AsrModelVersion::v3);
    EXPECT_EQ(readFile(directory / "parakeet_vocab.json"), body);
    // Exactly one request for the vocabulary reached the server.
    EXPECT_EQ(server.requests(repository.resolvePath("parakeet_vocab.json")).size(), 1u);
    const auto messages = log.messages("AsrModels");
    ASSERT_GE(messages.size(), 2u);
    EXPECT_EQ(messages[messages.size() - 2],
              "Vocabulary parakeet_vocab.json missing after model download; fetching directly");
    EXPECT_EQ(messages.back(), "Downloaded vocabulary parakeet_vocab.json (1 KB)");

    // Present: nothing is asked and nothing logged.
    AsrModels::ensureVocabulary(directory, AsrModelVersion::v3);
    EXPECT_EQ(server.requests(repository.resolvePath("parakeet_vocab.json")).size(), 1u);
    EXPECT_EQ(log.messages("AsrModels").size(), messages.size());
}

TEST_F(AsrVocabularyTest, EnsureVocabularyWritesNothingThatIsNoVocabulary) {
    testing::ServedRepository repository(server, remotePath(Repo::parakeetV2));
    repository.addFile("parakeet_vocab.json", R"({"0": 5})");
    repository.publish();
    const auto directory = scratch / "parakeet-tdt-0.6b-v2";
    // A served file that does not parse as a vocabulary is refused, and nothing is written to
    // disk.
    EXPECT_STREQ(errorOf([&] { AsrModels::ensureVocabulary(directory, AsrModelVersion::v2); }).what(),
                 "Failed to load ASR models: Vocabulary file has unexpected format");
    EXPECT_FALSE(std::filesystem::exists(directory / "parakeet_vocab.json"));

    repository.addFile("parakeet_vocab.json", "not json");
    repository.publish();
    EXPECT_STREQ(errorOf([&] { AsrModels::ensureVocabulary(directory, AsrModelVersion::v2); }).what(),
                 "Failed to load ASR models: Vocabulary parsing failed");
    EXPECT_FALSE(std::filesystem::exists(directory / "parakeet_vocab.json"));
}

TEST_F(AsrVocabularyTest, EnsureVocabularyPassesFetchFailuresOn) {
    const auto directory = scratch / "parakeet-ja";
    // Nothing is served for parakeet-ja, so the fetch's DownloadError passes through and no file
    // is written.
    EXPECT_THROW(AsrModels::ensureVocabulary(directory, AsrModelVersion::tdtJa), DownloadError);
    EXPECT_FALSE(std::filesystem::exists(directory / "vocab.json"));
}

}  // namespace
}  // namespace sonvex
