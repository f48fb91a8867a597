/*
 * DigestStream wraps an OpenSSL digest context that hashes a header first and then whatever bytes
 * follow, and fileDigestHex streams a file through it. finishHex ends the context, so each stream
 * yields one digest. A file missing at open or during a read gives nothing; other failures throw.
 */
#include "Platform/System/FileDigest.hpp"

#include <cerrno>
#include <stdexcept>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

namespace platform {

DigestStream::DigestStream(DigestAlgorithm which, std::string_view header) : context_(EVP_MD_CTX_new()) {
    // Any value other than sha1 selects SHA-256.
    const EVP_MD* algorithm = which == DigestAlgorithm::sha1 ? EVP_sha1() : EVP_sha256();
    if (context_ == nullptr || EVP_DigestInit_ex(context_, algorithm, nullptr) != 1 ||
        EVP_DigestUpdate(context_, header.data(), header.size()) != 1) {
        // Freed here because a throwing constructor never runs the destructor; EVP_MD_CTX_free
        // accepts null, which covers a failed EVP_MD_CTX_new.
        EVP_MD_CTX_free(context_);
        throw std::runtime_error("cannot start a digest");
    }
}

DigestStream::~DigestStream() { EVP_MD_CTX_free(context_); }

void DigestStream::update(const void* bytes, std::size_t count) {
    if (EVP_DigestUpdate(context_, bytes, count) != 1) throw std::runtime_error("cannot update a digest");
}

std::string DigestStream::finishHex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context_, digest, &length) != 1) throw std::runtime_error("cannot finish a digest");
    // Each byte gives two digits, high nibble first: 0x3A becomes "3a".
    static constexpr char hexDigits[] = "0123456789abcdef";
    std::string text;
    text.reserve(length * 2);
    for (unsigned int i = 0; i < length; ++i) {
        text += hexDigits[digest[i] >> 4];
        text += hexDigits[digest[i] & 0x0F];
    }
    return text;
}

std::optional<std::string> fileDigestHex(const std::filesystem::path& url, DigestAlgorithm which,
                                         std::string_view header) {
    const int fd = ::open(url.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return std::nullopt;
        throw std::system_error(errno, std::generic_category(), "cannot open " + url.string());
    }
    // Closer closes the descriptor on every exit, including returns and exceptions thrown by the
    // digest.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }  // a failure to close changes nothing for a reader
    } closer{fd};
    DigestStream stream(which, header);
    // One 1 MiB heap buffer is reused for every read.
    std::vector<unsigned char> chunk(1048576);
    for (;;) {
        const ssize_t count = ::read(fd, chunk.data(), chunk.size());
        if (count < 0) {
            if (errno == EINTR) continue;
            // A file that disappears during reading counts as missing, like one that is absent at
            // open.
            if (errno == ENOENT) return std::nullopt;
            throw std::system_error(errno, std::generic_category(), "cannot read " + url.string());
        }
        // A read of zero bytes marks the end of the file.
        if (count == 0) break;
        stream.update(chunk.data(), static_cast<std::size_t>(count));
    }
    return stream.finishHex();
}

}  // namespace platform
