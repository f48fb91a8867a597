#include "SonvexAudio/Core/Logging/AppLogger.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <unistd.h>
#include <vector>

namespace sonvex {
namespace {

using Level = AppLogger::Level;
using Type = LogOutput::SystemLogType;

struct SystemRecord {
    std::string subsystem, category;
    Type type;
    std::string message;
};

class RecordingOutput final : public LogOutput {
public:
    void systemLog(std::string_view subsystem, std::string_view category, Type type,
                   std::string_view message) override {
        std::lock_guard guard(lock);
        records.push_back({std::string(subsystem), std::string(category), type, std::string(message)});
    }
    bool systemLogEnabled(Type type) override { return type != disabledType; }
    bool writeStandardError(std::string_view line) override {
        std::lock_guard guard(lock);
        lines.emplace_back(line);
        return !failWrites;
    }
    std::mutex lock;
    std::vector<SystemRecord> records;
    std::vector<std::string> lines;
    bool failWrites = false;
    std::optional<Type> disabledType;
};

// Restores the process-wide logging settings after each test.
class AppLoggerTest : public ::testing::Test {
protected:
    void SetUp() override {
        savedLevel = AppLogger::minimumLevel();
        savedMirror = AppLogger::mirrorsToConsole();
        savedSubsystem = AppLogger::defaultSubsystem();
        output = std::make_shared<RecordingOutput>();
        AppLogger::setOutput(output);
    }
    void TearDown() override {
        AppLogger::setOutput(nullptr);
        AppLogger::setMinimumLevel(savedLevel);
        AppLogger::setMirrorsToConsole(savedMirror);
        AppLogger::setDefaultSubsystem(savedSubsystem);
    }
    Level savedLevel{};
    bool savedMirror{};
    std::string savedSubsystem;
    std::shared_ptr<RecordingOutput> output;
};

void logAt(const AppLogger& logger, Level level, std::string_view message) {
    switch (level) {
        case Level::debug:
            logger.debug(message);
            break;
        case Level::info:
            logger.info(message);
            break;
        case Level::notice:
            logger.notice(message);
            break;
        case Level::warning:
            logger.warning(message);
            break;
        case Level::error:
            logger.error(message);
            break;
        case Level::fault:
            logger.fault(message);
            break;
    }
}

TEST(AppLoggerLevels, TableOfRawValuesWordsTypesAndMirroring) {
    struct Row {
        int raw;
        Level level;
        const char* word;
        Type type;
        bool mirrored;
    };
    const Row rows[] = {
        {0, Level::debug, "DEBUG", Type::debug, false},         {1, Level::info, "INFO", Type::info, false},
        {2, Level::notice, "NOTICE", Type::defaultType, false}, {3, Level::warning, "WARN", Type::error, true},
        {4, Level::error, "ERROR", Type::error, true},          {5, Level::fault, "FAULT", Type::fault, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.raw);
        ASSERT_EQ(AppLogger::levelFromRaw(row.raw), row.level);
        EXPECT_EQ(AppLogger::rawValue(row.level), row.raw);
        EXPECT_EQ(AppLogger::mirrorWord(row.level), row.word);
        EXPECT_EQ(AppLogger::systemLogType(row.level), row.type);
        EXPECT_EQ(AppLogger::isMirrored(row.level), row.mirrored);
    }
    for (int raw : {-1, 6, 100}) EXPECT_FALSE(AppLogger::levelFromRaw(raw).has_value()) << raw;
    EXPECT_LT(Level::notice, Level::warning);
}

TEST(AppLoggerLevels, DefaultConfiguration) {
    const AppLogger::Configuration defaults;
    EXPECT_EQ(defaults.minimumLevel, Level::debug);
    EXPECT_TRUE(defaults.mirrorsToConsole);
    EXPECT_EQ(defaults, (AppLogger::Configuration{Level::debug, true}));
    EXPECT_NE(defaults, (AppLogger::Configuration{Level::debug, false}));
}

TEST_F(AppLoggerTest, SettingsDecideWhatReachesTheSystemLogAndTheMirror) {
    struct Case {
        Level minimum;
        bool mirror;
        Level level;
        bool toSystemLog;
        bool toMirror;
    };
    const Case cases[] = {
        {Level::debug, true, Level::debug, true, false},    {Level::debug, true, Level::info, true, false},
        {Level::debug, true, Level::notice, true, false},   {Level::debug, true, Level::warning, true, true},
        {Level::debug, true, Level::error, true, true},     {Level::debug, true, Level::fault, true, true},
        {Level::error, true, Level::warning, false, false}, {Level::error, true, Level::error, true, true},
        {Level::error, true, Level::fault, true, true},     {Level::debug, false, Level::debug, true, false},
        {Level::debug, false, Level::warning, true, false}, {Level::debug, false, Level::fault, true, false},
        {Level::notice, true, Level::notice, true, false},  {Level::fault, true, Level::notice, false, false},
    };
    const AppLogger logger("ASR");
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "minimum " << AppLogger::rawValue(c.minimum) << " mirror " << c.mirror
                                          << " level " << AppLogger::rawValue(c.level));
        output->records.clear();
        output->lines.clear();
        AppLogger::setMinimumLevel(c.minimum);
        AppLogger::setMirrorsToConsole(c.mirror);
        logAt(logger, c.level, "message");
        ASSERT_EQ(output->records.size(), c.toSystemLog ? 1u : 0u);
        if (c.toSystemLog) {
            EXPECT_EQ(output->records[0].subsystem, "com.sonvexinference");
            EXPECT_EQ(output->records[0].category, "ASR");
            EXPECT_EQ(output->records[0].type, AppLogger::systemLogType(c.level));
            EXPECT_EQ(output->records[0].message, "message");
        }
        ASSERT_EQ(output->lines.size(), c.toMirror ? 1u : 0u);
        if (c.toMirror) {
            const auto& line = output->lines[0];
            const std::string tail =
                "] [" + std::string(AppLogger::mirrorWord(c.level)) + "] [SonvexAudio.ASR] message\n";
            ASSERT_GT(line.size(), tail.size());
            EXPECT_EQ(line.substr(line.size() - tail.size()), tail);
        }
    }
    EXPECT_EQ(AppLogger::minimumLevel(), Level::fault);
    EXPECT_TRUE(AppLogger::mirrorsToConsole());
}

