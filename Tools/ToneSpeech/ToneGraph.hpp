#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "Platform/ML/Builder/GraphBuilder.hpp"
#include "Tools/ToneSpeech/ToneAlphabet.hpp"

namespace korvane::tone {

// Layout of an encoder's hidden vectors.
enum class HiddenLayout {
    channelsFirst,  // [1, H, T]
    timeFirst,      // [1, T, H]
};

// What a compact transducer joint decides with: the family's tokens (each
// read from its slot's evidence), the blank id, and the duration bins given
// for a token (its burst) and for a blank (one frame).
struct JointHeadSettings {
    const ToneVocabulary* vocabulary = nullptr;
    std::int32_t blankId = 0;
    std::int32_t tokenDurationBin = 2;
    std::int32_t blankDurationBin = 1;
    // "top_k_ids" / "top_k_logits" of this many candidates; none when 0.
    std::int64_t topK = 0;
    // The prediction network's projection [1, 640, 1] (the counting
    // network's "decoder": the last token's run in its slot). When given,
    // the joint answers blank in a frame whose burst the decoder has already
    // been fed, as a trained joint would; the encoder step must then carry
    // the burst runs (ToneGraph::hidden with runs).
    std::optional<platform::ml::GraphTensor> decoderStep;
    // With decoderStep, for an encoder that carries a burst context
    // (ToneGraph::hidden with a BurstContext): a token is said only in its
    // burst's first frame and only when the decoder's last token (its slot
    // and run, from the projection) is the burst heard before it; a fresh
    // decoder (fed nothing or only the blank) stands for none. Anything
    // else reads as silence, so a lost carry, a reset decoder or a token fed
    // twice drops the next token.
    bool requireBurstBefore = false;
    // With requireBurstBefore, slots the prediction network passes through
    // (CountingPredictionNetwork's transparentSlots), left out of the
    // encoder's counted bursts: such a token is said in its burst's first
    // frame unless the decoder's mark says it was just fed. The same token
    // spoken twice with nothing between is therefore said once.
    std::vector<int> transparentSlots{};
    // Slots heard weakly: where one would win, the logits say blank, with
    // the token weakMargin below it and every other class silenced, so a
    // bias of more than weakMargin on the token's logit speaks it.
    std::vector<int> weakSlots{};
    float weakMargin = 2.0f;
    // Every class but the winner and the blank reads silencedValue, so a
    // boost below -silencedValue on a token the frame does not say changes
    // nothing.
    bool quietLosers = false;
    // Size V of the family's whole vocabulary for vocabularyLogits; none
    // when 0. Every token id and the blank id must lie below it.
    std::int64_t vocabularySize = 0;
    // Encoder steps judged side by side, as a batched joint does: the step
    // is [1, H, frames], every frame against the same decoder step, and each
    // output's second axis holds the frames ([1, frames, U + 1] logits). The
    // evidence of all frames comes from one matrix product.
    std::int64_t frames = 1;
};

// What a streaming encoder hears around each frame's burst, carried from
// call to call (see ToneGraph::burstContext).
struct BurstContext {
    platform::ml::GraphTensor runs;      // [1, 1, T]
    platform::ml::GraphTensor before;    // [1, 2, T]: slot + 1 and run of the burst before; 0, 0: none
    platform::ml::GraphTensor starts;    // [1, 1, T]: 1 in the first frame of a burst
    platform::ml::GraphTensor carryOut;  // [1, 3, 1]: the next call's carryIn
};

// Shapes of one frame; with JointHeadSettings::frames the second axis of
// each holds the frames.
struct JointHeadOutputs {
    platform::ml::GraphTensor tokenId;     // int32 [1, 1, 1]
    platform::ml::GraphTensor tokenProb;   // float32 [1, 1, 1]
    platform::ml::GraphTensor duration;    // int32 [1, 1, 1], a duration-bin index
    platform::ml::GraphTensor topKIds;     // int32 [1, 1, K] (when asked for)
    platform::ml::GraphTensor topKLogits;  // float32 [1, 1, K]
    platform::ml::GraphTensor logits;      // float32 [1, 1, U + 1], the family's tokens then blank
    // float32 [1, 1, V] (when vocabularySize is given): column v is the
    // logit of the token or blank whose id is v, silencedValue for an id
    // neither; its arg-max is tokenId.
    platform::ml::GraphTensor vocabularyLogits;
};

// Graph pieces of the tiny tone recognisers, on the model builder. A family
// generator (see Tools/ToneSpeech/README.md) builds its bundles from them:
//
//     GraphBuilder graph;
//     ToneGraph tone(graph);
//     auto audio = graph.addInput("audio_signal", float32, {1, windowSamples});
//     auto length = graph.addInput("audio_length", int32, {1});
//     auto evidence = tone.evidence(tone.pool(tone.logMel(audio, length, windowSamples)));  // [1, S + 1, 188]
//     graph.addOutput("encoder", tone.hidden(evidence, 1024, HiddenLayout::channelsFirst));
//
// Evidence has one row per slot and a last row for silence; in every frame
// the largest row is what the frame says. A slot's row is positive only
// where its tone sounds loud enough (above about -46 dBFS), stands well
// above the frame's other bands (so broadband sound says nothing) and
// covers more than half of the frame (so an off-grid burst fills exactly
// two frames, and one silent frame keeps equal tokens apart); among the
// slots that pass, the strongest band wins, and a frame whose strongest
// slot band fails says silence (so the spill of a burst's edges into the
// neighbouring slots' bands never speaks). Silence is 0, and every slot row
// stays rowMargin clear of it.
//
// Constants are named "tone_..." and made once per ToneGraph, shared by
// every function of the bundle.
class ToneGraph {
public:
    using GraphTensor = platform::ml::GraphTensor;

