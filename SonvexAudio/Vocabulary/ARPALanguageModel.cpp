/*
 * Loads a word bigram language model from an ARPA text file and scores words with back-off.
 * ARPALineReader reads the file through a raw descriptor in 64 KiB blocks and splits it on '\n'.
 * It rejects the first line that is not UTF-8 and trims every line. load tracks the current
 * backslash section, splits data lines on tabs, and files natural-log values in the unigram or
 * bigram table. score looks for the bigram first, then falls back to the previous word's back-off
 * plus the unigram or unknown log-probability.
 */
#include "SonvexAudio/Vocabulary/ARPALanguageModel.hpp"

#include "Platform/Unicode/UnicodeText.hpp"
#include "SonvexAudio/Core/Logging/AppLogger.hpp"
#include "SonvexAudio/Vocabulary/ContextBiasingConstants.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

namespace sonvex {

namespace {

// A line as a warning quotes it: whole up to 200 bytes, else its first 200
// bytes (backed off to a character boundary) and an ellipsis, so a huge
// line cannot flood the log.
std::string quoted(std::string_view line) {
    constexpr std::size_t limit = 200;
    if (line.size() <= limit) return std::string(line);
    std::size_t cut = limit;
    while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) --cut;
    return std::string(line.substr(0, cut)) + "\u2026";
}

const AppLogger& logger() {
    // A function-local static: built at the first warning, with initialisation that the language
    // makes thread-safe.
    static const AppLogger instance("ARPALanguageModel");
    return instance;
}

// Reads a file line by line in blocks of 64 KiB; each line is checked as
// UTF-8 and trimmed. Throws ARPAError.
class ARPALineReader {
public:
    explicit ARPALineReader(const std::filesystem::path& path) : path_(path) {
        do {
            fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        } while (fd_ < 0 && errno == EINTR);
        struct stat info {};
        // A directory can be opened read-only on POSIX, so fstat rejects it. The descriptor is
        // closed here because a throwing constructor never runs the destructor.
        if (fd_ < 0 || ::fstat(fd_, &info) != 0 || S_ISDIR(info.st_mode)) {
            close();
            throw ARPAError::cannotOpen(path);
        }
    }
    ~ARPALineReader() { close(); }
    // A copy would close the same descriptor twice.
    ARPALineReader(const ARPALineReader&) = delete;
    ARPALineReader& operator=(const ARPALineReader&) = delete;

    // The next line, or nothing at the end of the file.
    std::optional<std::string> nextLine() {
        for (;;) {
            const auto newline =
                std::find(buffer_.begin() + static_cast<std::ptrdiff_t>(consumed_), buffer_.end(), '\n');
            if (newline != buffer_.end()) {
                const auto begin = buffer_.begin() + static_cast<std::ptrdiff_t>(consumed_);
                // The view points into buffer_; decoded copies it into a string before a later
                // fill can erase or move those bytes.
                std::string_view line(&*begin, static_cast<std::size_t>(newline - begin));
                // Skipping past the '\n' means the next search starts at the following line.
                consumed_ = static_cast<std::size_t>(newline - buffer_.begin()) + 1;
                return decoded(line);
            }
            if (eof_) {
                // A file ending in '\n' leaves nothing here, so it yields no extra empty line; a
                // final line without '\n' is still returned below.
                if (consumed_ == buffer_.size()) return std::nullopt;
                const std::string_view rest(buffer_.data() + consumed_, buffer_.size() - consumed_);
                consumed_ = buffer_.size();
                return decoded(rest);
            }
            // A line longer than 64 KiB takes several fills, the buffer growing by one chunk each
            // time until the newline arrives.
            fill();
        }
    }

private:
    static constexpr std::size_t chunkSize = 65536;

    void fill() {
        // Drop what was returned before growing the buffer.
        buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(consumed_));
        consumed_ = 0;
        const std::size_t had = buffer_.size();
        buffer_.resize(had + chunkSize);
        ssize_t got = 0;
        do {
            got = ::read(fd_, buffer_.data() + had, chunkSize);
        } while (got < 0 && errno == EINTR);
        // A read error is reported as cannotOpen, the only file-access kind.
        if (got < 0) throw ARPAError::cannotOpen(path_);
        buffer_.resize(had + static_cast<std::size_t>(got));
        if (got == 0) eof_ = true;
    }