TEST(AppLoggerMirrorLine, FormatsTimeLevelCategoryAndMessage) {
    const char* savedTz = std::getenv("TZ");
    const std::string saved = savedTz ? savedTz : "";
    setenv("TZ", "UTC", 1);
    using namespace std::chrono;
    // 2024-03-01 14:03:07.251 UTC
    const system_clock::time_point at{seconds{1709301787} + milliseconds{251}};
    struct Row {
        system_clock::time_point time;
        Level level;
        const char* category;
        const char* message;
        const char* line;
    };
    const Row rows[] = {
        {at, Level::warning, "ASR", "Disk full", "[14:03:07.251] [WARN] [SonvexAudio.ASR] Disk full\n"},
        {at, Level::error, "VadManager", "", "[14:03:07.251] [ERROR] [SonvexAudio.VadManager] \n"},
        {at + milliseconds{749}, Level::fault, "DownloadUtils", "a/b: [x]",
         "[14:03:08.000] [FAULT] [SonvexAudio.DownloadUtils] a/b: [x]\n"},
        {system_clock::time_point{seconds{1709251200} + microseconds{9999}}, Level::notice, "C", "m",
         "[00:00:00.009] [NOTICE] [SonvexAudio.C] m\n"},
    };
    for (const auto& row : rows)
        EXPECT_EQ(AppLogger::mirrorLine(row.time, row.level, row.category, row.message), row.line);

    // The time of day follows the process's current time zone.
    setenv("TZ", "UTC-2", 1);
    EXPECT_EQ(AppLogger::mirrorLine(at, Level::warning, "ASR", "x"), "[16:03:07.251] [WARN] [SonvexAudio.ASR] x\n");

    if (savedTz)
        setenv("TZ", saved.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

TEST_F(AppLoggerTest, MirrorNamesTheModuleNotTheSubsystem) {
    const AppLogger logger("com.example.other", "Custom");
    logger.warning("careful");
    ASSERT_EQ(output->records.size(), 1u);
    EXPECT_EQ(output->records[0].subsystem, "com.example.other");
    ASSERT_EQ(output->lines.size(), 1u);
    EXPECT_NE(output->lines[0].find("] [WARN] [SonvexAudio.Custom] careful\n"), std::string::npos);
    EXPECT_EQ(output->lines[0].find("com.example.other"), std::string::npos);
}

TEST_F(AppLoggerTest, DefaultSubsystemIsReadAtConstruction) {
    EXPECT_EQ(AppLogger::defaultSubsystem(), "com.sonvexinference");
    const AppLogger before("Before");
    AppLogger::setDefaultSubsystem("com.example.changed");
    const AppLogger after("After");
    const AppLogger copy = before;
    before.info("1");
    after.info("2");
    copy.info("3");
    ASSERT_EQ(output->records.size(), 3u);
    EXPECT_EQ(output->records[0].subsystem, "com.sonvexinference");
    EXPECT_EQ(output->records[1].subsystem, "com.example.changed");
    EXPECT_EQ(output->records[2].subsystem, "com.sonvexinference");
    EXPECT_EQ(output->records[2].category, "Before");
}

TEST_F(AppLoggerTest, DisabledSystemLogTypeIsNotEmittedButStillMirrored) {
    output->disabledType = Type::error;
    const AppLogger logger("ASR");
    logger.warning("w");
    logger.fault("f");
    ASSERT_EQ(output->records.size(), 1u);
    EXPECT_EQ(output->records[0].message, "f");
    EXPECT_EQ(output->lines.size(), 2u);
}

TEST_F(AppLoggerTest, FailedMirrorWriteIsDroppedWithoutTouchingStandardOutput) {
    output->failWrites = true;
    const AppLogger logger("ASR");
    ::testing::internal::CaptureStdout();
    logger.error("lost line");
    logger.fault("another");
    const auto printed = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(printed, "");
    EXPECT_EQ(output->lines.size(), 2u);
    EXPECT_EQ(output->records.size(), 2u);
}

// Redirects the process's standard error to a file for the life of the object.
class StandardErrorRedirect {
public:
    explicit StandardErrorRedirect(int replacement) {
        std::fflush(stderr);
        saved_ = ::dup(STDERR_FILENO);
        ::dup2(replacement, STDERR_FILENO);
    }
    ~StandardErrorRedirect() {
        ::dup2(saved_, STDERR_FILENO);
        ::close(saved_);
    }

private:
    int saved_;
};

TEST(AppLoggerPlatformOutput, WritesOneWholeLineToStandardError) {
    char path[] = "/tmp/sonvex-applogger-XXXXXX";
    const int fd = ::mkstemp(path);
    ASSERT_GE(fd, 0);
    {
        StandardErrorRedirect redirect(fd);
        ASSERT_TRUE(LogOutput::platformDefault()->writeStandardError("[x] [WARN] [SonvexAudio.T] hi\n"));
    }
    ::close(fd);
    std::ifstream in(path);
    std::stringstream content;
    content << in.rdbuf();
    ::unlink(path);
    EXPECT_EQ(content.str(), "[x] [WARN] [SonvexAudio.T] hi\n");
}

TEST(AppLoggerPlatformOutput, UnwritableStandardErrorLosesTheLineQuietly) {
    const int readOnly = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(readOnly, 0);
    ::testing::internal::CaptureStdout();
    bool written = true;
    {
        StandardErrorRedirect redirect(readOnly);
        written = LogOutput::platformDefault()->writeStandardError("line\n");
        AppLogger("ASR").warning("nowhere to go");
    }
    ::close(readOnly);
    EXPECT_FALSE(written);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}

}  // namespace
}  // namespace sonvex
