#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

struct evp_md_ctx_st;

namespace platform {

enum class DigestAlgorithm { sha1, sha256 };

/// A digest taken over bytes given piece by piece: `header` first.
class DigestStream {
public:
    explicit DigestStream(DigestAlgorithm algorithm, std::string_view header = {});
    ~DigestStream();
    DigestStream(const DigestStream&) = delete;
    DigestStream& operator=(const DigestStream&) = delete;

    void update(const void* bytes, std::size_t count);
    /// The lower-case hexadecimal digest of everything given; the stream is
    /// spent afterwards.
    std::string finishHex();

private:
    evp_md_ctx_st* context_;
};

/// The lower-case hexadecimal digest of `header` followed by every byte of
/// the file, read in 1 MiB chunks. Nothing when the file does not exist;
/// throws std::system_error when it cannot be opened or read otherwise.
std::optional<std::string> fileDigestHex(const std::filesystem::path& path, DigestAlgorithm algorithm,
                                         std::string_view header = {});

}  // namespace platform