    explicit ToneGraph(platform::ml::GraphBuilder& graph) : graph_(graph) {}

    // Log-mel features [1, 80, 8 T] of audio [1, samples] (float32) whose
    // first `length` ([1] int32) samples are real: T = framesOf(samples),
    // frame m centred on sample 160 m + 80, 400-sample Hann windows, the
    // diarizer FBank's 512-point spectrum and mel bands, natural log of the
    // power with a floor of 1e-10. Frames centred at or past the length are
    // at the floor.
    GraphTensor logMel(const GraphTensor& audio, const GraphTensor& length, std::int64_t samples);
    // [1, 80, 8 T] log-mel -> [1, 80, T]: the log of the mean power of each
    // eight mel frames (one 80 ms encoder frame).
    GraphTensor pool(const GraphTensor& logMel);
    // [1, 80, T] pooled log-mel -> [1, S + 1, T] evidence (see above).
    GraphTensor evidence(const GraphTensor& pooled, std::int64_t frames);
    // The same for pooled frames of any count (an input of flexible shape).
    GraphTensor evidence(const GraphTensor& pooled);
    // logMel, pool and evidence in one.
    GraphTensor evidenceOfAudio(const GraphTensor& audio, const GraphTensor& length, std::int64_t samples);

    // Stacked filter-bank features, as the front ends of the non-streaming
    // recognisers give them: log-mel frames stacked `stack` at a time every
    // `hop` frames. Every piece takes inputs of any length.
    //
    // Log-mel [1, 80, n / 160 + 1] of audio [1, n] (float32, any n): the
    // tables of logMel(), frame m centred on sample 160 m + 80, no length
    // mask (zeros past the end).
    GraphTensor logMelOfAnyLength(const GraphTensor& audio);
    // [1, 80, M] log-mel -> [1, T, stack x 80], T = ceil(M / hop): frame t
    // holds mel frames hop t - (stack - 1) / 2 onwards, frame by frame, the
    // first and last mel frames repeated past the ends.
    GraphTensor stackFrames(const GraphTensor& logMel, std::int64_t stack, std::int64_t hop);
    // [1, T, stack x 80] stacked frames -> [1, 80, T]: the log of the mean
    // power of each frame's `stack` mel frames, as pool() does for eight.
    GraphTensor poolStacked(const GraphTensor& stacked, std::int64_t stack);
    // [1, 80, T] pooled log-mel with the frames at and past `length` ([1]
    // int32) set to the log floor, so padding reads as silence. T may be at
    // most `maxFrames`.
    GraphTensor maskFramesFrom(const GraphTensor& pooled, const GraphTensor& length, std::int64_t maxFrames);

