#pragma once

#include <stdexcept>
#include <string>

namespace sonvex {

// The echo canceller's failures. what() is the description the caller sees.
class LocalVqeError : public std::runtime_error {
public:
    enum class Kind { modelLoadingFailed, lengthMismatch, modelProcessingFailed, notInitialized };

    static LocalVqeError modelLoadingFailed(const std::string& detail);
    static LocalVqeError lengthMismatch(std::size_t mic, std::size_t reference);
    static LocalVqeError modelProcessingFailed(const std::string& detail);
    static LocalVqeError notInitialized();

    Kind kind() const noexcept { return kind_; }
    // The detail of modelLoadingFailed and modelProcessingFailed.
    const std::string& detail() const noexcept { return detail_; }
    // The two counts of lengthMismatch.
    std::size_t micCount() const noexcept { return mic_; }
    std::size_t referenceCount() const noexcept { return reference_; }

private:
    LocalVqeError(Kind kind, const std::string& description, std::string detail, std::size_t mic = 0,
                  std::size_t reference = 0)
        : std::runtime_error(description), kind_(kind), detail_(std::move(detail)), mic_(mic), reference_(reference) {}

    Kind kind_;
    std::string detail_;
    std::size_t mic_;
    std::size_t reference_;
};

}  // namespace sonvex