    std::string decoded(std::string_view line) {
        // Counts from 1 and includes empty lines, so the number in invalidText matches the file.
        ++lineNumber_;
        if (!platform::unicode::isValidUtf8(line)) throw ARPAError::invalidText(path_, lineNumber_);
        return platform::unicode::trimmingWhitespaceAndNewlines(line);
    }

    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

    std::filesystem::path path_;
    int fd_ = -1;
    std::vector<char> buffer_;
    std::size_t consumed_ = 0;
    bool eof_ = false;
    std::size_t lineNumber_ = 0;
};

// Splits at every tab, so consecutive tabs give empty fields, e.g. "a\t\tb" gives "a", "", "b".
// There is always at least one field, which makes fields[0] in load safe.
std::vector<std::string_view> tabFields(std::string_view line) {
    std::vector<std::string_view> fields;
    for (;;) {
        const auto tab = line.find('\t');
        fields.push_back(line.substr(0, tab));
        if (tab == std::string_view::npos) return fields;
        line.remove_prefix(tab + 1);
    }
}

float backoffOf(const std::vector<std::string_view>& fields, std::size_t index) {
    if (index >= fields.size()) return 0.0f;
    // A missing or unparseable back-off is 0, which adds nothing in log space.
    return ContextBiasingConstants::parseFloat(fields[index]).value_or(0.0f) * ARPALanguageModel::log10ToNat;
}

}  // namespace

ARPAError ARPAError::cannotOpen(const std::filesystem::path& path) {
    return ARPAError(Kind::cannotOpen, "Cannot open ARPA file: " + path.string());
}

ARPAError ARPAError::invalidText(const std::filesystem::path& path, std::size_t line) {
    return ARPAError(Kind::invalidText,
                     "Invalid UTF-8 in ARPA file: " + path.string() + ", line " + std::to_string(line));
}

ARPALanguageModel ARPALanguageModel::load(const std::filesystem::path& from) {
    ARPALineReader reader(from);
    ARPALanguageModel model;
    std::string section;
    while (const auto read = reader.nextLine()) {
        const std::string_view line = *read;
        if (line.empty() || line.starts_with("\\data\\") || line.starts_with("ngram ")) continue;
        if (line == "\\end\\") break;
        if (line.starts_with('\\')) {
            // Any other backslash line becomes the section, "\3-grams:" included; its data lines
            // then match neither table and are ignored.
            section = line;
            continue;
        }
        const auto fields = tabFields(line);
        const auto logProb = ContextBiasingConstants::parseFloat(fields[0]);
        if (!logProb) {
            logger().warning("Skipping malformed ARPA line: " + quoted(line));
            continue;
        }
        // Base 10 to base e: a value of -1.0 becomes -2.3025851.
        const Entry entry{*logProb * log10ToNat, 0.0f};
        if (section == "\\1-grams:" && fields.size() >= 2) {
            // A later line for the same word replaces the earlier entry.
            model.unigrams.insert_or_assign(std::string(fields[1]), Entry{entry.logProb, backoffOf(fields, 2)});
        } else if (section == "\\2-grams:" && fields.size() >= 3) {
            // operator[] creates the first word's inner table when it is first seen.
            model.bigrams[std::string(fields[1])].insert_or_assign(std::string(fields[2]),
                                                                   Entry{entry.logProb, backoffOf(fields, 3)});
        }
    }
    return model;
}

float ARPALanguageModel::score(std::string_view word, std::optional<std::string_view> prev) const {
    float backoff = 0.0f;
    if (prev) {
        if (const auto first = bigrams.find(*prev); first != bigrams.end()) {
            if (const auto pair = first->second.find(word); pair != first->second.end()) return pair->second.logProb;
        }
        // Back-off applies only when the bigram is missing; an unknown previous word contributes
        // 0.
        if (const auto found = unigrams.find(*prev); found != unigrams.end()) backoff = found->second.backoff;
    }
    const auto found = unigrams.find(word);
    // With the header's sample, score("cat", "the") is -0.3 × 2.3026 ≈ -0.691. score("dog", "the")
    // is the back-off -0.5 × 2.3026 ≈ -1.151 plus -23.026, giving about -24.177.
    return backoff + (found == unigrams.end() ? unkLogProb : found->second.logProb);
}

}  // namespace sonvex
