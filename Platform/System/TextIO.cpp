/*
 * Checks UTF-8 against the well-formed byte ranges, and writes whole buffers to a file descriptor.
 * utf8SequenceLength checks one sequence, and isValidUtf8 steps through the text by the lengths it
 * returns, stopping at the first 0.
 */
#include "Platform/System/TextIO.hpp"

#include <cerrno>

#include <unistd.h>

namespace platform {

std::size_t utf8SequenceLength(std::string_view s, std::size_t i) {
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    // Precondition: i < s.size(), since the lead byte is read without a bounds check.
    unsigned char lead = byte(i);
    std::size_t length;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead < 0x80) {
        return 1;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        // After E0 the second byte must be at least A0, which rejects overlong three-byte forms
        // such as E0 80 80.
        low = lead == 0xE0 ? 0xA0 : 0x80;
        high = lead == 0xED ? 0x9F : 0xBF;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        // F0 needs a second byte of 90 or more to reject overlong forms, and F4 allows at most 8F,
        // which stops at U+10FFFF.
        low = lead == 0xF0 ? 0x90 : 0x80;
        high = lead == 0xF4 ? 0x8F : 0xBF;
    } else {
        return 0;
    }
    // The size test runs first, so a sequence cut off at the end never reads past the view.
    if (i + length > s.size() || byte(i + 1) < low || byte(i + 1) > high) {
        return 0;
    }
    for (std::size_t k = 2; k < length; ++k) {
        if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) {
            return 0;
        }
    }
    return length;
}

bool isValidUtf8(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t length = utf8SequenceLength(text, i);
        if (length == 0) return false;
        i += length;
    }
    return true;
}

bool writeAll(int fd, std::string_view bytes) {
    std::size_t written = 0;
    while (written < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        // A short write leaves written below the size, so the loop writes the rest from there.
        written += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace platform
