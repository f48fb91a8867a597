/*
 * Tests AudioChannel, which writes batches of AudioFrame to a descriptor it does not own and
 * reports trouble through a line callback. Bytes reaching a pipe must equal each frame's encoded()
 * form, batch after batch, in the order sent. A descriptor that is not open gives one log line,
 * and its frames are dropped. A pipe whose reader has closed loses the frames without any log
 * line. In every case flush must report success within five seconds.
 */
#include "KorvaneAudio/AudioChannel.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace {

using namespace korvane;

// Reads until end of file or error. It returns only after every write end is closed, which is why
// the test closes fds[1] before calling it.
std::vector<std::uint8_t> readAll(int fd) {
    std::vector<std::uint8_t> bytes;
    std::uint8_t buffer[4096];
    ssize_t got;
    while ((got = ::read(fd, buffer, sizeof buffer)) > 0) {
        bytes.insert(bytes.end(), buffer, buffer + got);
    }
    return bytes;
}

AudioFrame frame(Lane lane, std::uint32_t seq, std::size_t samples) {
    // Every sample holds seq + 1, so frames with different sequence numbers differ in content. The
    // third field is seq × 1600.
    return AudioFrame{lane, seq, seq * 1600ull, std::vector<std::int16_t>(samples, static_cast<std::int16_t>(seq + 1))};
}

TEST(AudioChannel, WritesBatchesWholeAndInTheOrderTheyCame) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    std::vector<std::string> logs;
    std::vector<AudioFrame> first = {frame(Lane::mic, 0, 1600), frame(Lane::system, 0, 1600),
                                     frame(Lane::mic, 1, 1600)};
    // A 37-sample frame and a zero-sample frame, so short and empty frames must also arrive whole.
    std::vector<AudioFrame> second = {frame(Lane::mic, 2, 37), frame(Lane::mic, 3, 0)};
    {
        AudioChannel channel(fds[1], [&](const std::string& line) { logs.push_back(line); });
        EXPECT_TRUE(channel.isOpen());
        channel.send(first);
        channel.send(second);
        EXPECT_TRUE(channel.flush(std::chrono::seconds(5)));
    }
    // The channel leaves the descriptor open.
    EXPECT_NE(::fcntl(fds[1], F_GETFD), -1);
    ::close(fds[1]);

    std::vector<std::uint8_t> expected;
    for (const auto* batch : {&first, &second}) {
        for (const auto& f : *batch) {
            auto bytes = f.encoded();
            expected.insert(expected.end(), bytes.begin(), bytes.end());
        }
    }
    EXPECT_EQ(readAll(fds[0]), expected);
    EXPECT_TRUE(logs.empty());
    ::close(fds[0]);
}

TEST(AudioChannel, ADescriptorNotOpenDropsFramesAfterOneLogLine) {
    int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ::close(fd);
    std::vector<std::string> logs;
    AudioChannel channel(fd, [&](const std::string& line) { logs.push_back(line); });
    EXPECT_FALSE(channel.isOpen());
    channel.send({frame(Lane::mic, 0, 1600)});
    EXPECT_TRUE(channel.flush(std::chrono::seconds(5)));
    EXPECT_EQ(logs,
              std::vector<std::string>{"fd " + std::to_string(fd) + " is not open, audio frames will be dropped"});
}

TEST(AudioChannel, AReaderThatWentAwayOnlyLosesFrames) {
    // Ignoring SIGPIPE makes a write to the readerless pipe fail with an error instead of killing
    // the test process.
    std::signal(SIGPIPE, SIG_IGN);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ::close(fds[0]);
    std::vector<std::string> logs;
    AudioChannel channel(fds[1], [&](const std::string& line) { logs.push_back(line); });
    channel.send({frame(Lane::mic, 0, 1600), frame(Lane::mic, 1, 0)});
    channel.send({frame(Lane::system, 0, 1600)});
    EXPECT_TRUE(channel.flush(std::chrono::seconds(5)));
    EXPECT_TRUE(logs.empty());
    ::close(fds[1]);
}

}  // namespace
