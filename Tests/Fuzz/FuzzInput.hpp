#pragma once

// How the fuzz targets read their input: byte by byte from the front, or as
// a file and a text split at the first NUL byte.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace korvane::fuzz {

// The fuzzer's bytes, read from the front. Past the end every byte reads 0,
// so that a short input still makes every choice a target asks of it.
class FuzzInput {
public:
    FuzzInput(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

    std::uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
    bool more() const { return at_ < size_; }
    std::size_t left() const { return size_ - at_; }
    const std::uint8_t* rest() const { return data_ + at_; }

    // Arbitrary bytes: a length below `bound` from one byte, then that many.
    std::string text(std::size_t bound) {
        std::string result;
        for (std::size_t length = byte() % bound; length > 0; --length) result.push_back(static_cast<char>(byte()));
        return result;
    }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t at_ = 0;
};

// A file and a text to run through what the file makes: the input before its
// first NUL byte and what follows it, or the whole input and `text` when
// there is no NUL byte.
struct FileAndText {
    std::string_view file;
    std::string_view text;
};

inline FileAndText splitAtNul(const std::uint8_t* data, std::size_t size, std::string_view text) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const auto split = input.find('\0');
    if (split == std::string_view::npos) return {input, text};
    return {input.substr(0, split), input.substr(split + 1)};
}

}  // namespace korvane::fuzz
