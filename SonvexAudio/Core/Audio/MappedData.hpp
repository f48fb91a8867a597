#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <span>
#include <vector>

namespace sonvex {

/// The bytes of a whole file, read-only: a memory mapping of a regular file,
/// or a plain copy where the file cannot be mapped (an empty file, a pipe).
/// Shared by every copy of the sample source that reads it; unmapped when the
/// last owner goes.
class MappedData {
public:
    /// Throws std::system_error when the file cannot be opened or read.
    static std::shared_ptr<const MappedData> read(const std::filesystem::path& path);

    ~MappedData();
    MappedData(const MappedData&) = delete;
    MappedData& operator=(const MappedData&) = delete;

    std::span<const std::byte> bytes() const { return {data_, size_}; }
    std::size_t size() const { return size_; }
    bool isMapped() const { return mapped_; }

private:
    MappedData() = default;

    const std::byte* data_ = nullptr;
    std::size_t size_ = 0;
    bool mapped_ = false;
    std::vector<std::byte> copy_;
};

}  // namespace sonvex