    // The same evidence read from the raw log-mel [1, 128, M] (M =
    // melFrames) of the SDK's front end at its defaults (AudioMelSpectrogram:
    // 128 Slaney bands, pre-emphasis 0.97, additive floor 2^-24), as the
    // models of the sets that take that mel as input compute it:
    // [1, S + 1, ceil(M / pooling)]. Evidence frame j hears mel frames
    // pooling j ... pooling (j + 1), the two ends at half weight (mel frame
    // f is centred on sample 160 f), so with pooling 8 it hears the samples
    // of encoder frame j, as the synthesiser's truth counts them; frames
    // past the input have no sound. A slot's band is slaneyBandOfSlot(); its
    // floor and the half-coverage drop are derived for this bank and each
    // pooling, and a frame says the passing slot furthest above its floor,
    // so the spill of a tone into its neighbours' bands says nothing.
    // Throws ToneSpeechError for fewer than one mel frame or a pooling
    // below 1.
    GraphTensor evidenceOfSlaneyMel(const GraphTensor& logMel, std::int64_t melFrames, std::int64_t pooling);
    // The same evidence from that log-mel normalised per band ([1, 128, M]
    // f32: each band's first `length` ([1] int32) frames z-scored with the
    // sample deviation plus `epsilon`, the rest 0), for sets whose front end
    // normalises. Normalisation hides each band's level, so the raw log-mel
    // is rebuilt first: the deviation s of a band's normalised values is
    // sigma / (epsilon + sigma), so the band was divided by epsilon / (1 - s),
    // and its quietest valid frame stands for digital silence (the front
    // end's floor). Exact for clean speech in silence; an epsilon as small
    // as 1e-5 leaves s within a few millionths of 1, which is still undone
    // when the front end normalises in double precision (the reader takes
    // 1 - s^2 from the sum of d^2 - 1). Frames at and past `length` are
    // silent. Throws ToneSpeechError as evidenceOfSlaneyMel.
    GraphTensor evidenceOfNormalisedSlaneyMel(const GraphTensor& normalised, const GraphTensor& length,
                                              std::int64_t melFrames, std::int64_t pooling, float epsilon);

    // Evidence that is silence in every frame unless `length` ([1] int32)
    // equals `fullLength`: a model that only hears when told the full length.
    GraphTensor lengthGated(const GraphTensor& evidence, const GraphTensor& length, std::int32_t fullLength);
    // Evidence that is silence in the first and last `edgeFrames` frames of
    // the valid audio (framesOf(length) frames, length in samples [1] int32)
    // and in every frame past it: a model deaf at a window's edges.
    GraphTensor edgeDeaf(const GraphTensor& evidence, const GraphTensor& length, std::int64_t frames,
                         std::int64_t edgeFrames);
    // Evidence that is silence everywhere (the same shape).
    GraphTensor silent(const GraphTensor& evidence);

