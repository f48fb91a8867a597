/*
 * Checks the log sink. writeStandardErrorLine appends one line feed and reports a failed write as
 * false with errno set. systemLog writes nothing in quiet mode, and one line per record on
 * standard error otherwise, ending in " subsystem[category] type: message". captureStandardError
 * swaps file descriptor 2 for a temporary file around a callback and returns what landed there.
 */
#include "Platform/Log/LogSink.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <functional>
#include <string>

namespace {

// Runs `body` with standard error sent to a temporary file; returns what was
// written.
std::string captureStandardError(const std::function<void()>& body) {
    // Buffered stderr output is flushed first, so text written before the swap is not captured.
    std::fflush(stderr);
    char name[] = "/tmp/logsink-XXXXXX";
    int file = ::mkstemp(name);
    // The name is unlinked right after, leaving an open file with no name that disappears when it
    // is closed.
    EXPECT_GE(file, 0);
    ::unlink(name);
    // A duplicate of the real descriptor 2 lets the swap be undone after body runs.
    int saved = ::dup(STDERR_FILENO);
    ::dup2(file, STDERR_FILENO);
    body();
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);

    // Writes made in body left the shared file offset at the end, so it is rewound before reading.
    std::string text;
    char buffer[4096];
    ::lseek(file, 0, SEEK_SET);
    for (ssize_t n; (n = ::read(file, buffer, sizeof buffer)) > 0;) {
        text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(file);
    return text;
}

}  // namespace

TEST(LogSink, StandardErrorLineIsTheLineAndALineFeed) {
    auto text = captureStandardError([] {
        EXPECT_TRUE(platform::writeStandardErrorLine("[14:03:07.251] [WARN] [SonvexAudio.ASR] Disk full"));
        EXPECT_TRUE(platform::writeStandardErrorLine(""));
    });
    EXPECT_EQ(text, "[14:03:07.251] [WARN] [SonvexAudio.ASR] Disk full\n\n");
}

TEST(LogSink, StandardErrorLineReportsAFailedWrite) {
    // With descriptor 2 closed, the write fails with EBADF.
    int saved = ::dup(STDERR_FILENO);
    ::close(STDERR_FILENO);
    errno = 0;
    bool written = platform::writeStandardErrorLine("lost");
    // errno is copied before the dup2 and close calls below, which could change it.
    int error = errno;
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
    EXPECT_FALSE(written);
    EXPECT_EQ(error, EBADF);
}

// The sink mode is process-wide, so the test returns it to quiet when done.
TEST(LogSink, QuietModeWritesNothingAndStandardErrorModeOneLinePerRecord) {
    platform::setSystemLogMode(platform::LogSinkMode::quiet);
    EXPECT_FALSE(platform::systemLogEnabled(platform::LogType::fault));
    auto quiet = captureStandardError(
        [] { platform::systemLog("com.sonvexinference", "ASR", platform::LogType::error, "nothing"); });
    EXPECT_EQ(quiet, "");

    platform::setSystemLogMode(platform::LogSinkMode::standardError);
    EXPECT_TRUE(platform::systemLogEnabled(platform::LogType::debug));
    auto text = captureStandardError([] {
        platform::systemLog("com.sonvexinference", "VadManager", platform::LogType::defaultType, "loaded");
        platform::systemLog("com.sonvexinference", "ASR", platform::LogType::fault, "broken");
    });
    platform::setSystemLogMode(platform::LogSinkMode::quiet);

    auto firstEnd = text.find('\n');
    ASSERT_NE(firstEnd, std::string::npos);
    auto first = text.substr(0, firstEnd);
    auto second = text.substr(firstEnd + 1);
    EXPECT_TRUE(first.ends_with(" com.sonvexinference[VadManager] default: loaded")) << first;
    EXPECT_TRUE(second.ends_with(" com.sonvexinference[ASR] fault: broken\n")) << second;
    // The suffix length equals everything from the first space on, so the field before that space
    // contains no space.
    EXPECT_EQ(first.size() - first.find(' '), std::string(" com.sonvexinference[VadManager] default: loaded").size());
}
