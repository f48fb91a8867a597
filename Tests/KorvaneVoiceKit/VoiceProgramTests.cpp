/*
 * Checks VoiceProgram's pipe helpers against real pipes. writeFully must push every byte through a
 * non-blocking write end that keeps filling up, and must fail once the reader is gone. readToEnd
 * must gather input that arrives in pieces on a non-blocking read end until the writer closes.
 * Pipe owns both descriptors and closes whichever is still open, so a test signals end of input or
 * a vanished reader by closing one end early.
 */
#include <chrono>
#include <csignal>
#include <string>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "KorvaneVoiceKit/VoiceProgram.hpp"

namespace korvane {
namespace {

using namespace std::chrono_literals;

struct Pipe {
    int read = -1;
    int write = -1;
    Pipe() {
        int ends[2];
        if (::pipe(ends) == 0) {
            read = ends[0];
            write = ends[1];
        }
    }
    ~Pipe() {
        closeRead();
        closeWrite();
    }
    void closeRead() {
        if (read >= 0) {
            ::close(read);
            read = -1;
        }
    }
    void closeWrite() {
        if (write >= 0) {
            ::close(write);
            write = -1;
        }
    }
};

void makeNonBlocking(int descriptor) {
    ASSERT_EQ(::fcntl(descriptor, F_SETFL, ::fcntl(descriptor, F_GETFL) | O_NONBLOCK), 0);
}

// Letters cycle a..w with period 23, so index 23 is 'a' again; a dropped or repeated chunk shifts
// the pattern and fails the comparison.
std::string pattern(std::size_t size) {
    std::string text(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        text[i] = static_cast<char>('a' + i % 23);
    }
    return text;
}

TEST(VoiceProgram, WritesEveryByteThroughAFullNonBlockingPipe) {
    Pipe pipe;
    makeNonBlocking(pipe.write);
    const std::string line = pattern(1 << 20);  // far more than the pipe holds
    std::string received;
    std::thread reader([&] {
        char chunk[4096];
        for (;;) {
            // The pause keeps the reader slower than the writer so the pipe fills and writeFully
            // meets would-block writes. The read end blocks, so read returns 0 only after
            // closeWrite.
            std::this_thread::sleep_for(100us);
            const ssize_t got = ::read(pipe.read, chunk, sizeof chunk);
            if (got <= 0) {
                break;
            }
            received.append(chunk, static_cast<std::size_t>(got));
        }
    });
    const bool written = VoiceProgram::writeFully(pipe.write, line);
    pipe.closeWrite();
    reader.join();
    EXPECT_TRUE(written);
    EXPECT_TRUE(received == line) << received.size() << " of " << line.size() << " bytes";
}

TEST(VoiceProgram, WritingToAGoneReaderFails) {
    // With SIGPIPE ignored, writing to a pipe with no reader fails with an error instead of ending
    // the test process.
    std::signal(SIGPIPE, SIG_IGN);
    Pipe pipe;
    pipe.closeRead();
    EXPECT_FALSE(VoiceProgram::writeFully(pipe.write, "{\"_tag\":\"Failed\"}\n"));
    // An empty line has nothing to write, so it succeeds even on the broken pipe.
    EXPECT_TRUE(VoiceProgram::writeFully(pipe.write, ""));
}

TEST(VoiceProgram, ReadsAChunkedNonBlockingInputToItsEnd) {
    Pipe pipe;
    makeNonBlocking(pipe.read);
    const std::string request = pattern(300000);
    std::thread writer([&] {
        for (std::size_t at = 0; at < request.size(); at += 70000) {
            std::this_thread::sleep_for(5ms);
            const std::string_view piece = std::string_view(request).substr(at, 70000);
            std::size_t done = 0;
            // Loops over partial writes; 300000 bytes go out as four pieces of 70000 and one of
            // 20000, 5 ms apart.
            while (done < piece.size()) {
                const ssize_t put = ::write(pipe.write, piece.data() + done, piece.size() - done);
                if (put > 0) {
                    done += static_cast<std::size_t>(put);
                }
            }
        }
        pipe.closeWrite();
    });
    const auto bytes = VoiceProgram::readToEnd(pipe.read);
    writer.join();
    ASSERT_TRUE(bytes.has_value());
    EXPECT_TRUE(*bytes == request) << bytes->size() << " of " << request.size() << " bytes";
}

TEST(VoiceProgram, ResourcesLieBesideTheExecutable) {
    char executable[4096] = {};
    // readlink does not terminate the text, so the zeroed buffer and the size less one keep a
    // terminator.
    ASSERT_GT(::readlink("/proc/self/exe", executable, sizeof executable - 1), 0);
    EXPECT_EQ(VoiceProgram::resourcesFolder(),
              std::filesystem::path(executable).parent_path() / "KorvaneVoice.resources");
}

}  // namespace
}  // namespace korvane
