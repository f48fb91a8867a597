/*
 * Builds the Tamsel option classifier graph, with its departing variants, and writes every form to
 * disk. build turns the context's and each option's byte ids into presence vectors, sums their
 * products into one logit per slot, masks unused slots and takes a softmax; each variant then
 * changes one input, type or value. sharedByteValues gives the same logit on the host, and
 * writeAll builds everything in a staging folder before swapping it in.
 */
#include "Tools/TamselModels/TamselModelSet.hpp"

#include <algorithm>
#include <bitset>

#include "Platform/ML/Builder/GraphBuilder.hpp"
#include "SonvexAudio/Core/Catalogue/Repo.hpp"
#include "Tools/ToneSpeech/ModelSetWriter.hpp"

namespace korvane::tools {

namespace fs = std::filesystem;
using platform::ml::GraphBuilder;
using platform::ml::GraphTensor;
using platform::ml::MLMultiArrayDataType;

namespace {

constexpr std::int64_t byteIds = 257;  // 0 for an empty position, byte + 1 for a byte

// [..., 257] one-hot rows of byte ids -> [..., 256] presence of each byte
// value (id 0 dropped), reduced over `axis`.
GraphTensor bytePresence(GraphBuilder& graph, const GraphTensor& ids, std::int64_t axis) {
    // The max over the byte axis says which ids occur; only the context (axis 1) keeps that axis,
    // so its [1, 1, 257] broadcasts against the options' [1, 32, 257].
    const GraphTensor histogram = graph.reduceMax(graph.oneHot(ids, byteIds), {axis}, axis == 1);
    // Dropping column 0 removes empty positions, so padding never counts as shared; column k then
    // stands for byte value k.
    return graph.slice(histogram, {-1}, {1}, {byteIds});
}

}  // namespace

std::string TamselModelSet::bundleName() { return "tamsel_fp16_options32.mlmodelc"; }
std::string TamselModelSet::packageName() { return "tamsel_fp16_options32.mlpackage"; }

void TamselModelSet::build(GraphBuilder& graph, Variant variant) {
    const auto int32 = MLMultiArrayDataType::int32;
    const auto float32 = MLMultiArrayDataType::float32;
    graph.metadata().author = "Korvane";
    graph.metadata().shortDescription = "Tamsel option classifier (shared byte values)";
    const GraphTensor context =
        graph.addInput(variant == Variant::misnamedInput ? "context_bytes" : "context_ids", int32, {1, contextBytes});
    const GraphTensor options = graph.addInput("option_ids", int32, {1, optionSlots, optionBytes});
    // shortMask declares only 16 entries and pads them out to 32 so the select below lines up with
    // all 32 slots.
    GraphTensor mask = graph.addInput("option_mask", int32, {1, variant == Variant::shortMask ? 16 : optionSlots});
    if (variant == Variant::shortMask) mask = graph.pad(mask, {0, optionSlots - 16});

    // [1, 1, 256] beside [1, 32, 256]: the shared values of each slot.
    const GraphTensor contextPresence = bytePresence(graph, context, 1);
    const GraphTensor optionPresence = bytePresence(graph, options, 2);
    // Presence values are 0 or 1, so the summed products count distinct values in both: context
    // "abc" and option "cab!" give 3.
    GraphTensor shared = graph.reduceSum(graph.mul(optionPresence, contextPresence), {-1});
    if (variant == Variant::fourthInput) {
        const GraphTensor extra = graph.addInput("extra_ids", int32, {1, 1});
        // Multiplying by zero wires the extra input into the graph without changing any logit.
        shared = graph.add(shared, graph.mul(graph.cast(extra, float32), graph.scalar(0.0f)));
    }
    // A zero mask gives -1e9, whose softmax weight underflows to 0.
    GraphTensor logits = graph.select(mask, shared, graph.scalar(maskedLogit));
    // Taken before the variant switch, so nonfiniteLogits turns only the logits output NaN; the
    // probabilities stay finite.
    GraphTensor probabilities = graph.softmax(logits, -1);
    switch (variant) {
        case Variant::nonfiniteLogits: {
            const GraphTensor zero = graph.sub(logits, logits);
            logits = graph.div(zero, zero);
            break;
        }
        case Variant::probabilityAboveOne: {
            std::vector<float> values(optionSlots, 0.0f);
            values[0] = 1.0000001f;
            // The zero product keeps the softmax in the graph but discards its value, leaving
            // exactly the literal.
            probabilities =
                graph.add(graph.mul(probabilities, graph.scalar(0.0f)), graph.literal({1, optionSlots}, values));
            break;
        }
        case Variant::paddedMass: {
            std::vector<float> values(optionSlots, 0.0f);
            // The probabilities now sum to 1.001, with mass on slot 31 even when its mask is 0.
            values[optionSlots - 1] = 0.001f;
            probabilities = graph.add(probabilities, graph.literal({1, optionSlots}, values));
            break;
        }
        default:
            break;
    }
    const auto outputType = variant == Variant::float16Outputs ? MLMultiArrayDataType::float16 : float32;
    graph.addOutput("logits", logits, outputType);
    graph.addOutput("probabilities", probabilities, outputType);
}

// Mirrors the graph: only the first 224 and 96 bytes count, and byte 0 counts like any other since
// the model sees it as id 1; "hello" and "yellow" share e, l and o, giving 3.
float TamselModelSet::sharedByteValues(std::string_view context, std::string_view option) {
    std::bitset<256> inContext;
    for (const char byte : context.substr(0, static_cast<std::size_t>(contextBytes)))
        inContext.set(static_cast<unsigned char>(byte));
    std::bitset<256> inOption;
    for (const char byte : option.substr(0, static_cast<std::size_t>(optionBytes)))
        inOption.set(static_cast<unsigned char>(byte));
    return static_cast<float>((inContext & inOption).count());
}

const std::vector<std::pair<TamselModelSet::Variant, std::string>>& TamselModelSet::variantBundles() {
    static const std::vector<std::pair<Variant, std::string>> all = {
        {Variant::fourthInput, "FourthInput.mlmodelc"},
        {Variant::shortMask, "ShortMask.mlmodelc"},
        {Variant::float16Outputs, "Float16Outputs.mlmodelc"},
        {Variant::nonfiniteLogits, "NonfiniteLogits.mlmodelc"},
        {Variant::probabilityAboveOne, "ProbabilityAboveOne.mlmodelc"},
        {Variant::paddedMass, "PaddedMass.mlmodelc"},
        {Variant::misnamedInput, "MisnamedInput.mlmodelc"},
    };
    return all;
}

void TamselModelSet::writeAll(const fs::path& folder) {
    fs::path staging = folder;
    staging += ".building";
    fs::remove_all(staging);
    fs::create_directories(staging);
    {
        GraphBuilder graph;
        build(graph);
        tone::ModelSetWriter served(staging / "served", sonvex::Repo::tamsel);
        served.writeBundle(bundleName(), graph);
        served.commit();
        tone::ModelSetWriter package(staging / "package", sonvex::Repo::tamsel);
        package.writePackage(packageName(), graph);
        package.commit();
    }
    {
        GraphBuilder graph;
        build(graph, Variant::misnamedInput);
        tone::ModelSetWriter misnamed(staging / "misnamed", sonvex::Repo::tamsel);
        misnamed.writeBundle(bundleName(), graph);
        misnamed.commit();
    }
    fs::create_directories(staging / "variants");
    for (const auto& [variant, name] : variantBundles()) {
        GraphBuilder graph;
        build(graph, variant);
        // Variants are bare compiled bundles, written without a ModelSetWriter, so they have no
        // repository folder.
        graph.writeCompiled(staging / "variants" / name);
    }
    // The old folder goes only after every write succeeded; an earlier exception leaves it
    // untouched and the staging folder is cleared on the next run.
    fs::remove_all(folder);
    fs::rename(staging, folder);
}

}  // namespace korvane::tools
