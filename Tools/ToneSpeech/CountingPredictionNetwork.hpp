#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Tools/ToneSpeech/ToneAlphabet.hpp"

namespace platform::ml {
class GraphBuilder;
class GraphTensor;
}  // namespace platform::ml

namespace korvane::tone {

// The feature names of a counting network. Families name the same inputs
// and outputs their own way ("token" and "decoder_out" for some); a family
// whose network takes no length input leaves targetLength empty.
struct CountingNetworkNames {
    std::string targets = "targets";
    std::optional<std::string> targetLength = "target_length";
    std::string hIn = "h_in";
    std::string cIn = "c_in";
    std::string hOut = "h_out";
    std::string cOut = "c_out";
    std::string decoder = "decoder";
};

// A transducer prediction network that counts what it is fed, so a test can
// see from the decoder state how often each token went through it:
//
//     "targets" int32 [1, 1], "target_length" int32 [1],
//     "h_in", "c_in" float32 [layers, 1, 640]
//  -> "c_out" = "c_in" plus one in the token's slot of layer 0,
//     "h_out" = "h_in", except layer 0: the token's run, how many times in
//     a row its slot has now been fed (layer 0 of "h_in" in that slot plus
//     one), in its slot and 0 elsewhere,
//     "decoder" float32 [1, 640, 1]: layer 0 of "h_out" (the token's run in
//     its slot), and in slot 639 the number of tokens fed so far (the sum of
//     layer 0 of "c_out").
//
// A table maps every id up to the blank to a slot; an id past the table is
// the runtime's bounds error. The tone joints read the run of the last
// token from the projection, so they do not say again a burst the decoder
// has already been fed (see ToneGraph::jointHead).
//
// Tokens of `transparentSlots` (language tags, say) pass through: they are
// counted in "c_out", but layer 0 of "h_out" keeps the run of the token
// before them, and only marks the transparent slot at transparentMark +
// slot (a normal token clears the mark). A joint then hears the stream as
// if the transparent token had not been fed, except that it does not say
// that token again at once (JointHeadSettings::transparentSlots).
struct CountingPredictionNetwork {
    static constexpr std::int64_t width = 640;
    // Where the projection carries the running count.
    static constexpr std::int64_t countSlot = width - 1;
    // Where layer 0 of "h_out" and the projection mark the transparent token
    // fed last: transparentMark + its slot.
    static constexpr std::int64_t transparentMark = 64;
    // The blank's slot (the silence row's) and the slot of every id no tone
    // speaks.
    static constexpr std::int32_t blankSlot = ToneAlphabet::silence;
    static constexpr std::int32_t otherSlot = ToneAlphabet::silence + 1;

    // Slots of ids 0 ... blankId: each tone token at its tone slot, the blank
    // at blankSlot, every other id at otherSlot.
    static std::vector<std::int32_t> slotTable(const ToneVocabulary& vocabulary, std::int32_t blankId);

    // Adds the inputs, the computation and the outputs above, under
    // `names`, to the graph's current function. Throws ToneSpeechError for
    // fewer than one layer, an empty table, a slot outside
    // 0 ... countSlot - 1 (or a transparent slot outside the tone slots), or
    // an empty or repeated name. Returns the projection (the "decoder"
    // output) for a fused model's joint.
    static platform::ml::GraphTensor build(platform::ml::GraphBuilder& graph, std::int64_t layers,
                                           const std::vector<std::int32_t>& slotOfId,
                                           const CountingNetworkNames& names = {},
                                           const std::vector<int>& transparentSlots = {});
};

}  // namespace korvane::tone
