/*
 * Renders seeded tone-speech test scripts of four shapes: free runs with pauses, phrases with some
 * said softly, crowds around window edges, and phrases that may open with a mark. Each generator
 * takes its random stream from scriptRandom and lays bursts out at sample positions that clearOf
 * moves away from the ambiguous offsets. speakInto, or a local lambda, adds each group of bursts
 * into one mix and records its truth, then finishScript adds optional noise and copies the mix
 * out. Every value comes from one stream in a fixed order, so adding, removing or reordering any
 * draw changes every later draw, and with it the script of every seed.
 */
#include "Tests/Support/ToneSpeech/ToneScripts.hpp"

#include <algorithm>
#include <cmath>
#include <sstream>
#include <stdexcept>

#include "Tools/ModelWeights/ModelWeights.hpp"

namespace korvane::test {

using namespace korvane::tone;

namespace {

// Adding halfFrame before dividing by frameSamples rounds a start sample to the nearest frame
// rather than down.
constexpr std::int64_t halfFrame = frameSamples / 2;
// How far a run of words keeps from an ambiguous offset.
constexpr std::int64_t ambiguousMargin = 40;

// Returns a value in [low, high] with both ends included, since span counts the values: drawInt(r,
// 2, 4) takes next() % 3 and adds 2. high must not be below low.
std::int64_t drawInt(tools::SeededRandom& random, std::int64_t low, std::int64_t high) {
    const auto span = static_cast<std::uint64_t>(high - low + 1);
    return low + static_cast<std::int64_t>(random.next() % span);
}

// One uniform draw compared with probability; each call consumes a draw, even when the probability
// is 0 or 1.
bool chance(tools::SeededRandom& random, double probability) { return random.uniform() < probability; }

// Picks an entry by index, so a slot listed twice is drawn twice as often; slots must not be
// empty.
int drawSlot(tools::SeededRandom& random, const std::vector<int>& slots) {
    return slots[static_cast<std::size_t>(drawInt(random, 0, static_cast<std::int64_t>(slots.size()) - 1))];
}

// The draws of the script of `seed` over `slots`, which may not be empty. The
// seed is mixed first: the generator steps its state by a fixed increment, so
// starting neighbouring seeds at neighbouring states would make seed k replay
// seed 0's draws shifted by k.
tools::SeededRandom scriptRandom(std::uint64_t seed, const std::vector<int>& slots) {
    // The check runs before any draw, so every generator below may call drawSlot on its slots.
    if (slots.empty()) throw std::invalid_argument("a tone script needs at least one slot");
    return tools::SeededRandom(tools::SeededRandom(seed).next());
}

// `position` moved on until it lies clear of every ambiguous offset.
std::int64_t clearOf(std::int64_t position, const std::vector<std::int64_t>& ambiguous) {
    // Repeats the pass until no offset moves position, because a move past one ambiguous offset
    // can land near another; position only ever moves forward.
    for (bool moved = true; moved;) {
        moved = false;
        for (const std::int64_t offset : ambiguous) {
            // within is how far position lies past the offset, folded into [0, frameSamples) even
            // when the difference is negative; apart is the distance to the nearer copy of the
            // offset on the frame grid.
            const std::int64_t within = ((position - offset) % frameSamples + frameSamples) % frameSamples;
            const std::int64_t apart = std::min(within, frameSamples - within);
            if (apart < ambiguousMargin) {
                // Moves forward to exactly ambiguousMargin past the nearest copy of the offset.
                // With a 1280-sample frame, offset 640 and position 620, within is 1260 and apart
                // is 20, so position gains 1280 - 1260 + 40 = 60 and lands on 680.
                position +=
                    within < ambiguousMargin ? ambiguousMargin - within : frameSamples - within + ambiguousMargin;
                moved = true;
            }
        }
    }
    return position;
}

// Speaks `slots` at `amplitude` into `mix` from sample `at`, as far as the mix
// reaches, and adds their tokens to the script's truth.
void speakInto(std::vector<double>& mix, ToneScript& script, const std::vector<int>& slots, double amplitude,
               std::int64_t at) {
    // With no leading or trailing silence the first burst starts exactly at `at`, so the truth
    // offsets below need only `at` added.
    ToneSpeechOptions spoken;
    spoken.leadingSilence = 0;
    spoken.trailingSilence = 0;
    spoken.amplitude = amplitude;
    const ToneUtterance part = ToneSynthesiser::speakSlots(slots, spoken);
    const auto total = static_cast<std::int64_t>(mix.size());
    // Samples past the end of the mix are dropped, but every token is still added to the truth
    // below.
    for (std::size_t n = 0; n < part.samples.size() && at + static_cast<std::int64_t>(n) < total; ++n)
        mix[static_cast<std::size_t>(at) + n] += part.samples[n];
    for (SpokenToken token : part.truth) {
        token.startSample += at;
        // Rounds the shifted start to the nearest frame: with a 1280-sample frame, a start of 700
        // gives (700 + 640) / 1280 = frame 1.
        token.frame = (token.startSample + halfFrame) / frameSamples;
        script.utterance.truth.push_back(token);
    }
}

// A noisy script gets noise 20 dB below the power of a burst of `amplitude`
// (amplitude^2 / 2) over its whole length; then the mix is its samples.
void finishScript(ToneScript& script, std::vector<double>& mix, double amplitude, tools::SeededRandom& random) {
    if (script.noisy) {
        // A power 20 dB down is a hundredth of A^2 / 2, so the noise RMS is A / sqrt(2) / 10. The
        // noise draws come after every layout draw, and only on noisy scripts.
        const double noiseRms = amplitude / std::sqrt(2.0) * 0.1;
        for (double& value : mix) value += noiseRms * random.normal();
    }
    script.utterance.samples.assign(mix.begin(), mix.end());
}

}  // namespace

// Builds the one-line summary from the stored fields; the token count and the seconds come from
// the rendered utterance.
std::string ToneScript::description() const {
    std::ostringstream text;
    text << "seed " << seed << ": " << utterance.truth.size() << " tokens, " << utterance.seconds() << " s, amplitude "
         << amplitude << (noisy ? ", 20 dB noise" : ", clean") << (roomTone ? ", room-tone ending" : ", clean ending");
    return text.str();
}

ToneScript randomToneScript(std::uint64_t seed, const std::vector<int>& slots, const ToneScriptOptions& options) {
    tools::SeededRandom random = scriptRandom(seed, slots);
    ToneScript script;
    script.seed = seed;
    // One amplitude for every burst of this script, unlike the phrase generators, which draw one
    // per phrase.
    script.amplitude = options.minAmplitude + (options.maxAmplitude - options.minAmplitude) * random.uniform();
    script.noisy = chance(random, options.noiseChance);
    script.roomTone = chance(random, options.roomToneChance);

    // Runs of tokens, each with the first sample it starts at.
    struct Run {
        std::int64_t start = 0;
        std::vector<int> slots;
    };
    std::vector<Run> runs;
    // The token target is drawn inclusively between minTokens and maxTokens; the loop may stop
    // earlier when maxSamples is reached.
    const std::int64_t tokenLimit =
        drawInt(random, static_cast<std::int64_t>(options.minTokens), static_cast<std::int64_t>(options.maxTokens));
    // Room for the ending: half a second of room tone or up to that much silence.
    const std::int64_t ending = 8000;
    // The lead-in is 0 to 16000 samples, moved clear of the ambiguous offsets; the first run
    // starts there.
    std::int64_t at = clearOf(drawInt(random, 0, 16000), options.ambiguousOffsets);
    std::int64_t tokens = 0;
    int previous = -1;
    std::size_t repeatRun = 0;
    // A run is opened empty here, and each run pushed later likewise starts empty and is filled by
    // the tokens that follow.
    runs.push_back({at, {}});
    while (tokens < tokenLimit) {
        // Stops when the next burst plus the 8000-sample ending would no longer fit in maxSamples.
        if (at + ToneSynthesiser::burstSamples + ending > options.maxSamples) break;
        // A repeat is offered only after a first token and, when maxRepeatRun is nonzero, only
        // while the current run of equal tokens is shorter than it.
        const bool mayRepeat = previous >= 0 && (options.maxRepeatRun == 0 || repeatRun < options.maxRepeatRun);
        const int slot = mayRepeat && chance(random, options.repeatChance) ? previous : drawSlot(random, slots);
        // repeatRun counts the equal tokens ending here, including one drawn by drawSlot that
        // happens to match the one before.
        repeatRun = slot == previous ? repeatRun + 1 : 1;
        // Applies only when the current run already holds a token: right after a pause the run is
        // new and empty, so the repeat stays in it.
        if (slot == previous && options.maxRepeatGapFrames > 1 && !runs.back().slots.empty()) {
            // A repeat further off: its own run, 1 to maxRepeatGapFrames
            // silent frames after the burst before it, at any offset.
            const std::int64_t gap = drawInt(random, frameSamples, options.maxRepeatGapFrames * frameSamples);
            // Here `at` is one frame past the previous burst, so at - frameSamples is that burst's
            // end, and the gap adds 1 to maxRepeatGapFrames frames of silence at any sample
            // offset.
            at = clearOf(at - frameSamples + gap, options.ambiguousOffsets);
            if (at + ToneSynthesiser::burstSamples + ending > options.maxSamples) break;
            runs.push_back({at, {}});
        }
        runs.back().slots.push_back(slot);
        previous = slot;
        ++tokens;
        at += ToneSynthesiser::burstSamples;
        // A pause keeps the usual silent frame, adds minPause to maxPause seconds, moves clear of
        // the ambiguous offsets and opens a new run for the tokens that follow.
        if (chance(random, options.pauseChance)) {
            const double seconds = options.minPause + (options.maxPause - options.minPause) * random.uniform();
            at = clearOf(at + frameSamples + static_cast<std::int64_t>(seconds * sampleRate), options.ambiguousOffsets);
            runs.push_back({at, {}});
        } else {
            // Without a pause the next burst follows one silent frame on, in the same run.
            at += frameSamples;
        }
    }
    // Drops the run opened by a final pause, or the first run when no token fit; runs may then be
    // empty.
    if (runs.back().slots.empty()) runs.pop_back();

    // The end of the last burst: a run of n bursts spans n * (burstSamples + frameSamples), less
    // its last silent frame, the same step the loop used. With no runs, speech ends at `at`.
    const std::int64_t speechEnd = runs.empty() ? at
                                                : runs.back().start +
                                                      static_cast<std::int64_t>(runs.back().slots.size()) *
                                                          (ToneSynthesiser::burstSamples + frameSamples) -
                                                      frameSamples;
    // Adds 0 to 8000 samples of ending, capped at maxSamples and raised to at least minSamples;
    // speech ending at 100000 with 3000 drawn gives 103000 when maxSamples allows.
    const std::int64_t total =
        std::max(options.minSamples, std::min(options.maxSamples, speechEnd + drawInt(random, 0, ending)));
    std::vector<double> mix(static_cast<std::size_t>(total), 0.0);
    for (const Run& run : runs) speakInto(mix, script, run.slots, script.amplitude, run.start);
    // Room tone covers only the stretch from the end of the last burst to the end of the mix, at
    // an amplitude scaled by 0.002.
    if (script.roomTone) {
        for (std::int64_t n = speechEnd; n < total; ++n)
            mix[static_cast<std::size_t>(n)] += 0.002 * (2.0 * random.uniform() - 1.0);
    }
    finishScript(script, mix, script.amplitude, random);
    return script;
}

ToneScript softPhraseToneScript(std::uint64_t seed, const std::vector<int>& slots,
                                const SoftPhraseScriptOptions& options) {
    tools::SeededRandom random = scriptRandom(seed, slots);
    ToneScript script;
    script.seed = seed;
    script.noisy = chance(random, options.noiseChance);
    // The length is drawn first, and every phrase must start no later than lastStart.
    const std::int64_t total = drawInt(random, options.minSamples, options.maxSamples);
    const double loudest = options.minLoudest + (options.maxLoudest - options.minLoudest) * random.uniform();
    std::vector<double> mix(static_cast<std::size_t>(total), 0.0);
    // quietest starts at the loudest peak and only falls; it sets both script.amplitude and the
    // noise level, and stays at the loudest peak if no phrase fits.
    double quietest = loudest;
    // Room after the last phrase for its silent frame and a little silence.
    const std::int64_t lastStart = total - ToneSynthesiser::burstSamples - 2 * frameSamples;

    std::int64_t at = clearOf(drawInt(random, 0, 16000), options.ambiguousOffsets);
    // A phrase may start exactly at lastStart; room then allows it one token.
    while (at <= lastStart) {
        const bool soft = chance(random, options.softChance);
        // Soft phrases sit minSoftDb to maxSoftDb below the loudest peak, and the others sit 0 to
        // 3 dB below it.
        const double below = soft ? options.minSoftDb + (options.maxSoftDb - options.minSoftDb) * random.uniform()
                                  : 3.0 * random.uniform();
        // Turns decibels below into a gain: 20 dB below gives loudest / 10.
        const double amplitude = loudest * std::pow(10.0, -below / 20.0);
        quietest = std::min(quietest, amplitude);
        std::vector<int> phrase;
        // room counts the token slots of burstSamples + frameSamples that still start by
        // lastStart; at == lastStart gives 1, so no token starts past lastStart.
        const std::int64_t room = (lastStart - at) / (ToneSynthesiser::burstSamples + frameSamples) + 1;
        const std::int64_t length = std::min(drawInt(random, 1, options.maxPhraseTokens), room);
        for (std::int64_t k = 0; k < length; ++k) {
            // The first token of each phrase is always drawn from slots; later tokens may repeat
            // the one before, so repeats never cross phrases here.
            phrase.push_back(!phrase.empty() && chance(random, options.repeatChance) ? phrase.back()
                                                                                     : drawSlot(random, slots));
        }
        speakInto(mix, script, phrase, amplitude, at);
        // `at` now lies one silent frame past the phrase's last burst.
        at += length * (ToneSynthesiser::burstSamples + frameSamples);
        // Either a long pause or 0 to 2 extra frames, so with the frame already passed the next
        // phrase follows 1 to 3 frames on; a sub-frame offset is then added and cleared.
        const std::int64_t pause =
            chance(random, options.pauseChance)
                ? static_cast<std::int64_t>(
                      (options.minPause + (options.maxPause - options.minPause) * random.uniform()) * sampleRate)
                : drawInt(random, 0, 2) * frameSamples;
        at = clearOf(at + pause + drawInt(random, 0, frameSamples - 1), options.ambiguousOffsets);
    }
    script.amplitude = quietest;
    finishScript(script, mix, quietest, random);
    return script;
}

ToneScript seamToneScript(std::uint64_t seed, const std::vector<int>& slots, const SeamScriptOptions& options) {
    tools::SeededRandom random = scriptRandom(seed, slots);
    ToneScript script;
    script.seed = seed;
    script.noisy = chance(random, options.noiseChance);
    // Adds a random offset of 0 to frameSamples - 1 before clearing, so each call moves the next
    // word to a fresh position within the frame; each call consumes a draw.
    const auto offsetClear = [&](std::int64_t position) {
        return clearOf(position + drawInt(random, 0, frameSamples - 1), options.ambiguousOffsets);
    };
    std::vector<double> mix(static_cast<std::size_t>(options.totalSamples), 0.0);
    // quietest tracks the softest burst said, and stays 1.0 if no burst fits.
    double quietest = 1.0;
    // Room after the last burst for its silent frame and a little silence.
    const std::int64_t lastStart = options.totalSamples - ToneSynthesiser::burstSamples - 2 * frameSamples;
    // Speaks one token at start, adds it to the mix and records its truth, the same steps
    // speakInto takes for a run.
    const auto say = [&](int slot, std::int64_t start, double amplitude) {
        ToneSpeechOptions spoken;
        spoken.leadingSilence = 0;
        spoken.trailingSilence = 0;
        spoken.amplitude = amplitude;
        const ToneUtterance part = ToneSynthesiser::speakSlots({slot}, spoken);
        for (std::size_t n = 0; n < part.samples.size() && start + static_cast<std::int64_t>(n) < options.totalSamples;
             ++n)
            mix[static_cast<std::size_t>(start) + n] += part.samples[n];
        SpokenToken token = part.truth.front();
        token.startSample = start;
        token.frame = (start + halfFrame) / frameSamples;
        script.utterance.truth.push_back(token);
        quietest = std::min(quietest, amplitude);
    };
    // Each call draws a fresh amplitude in [0.02, 0.5): one per lead word and one per crowd run.
    const auto amplitude = [&] { return 0.02 + 0.48 * random.uniform(); };

    // A sorted copy, so edges are visited in sample order and `at` only moves forward across them.
    std::vector<std::int64_t> edges = options.edges;
    std::sort(edges.begin(), edges.end());
    std::int64_t at = offsetClear(drawInt(random, 0, 16000));
    for (const std::int64_t edge : edges) {
        // A few words with pauses on the way to the edge.
        // Some edges stay quiet, some crowds start right at the edge, after
        // silence.
        if (chance(random, 0.25)) continue;
        // Half the crowds start 0 or 1 frame before the edge, so they begin at or just before it;
        // the rest reach back 2 to reachFrames frames.
        const std::int64_t reach =
            chance(random, 0.5) ? drawInt(random, 0, 1) : drawInt(random, 2, options.reachFrames);
        const std::int64_t crowdStart = edge - reach * frameSamples;
        while (at < crowdStart) {
            const std::int64_t pause = static_cast<std::int64_t>(options.maxPause * random.uniform() * sampleRate);
            // Lead words stop once the pause would reach the crowd start or `at` has passed
            // lastStart, so a long pause never delays the crowd.
            if (at + pause >= crowdStart || at > lastStart) break;
            say(drawSlot(random, slots), at, amplitude());
            at = offsetClear(at + ToneSynthesiser::burstSamples + frameSamples + pause);
        }
        // If `at` is already past the crowd start, from an overrunning burst or an earlier crowd,
        // it stays there; offsetClear draws either way.
        at = std::max(at, offsetClear(crowdStart));
        // The crowd ends 2 to reachFrames frames past the edge, so it straddles the edge.
        const std::int64_t crowdEnd = edge + drawInt(random, 2, options.reachFrames) * frameSamples;
        while (at < crowdEnd && at <= lastStart) {
            // 70% of runs say one slot length times; the rest draw a new slot for each token.
            const bool repeats = chance(random, 0.7);
            const std::int64_t length = drawInt(random, 1, 8);
            const double loudness = amplitude();
            int slot = drawSlot(random, slots);
            for (std::int64_t k = 0; k < length && at <= lastStart; ++k) {
                if (!repeats) slot = drawSlot(random, slots);
                say(slot, at, loudness);
                // Whole-frame gaps of 1 to 8 silent frames keep every token of a run at the
                // sub-frame offset of its first token.
                at += ToneSynthesiser::burstSamples + drawInt(random, 1, 8) * frameSamples;
            }
            // The next run gets its own sub-frame offset.
            at = offsetClear(at);
        }
    }
    // After the last edge, single words with pauses fill the rest of the mix up to lastStart.
    while (at <= lastStart) {
        const std::int64_t pause = static_cast<std::int64_t>(options.maxPause * random.uniform() * sampleRate);
        say(drawSlot(random, slots), at, amplitude());
        at = offsetClear(at + ToneSynthesiser::burstSamples + frameSamples + pause);
    }
    script.amplitude = quietest;
    finishScript(script, mix, quietest, random);
    return script;
}

ToneScript phraseToneScript(std::uint64_t seed, const std::vector<int>& slots, const std::vector<int>& markSlots,
                            const PhraseScriptOptions& options) {
    tools::SeededRandom random = scriptRandom(seed, slots);
    ToneScript script;
    script.seed = seed;
    script.noisy = chance(random, options.noiseChance);
    // total is drawn first, and phrases fill the mix up to lastStart.
    const std::int64_t total = drawInt(random, options.minSamples, options.maxSamples);
    std::vector<double> mix(static_cast<std::size_t>(total), 0.0);
    // quietest starts at maxAmplitude and falls as each phrase draws its own amplitude.
    double quietest = options.maxAmplitude;
    // Room after the last phrase for its silent frame and a little silence.
    const std::int64_t lastStart = total - ToneSynthesiser::burstSamples - 2 * frameSamples;
    // previous carries across phrases, so a repeat can open a phrase with the last token of the
    // phrase before the pause.
    int previous = -1;
    std::int64_t at = clearOf(drawInt(random, 0, 16000), options.ambiguousOffsets);
    while (at <= lastStart) {
        const double amplitude =
            options.minAmplitude + (options.maxAmplitude - options.minAmplitude) * random.uniform();
        quietest = std::min(quietest, amplitude);
        // Counts the token slots that still start by lastStart, as in the soft script, so no token
        // starts past it.
        const std::int64_t room = (lastStart - at) / (ToneSynthesiser::burstSamples + frameSamples) + 1;
        const std::int64_t length = std::min(drawInt(random, 1, options.maxPhraseTokens), room);
        std::vector<int> phrase;
        for (std::int64_t k = 0; k < length; ++k) {
            // A repeat wins over a mark; a mark is tried only for the first token, and only when
            // markSlots is not empty.
            if (previous >= 0 && chance(random, options.repeatChance)) {
                phrase.push_back(previous);
            } else if (k == 0 && !markSlots.empty() && chance(random, options.markStartChance)) {
                phrase.push_back(drawSlot(random, markSlots));
            } else {
                phrase.push_back(drawSlot(random, slots));
            }
            previous = phrase.back();
        }
        speakInto(mix, script, phrase, amplitude, at);
        const double pause = options.minPause + (options.maxPause - options.minPause) * random.uniform();
        // A pause always follows the phrase's trailing silent frame; the pause length in samples
        // sets the next phrase's offset within the frame, with no separate sub-frame draw.
        at = clearOf(at + length * (ToneSynthesiser::burstSamples + frameSamples) +
                         static_cast<std::int64_t>(pause * sampleRate),
                     options.ambiguousOffsets);
    }
    script.amplitude = quietest;
    finishScript(script, mix, quietest, random);
    return script;
}

}  // namespace korvane::test
