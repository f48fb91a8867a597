/*
 * Provides two scope guards for the system tests. ScopedEnvironment sets or unsets one environment
 * variable and restores its earlier state when destroyed. ScratchFolder creates a randomly named
 * folder under the temporary folder and removes it, with its content, when destroyed.
 */
#pragma once

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <random>
#include <string>

// Sets or clears an environment variable for one scope.
class ScopedEnvironment {
public:
    // The old value is recorded before the new one is applied. A variable that was unset leaves
    // old_ empty, so the destructor unsets it again.
    ScopedEnvironment(const char* name, std::optional<std::string> value) : name_(name) {
        if (const char* old = std::getenv(name)) {
            old_ = old;
        }
        apply(value);
    }
    ~ScopedEnvironment() { apply(old_); }
    // Copying is deleted so that two guards can never restore the same variable twice.
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

private:
    void apply(const std::optional<std::string>& value) {
        if (value) {
            ::setenv(name_.c_str(), value->c_str(), 1);
        } else {
            ::unsetenv(name_.c_str());
        }
    }
    std::string name_;
    std::optional<std::string> old_;
};

// A fresh folder under the temporary folder, removed with its content.
class ScratchFolder {
public:
    ScratchFolder() {
        std::random_device random;
        // A number from std::random_device in the name keeps the folders of separate tests apart.
        path_ = std::filesystem::temp_directory_path() / ("platform-test-" + std::to_string(random()));
        std::filesystem::create_directories(path_);
    }
    ~ScratchFolder() {
        // Removal errors go into ignored, so the destructor never throws.
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};
