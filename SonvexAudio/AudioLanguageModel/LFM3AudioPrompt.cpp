/*
 * Holds the fixed token-id sets and chat prompt text used around LFM3-Audio recognition, cuts long
 * recordings into pieces at quiet points, and reports free disk space. The id sets and the live
 * prompt are function-local statics, built once on first call and then shared by reference. Disk
 * capacity goes through a mutex-guarded probe that tests can replace. Without a probe, it asks the
 * file system about the volume of the Caches folder, or of the temporary folder when that path is
 * empty.
 */
#include "SonvexAudio/AudioLanguageModel/LFM3AudioPrompt.hpp"

#include "Platform/System/Folders.hpp"

#include <mutex>
#include <stdexcept>
#include <system_error>

#include <sys/statvfs.h>

namespace sonvex {

const std::set<std::int64_t>& deferredFunctionQs() {
    static const std::set<std::int64_t> qs{13, 16};
    return qs;
}

const std::set<std::int32_t>& suppressedTokenIds() {
    static const std::set<std::int32_t> ids{125031, 125032};
    return ids;
}

const std::set<std::int32_t>& stopTokenIds() {
    static const std::set<std::int32_t> ids{124900, 125014};
    return ids;
}

LFM3AudioPrompt offlinePrompt(const std::optional<std::string>& language) {
    // Example: language "French" gives "Perform ASR in French.". The prefix ends inside the user
    // turn where the audio rows go; the suffix closes that turn and opens the assistant's.
    const std::string task = language ? "Perform ASR in " + *language + "." : std::string("Perform ASR.");
    return {"<|startoftext|><|im_start|>system\n" + task + "<|im_end|>\n<|im_start|>user\n",
            "<|im_end|>\n<|im_start|>assistant\n"};
}

const std::string& livePrompt() {
    static const std::string prompt =
        "<|startoftext|><|im_start|>system\nPerform live ASR.<|im_end|>\n<|im_start|>assistant\n";
    return prompt;
}

std::vector<std::span<const float>> splitAtQuietPoints(std::span<const float> samples, int sampleRate,
                                                       double targetSeconds, double maxSeconds, double searchSeconds) {
    const auto n = static_cast<std::int64_t>(samples.size());
    const double rate = sampleRate;
    const auto maxLength = static_cast<std::int64_t>(rate * maxSeconds);
    // Recordings of at most maxSeconds return before the arguments are checked, so a bad search
    // length only throws once audio actually needs cutting.
    if (n <= maxLength) return {samples};
    const auto target = static_cast<std::int64_t>(rate * targetSeconds);
    const auto window = static_cast<std::int64_t>(rate * 0.02);
    const auto radius = static_cast<std::int64_t>(rate * searchSeconds);
    if (n <= target) return {samples};
    // radius > window leaves more than one candidate window. radius <= target keeps the search
    // start at or after the piece start, so every cut lies past start and no piece is empty.
    if (window < 1 || radius <= window || radius > target) {
        throw std::invalid_argument("quiet-point search must be longer than 20 ms and no longer than the target");
    }

    const auto square = [&](std::int64_t i) {
        const float value = samples[static_cast<std::size_t>(i)];
        return static_cast<double>(value * value);
    };
    std::vector<std::span<const float>> pieces;
    std::int64_t start = 0;
    // At 16 kHz with a 30 s target and a 2 s search, target is 480000, window 320 and radius
    // 32000. Window starts run from start+448000 to start+479680, so each cut falls between
    // start+448160 and start+479840. Each window ends before start+target, which lies inside the
    // samples because the loop only continues while more than target samples remain.
    for (;;) {
        const std::int64_t first = start + target - radius;
        const std::int64_t last = start + target - window;
        double energy = 0;
        for (std::int64_t i = first; i < first + window; ++i) energy += square(i);
        double lowest = energy;
        std::int64_t quietest = first;
        for (std::int64_t p = first + 1; p <= last; ++p) {
            // The energy is a running sum: each step adds the sample entering the window and drops
            // the one leaving it, so the search costs one pass over the radius.
            energy += square(p + window - 1);
            energy -= square(p - 1);
            // Strict < keeps the earliest window when energies tie.
            if (energy < lowest) {
                lowest = energy;
                quietest = p;
            }
        }
        const std::int64_t cut = quietest + window / 2;
        pieces.push_back(samples.subspan(static_cast<std::size_t>(start), static_cast<std::size_t>(cut - start)));
        start = cut;
        // Stops once at most target samples remain; that tail is appended whole below.
        if (n - cut <= target) break;
    }
    pieces.push_back(samples.subspan(static_cast<std::size_t>(start)));
    return pieces;
}

namespace {

std::mutex probeMutex;
std::function<std::optional<std::int64_t>()>& probeOverride() {
    static std::function<std::optional<std::int64_t>()> probe;
    return probe;
}

std::optional<std::int64_t> volumeAvailableCapacity(std::filesystem::path folder) {
    // The Caches folder may not exist yet; its volume is that of the
    // nearest folder above it that does.
    std::error_code error;
    while (!std::filesystem::exists(folder, error) && folder.has_relative_path()) folder = folder.parent_path();
    struct statvfs volume {};
    // A failing statvfs yields no value rather than an error.
    if (::statvfs(folder.c_str(), &volume) != 0) return std::nullopt;
    // f_bavail counts blocks free to unprivileged users, and f_frsize is their size in bytes.
    return static_cast<std::int64_t>(volume.f_bavail) * static_cast<std::int64_t>(volume.f_frsize);
}

}  // namespace

std::optional<std::int64_t> availableDiskCapacity() {
    {
        std::lock_guard lock(probeMutex);
        // The probe runs with the lock held, so setting a new probe waits for a running call to
        // finish.
        if (probeOverride()) return probeOverride()();
    }
    std::filesystem::path folder = platform::cachesDirectory();
    if (folder.empty()) folder = platform::temporaryDirectory();
    return volumeAvailableCapacity(folder);
}

void setAvailableDiskCapacityProbe(std::function<std::optional<std::int64_t>()> probe) {
    std::lock_guard lock(probeMutex);
    probeOverride() = std::move(probe);
}

}  // namespace sonvex
