#pragma once

namespace testsupport {

// True in a build under the thread sanitizer, which cannot follow threads
// started in a forked child: tests that fork a threaded child skip there.
#if defined(__SANITIZE_THREAD__)
inline constexpr bool threadsAreChecked = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
inline constexpr bool threadsAreChecked = true;
#else
inline constexpr bool threadsAreChecked = false;
#endif
#else
inline constexpr bool threadsAreChecked = false;
#endif

}  // namespace testsupport
