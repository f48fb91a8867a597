/*
 * Tests CommandLoop, which reads a descriptor and calls a line handler for each line, then an end
 * handler exactly once. The end handler gets nullopt at end of file, or the error text when a read
 * fails. runOver feeds the loop from a writer thread. runLoop then drains platform::MainLoop on
 * the test thread until the end arrives, and each callback records whether it ran on another
 * thread. A separate test checks repairedUtf8 directly.
 */
#include "KorvaneAudio/CommandLoop.hpp"

#include "Platform/Dispatch/MainLoop.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fcntl.h>
#include <optional>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace korvane;

struct Run {
    std::vector<std::string> lines;
    // Three states. The outer optional unset means the loop has not ended. The inner value is
    // nullopt for a clean end of file, or holds a failure's text.
    std::optional<std::optional<std::string>> end;
    bool offMainThread = false;
};

// Runs the loop over `fd` on this thread's main queue until it ends.
Run runLoop(int fd) {
    Run run;
    auto mainThread = std::this_thread::get_id();
    CommandLoop loop(
        fd,
        [&](std::string_view line) {
            // `|=` keeps the flag once any callback, line or end, has run off the test thread.
            run.offMainThread |= std::this_thread::get_id() != mainThread;
            run.lines.emplace_back(line);
        },
        [&](std::optional<std::string> failure) {
            run.offMainThread |= std::this_thread::get_id() != mainThread;
            run.end = failure;
        });
    loop.start();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The loop runs in 10 ms slices for at most 10 seconds. A loop that never ends leaves `end`
    // unset and fails the test's assertions instead of hanging.
    while (!run.end && std::chrono::steady_clock::now() < deadline) {
        platform::MainLoop::runFor(std::chrono::milliseconds(10));
    }
    return run;
}

Run runOver(const std::string& input) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    std::thread writer([&] {
        // In pieces, so lines cross reads.
        for (std::size_t at = 0; at < input.size(); at += 7001) {
            auto piece = input.substr(at, 7001);
            EXPECT_EQ(::write(fds[1], piece.data(), piece.size()), static_cast<ssize_t>(piece.size()));
        }
        ::close(fds[1]);
    });
    auto run = runLoop(fds[0]);
    writer.join();
    ::close(fds[0]);
    return run;
}

TEST(CommandLoop, DeliversEachLineOnTheMainThreadThenTheEnd) {
    std::string big(1 << 20, 'x');
    // "\r\n" ends a line without the "\r". The blank line is kept as "". The final text without a
    // newline is still delivered at end of file. The invalid byte arrives as the `bad` sequence.
    auto run = runOver("first\r\nsecond\n\n" + big + "\n{\"a\":\"\xff\"}\nlast without terminator");
    ASSERT_TRUE(run.end.has_value());
    EXPECT_FALSE(run.end->has_value());
    EXPECT_FALSE(run.offMainThread);
    EXPECT_EQ(run.lines, (std::vector<std::string>{"first", "second", "", big, "{\"a\":\"\xEF\xBF\xBD\"}",
                                                   "last without terminator"}));
}

TEST(CommandLoop, AReadErrorEndsTheLoopWithItsDescription) {
    // Reading a directory descriptor fails, so the end must carry the system's error text and no
    // lines.
    int fd = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    auto run = runLoop(fd);
    ::close(fd);
    ASSERT_TRUE(run.end.has_value());
    EXPECT_EQ(*run.end, std::optional<std::string>("Is a directory"));
    EXPECT_TRUE(run.lines.empty());
}

TEST(CommandLoop, RepairsBytesThatAreNotUtf8) {
    const std::string bad = "\xEF\xBF\xBD";
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"plain", "plain"},
        {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8E\xA4", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8E\xA4"},
        {"a\xFF"
         "b",
         "a" + bad + "b"},
        {"\xC3", bad},                                // cut short
        {"\xC0\xAF", bad + bad},                      // overlong
        {"\xED\xA0\x80", bad + bad + bad},            // a surrogate
        {"\xF4\x90\x80\x80", bad + bad + bad + bad},  // beyond U+10FFFF
        {std::string("\0x", 2), std::string("\0x", 2)},
    };
    for (const auto& [input, expected] : cases) {
        EXPECT_EQ(repairedUtf8(input), expected);
    }
}

}  // namespace