    // [1, S + 1, T] evidence -> hidden vectors of `width` values (an
    // orthonormal embedding, so every value of a frame matters).
    GraphTensor hidden(const GraphTensor& evidence, std::int64_t width, HiddenLayout layout);
    // [1, S + 1, T] evidence -> [1, 1, T]: in a frame that says a slot, the
    // burst's place in its run, how many bursts of that slot the window has
    // heard in a row up to this one with no other slot's burst between
    // (1 for a burst after another slot's or after none); 0 in a silent
    // frame. What lets a joint tell a repeated token from a burst it has
    // already emitted.
    GraphTensor burstRuns(const GraphTensor& evidence, std::int64_t frames);
    // [1, S + 1, T] evidence -> [1, S, T]: 1 where a slot's burst begins
    // (the frame says the slot and the frame before does not), else 0. The
    // frame before frame 0 is `previous` ([1, S + 1, 1], the last evidence
    // frame of the call before, e.g. from a cache), else silence.
    GraphTensor burstStarts(const GraphTensor& evidence, std::int64_t frames,
                            const std::optional<GraphTensor>& previous = std::nullopt);
    // The slot (int32 [1]) of the k-th burst start (k int32 [1], counted
    // from 1) among the valid frames (`valid` [1, 1, T], 1 for a valid
    // frame, 0 for one to skip) of burstStarts' [1, S, T];
    // ToneAlphabet::silence when there are fewer than k starts or k < 1.
    GraphTensor burstOrdinal(const GraphTensor& starts, const GraphTensor& valid, const GraphTensor& k,
                             std::int64_t frames);
    // hidden() plus the burst runs ([1, 1, T]) along one more direction,
    // orthogonal to the evidence's, so evidenceOfHidden() reads the same
    // evidence back. The width must exceed the evidence rows by one.
    GraphTensor hidden(const GraphTensor& evidence, const GraphTensor& runs, std::int64_t width, HiddenLayout layout);
    // The burst context of a stream cut into calls. For each frame: its
    // burst's run (as burstRuns, continuing the carried run), the last
    // counted burst to begin before the frame (before: in a burst's first
    // frame the burst heard before it) and whether the frame begins a burst
    // (starts, as burstStarts with the carried frame before). `carryIn`
    // ([1, 3, 1], kept by the caller, e.g. in an encoder cache, from the
    // last call's carryOut) holds the last burst's slot + 1 and run and the
    // slot + 1 heard in the last frame; absent or zero: a fresh stream (or a
    // window alone). Bursts of `uncountedSlots` (an end-of-utterance token)
    // begin and end as any other, but never become "before" nor break a
    // run; their own run is 0. Throws
    // ToneSpeechError for fewer than one frame or a slot outside the table.
    BurstContext burstContext(const GraphTensor& evidence, std::int64_t frames,
                              const std::optional<GraphTensor>& carryIn, const std::vector<int>& uncountedSlots = {});
    // hidden() plus the burst context along four more directions (runs,
    // before, starts), orthogonal to the evidence's and to each other. The
    // width must exceed the evidence rows by four.
    GraphTensor hidden(const GraphTensor& evidence, const BurstContext& context, std::int64_t width,
                       HiddenLayout layout);
    // The burst run [1, 1, 1] of one encoder step [1, H, 1].
    GraphTensor runOfHidden(const GraphTensor& encoderStep, std::int64_t width);
    // The inverse: [1, H, T] or [1, T, H] -> [1, S + 1, T]. Also takes one
    // encoder step [1, H, 1].
    GraphTensor evidenceOfHidden(const GraphTensor& hidden, std::int64_t width, HiddenLayout layout);

    // The compact joint on one encoder step [1, H, 1] (or settings.frames
    // steps side by side): logits over the
    // family's tokens and blank, the arg-max mapped to the token id (gather),
    // its softmax probability, the duration bin of a token or a blank, the
    // top-K of the same logits, and the same logits spread over the whole
    // vocabulary when its size is given. Throws ToneSpeechError without a
    // vocabulary, for a top-K beyond the classes, for a vocabulary size
    // below 0 or not above every id, or for fewer than one frame.
    JointHeadOutputs jointHead(const GraphTensor& encoderStep, std::int64_t width, const JointHeadSettings& settings);

