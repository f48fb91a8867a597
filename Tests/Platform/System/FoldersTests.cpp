/*
 * Checks the folder lookups. Application support and caches folders follow XDG_DATA_HOME and
 * XDG_CACHE_HOME when these hold an absolute path, and otherwise fall back under HOME. Home comes
 * from the password database when HOME is unset, and temporaryDirectory follows TMPDIR with /tmp
 * as fallback. environmentValue must tell an unset variable from an empty one. Every variable is
 * changed through ScopedEnvironment, so each test leaves the environment as it found it.
 */
#include "Platform/System/Environment.hpp"
#include "Platform/System/Folders.hpp"

#include "SystemTestSupport.hpp"

#include <gtest/gtest.h>

TEST(Folders, FollowTheXdgVariablesAndFallBackToHome) {
    ScopedEnvironment home("HOME", "/home/tester");
    struct Case {
        std::optional<std::string> value;
        const char* expectedData;
        const char* expectedCache;
    };
    // Unset, empty and relative values all fall back to the same paths under HOME, and only the
    // absolute value is used as given.
    const Case cases[] = {
        {"/data/xdg", "/data/xdg", "/data/xdg"},
        {std::nullopt, "/home/tester/.local/share", "/home/tester/.cache"},
        {"", "/home/tester/.local/share", "/home/tester/.cache"},
        {"relative/path", "/home/tester/.local/share", "/home/tester/.cache"},
    };
    for (const auto& c : cases) {
        // Both variables get the same value in each case. The guards end with each iteration, so
        // each case starts from the earlier environment.
        ScopedEnvironment data("XDG_DATA_HOME", c.value);
        ScopedEnvironment cache("XDG_CACHE_HOME", c.value);
        EXPECT_EQ(platform::applicationSupportDirectory(), c.expectedData) << c.value.value_or("(unset)");
        EXPECT_EQ(platform::cachesDirectory(), c.expectedCache) << c.value.value_or("(unset)");
    }
}

TEST(Folders, HomeComesFromThePasswordDatabaseWithoutHome) {
    ScopedEnvironment home("HOME", std::nullopt);
    ScopedEnvironment data("XDG_DATA_HOME", std::nullopt);
    // With HOME unset, the home folder must still be found and be absolute, and the data folder is
    // built beneath it.
    auto found = platform::homeDirectory();
    EXPECT_TRUE(found.is_absolute());
    EXPECT_EQ(platform::applicationSupportDirectory(), found / ".local" / "share");
}

TEST(Folders, TemporaryFolderFollowsTmpdir) {
    {
        ScopedEnvironment tmp("TMPDIR", "/var/tmp/mine");
        EXPECT_EQ(platform::temporaryDirectory(), "/var/tmp/mine");
    }
    // The inner scope has already restored TMPDIR, and here it is unset, which must yield /tmp.
    ScopedEnvironment tmp("TMPDIR", std::nullopt);
    EXPECT_EQ(platform::temporaryDirectory(), "/tmp");
}

TEST(Environment, DistinguishesUnsetFromEmpty) {
    {
        // A value containing '=' must come back whole.
        ScopedEnvironment set("KORVANE_TEST_VALUE", "a=b");
        EXPECT_EQ(platform::environmentValue("KORVANE_TEST_VALUE"), "a=b");
    }
    {
        ScopedEnvironment empty("KORVANE_TEST_VALUE", "");
        EXPECT_EQ(platform::environmentValue("KORVANE_TEST_VALUE"), "");
    }
    // Once both scopes end, the variable is unset again and must read as nullopt, unlike the empty
    // string above.
    EXPECT_EQ(platform::environmentValue("KORVANE_TEST_VALUE"), std::nullopt);
}