    // CTC logits [1, T, V + 1] from evidence: column v is the evidence of the
    // slot that speaks token id v (a low constant for ids no slot speaks),
    // column V (the blank, last) the silence row. V = vocabularySize; the
    // vocabulary's ids must lie below it.
    GraphTensor ctcLogits(const GraphTensor& evidence, const ToneVocabulary& vocabulary, std::int64_t vocabularySize);
    // Log-softmax of ctcLogits over the last axis.
    GraphTensor ctcLogProbs(const GraphTensor& evidence, const ToneVocabulary& vocabulary, std::int64_t vocabularySize);

    // Tuning of the evidence (derived from the alphabet table, exposed for tests).
    // Amplitude of a steady tone at which a slot's evidence switches on.
    static constexpr double floorAmplitude = 0.005;
    // Natural-log margin by which a slot's band must exceed the mean band.
    static constexpr double contrast = 4.0;
    // Row value of a slot in a silenced frame and of an unspoken CTC column.
    static constexpr float silencedValue = -30.0f;
    // How far every slot row of evidence() stays from silence's 0 (above it
    // when the slot passes, below it when it fails), so that heads reading
    // the evidence back through float products decide as the evidence does.
    static constexpr float rowMargin = 0.01f;
    // Log of the pooled band power of a steady tone of floorAmplitude at each slot.
    static const std::vector<float>& slotFloors();
    // Log ratio of a fully covered frame's power to that of a frame a burst
    // covers by half: how far below its neighbours a frame may stay.
    static double halfCoverageDrop();
    // The front end's band count the Slaney reader takes, and its additive
    // log guard (2^-24): the level of digital silence in every band.
    static constexpr std::int64_t slaneyBands = 128;
    static constexpr float slaneyLogGuard = 5.9604645e-08f;
    // Each slot's band of the Slaney bank: the one peaking nearest it. For
    // sets that read the (per-band normalised) mel their own way.
    static const std::vector<int>& slaneyBandOfSlot();
    // The Slaney reader's tuning: each slot's floor (pooled log power of a
    // steady tone of floorAmplitude in its band), each slot's half-coverage
    // drop for a pooling, and each band's log power for white noise after
    // the pre-emphasis (what broadband sound looks like to the bank).
    static const std::vector<float>& slaneySlotFloors();
    static const std::vector<float>& slaneyHalfCoverageDrops(std::int64_t pooling);
    static const std::vector<float>& slaneyWhiteLevels();
    // Pooled log power of `slot`'s Slaney band in each evidence frame of
    // `samples` (the front end's mel, pooled in double precision as the
    // reader pools it).
    static std::vector<double> referenceSlaneyPower(const std::vector<float>& samples, int slot, std::int64_t pooling);
    // Pooled log power of `slot`'s band in each encoder frame of `samples`,
    // computed directly in double precision (the reference the graph
    // follows).
    static std::vector<double> referenceSlotPower(const std::vector<float>& samples, int slot);

private:
    GraphTensor constant(const std::string& name, std::vector<std::int64_t> shape, const std::vector<float>& values);
    GraphTensor embedding(std::int64_t width);
    GraphTensor runDirection(std::int64_t width);
    // [3, H]: the directions of before (slot + 1, run) and of the starts.
    GraphTensor contextDirections(std::int64_t width);
    // [1, S, 1]: slot + 1 in each slot's row.
    GraphTensor slotNumbers();
    // [1, S, T]: 1 where a frame says a slot (its largest row, and passing).
    GraphTensor heardSlots(const GraphTensor& evidence);
    // [T, T]: 1 where the row's frame is at or before the column's.
    GraphTensor framesUpTo(std::int64_t frames);

    platform::ml::GraphBuilder& graph_;
    std::map<std::string, GraphTensor> constants_;
};

}  // namespace korvane::tone
