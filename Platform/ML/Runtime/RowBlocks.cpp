// Row runs: nodes that pass rows from one to the next (framing, products by
// constant matrices, element-wise ops, reductions over other axes),
// computed a block of rows at a time so that their intermediates hold one
// block. A log-mel front end is such a run (frames, spectrum, power): at
// 15 s of audio its frames and spectrum are 5.5 MB whole and under 1 MB a
// block at a time; so is a comparison of every frame with every other one
// per channel that is summed over one of them.
#include <cblas.h>

#include <algorithm>
#include <optional>

#include "Platform/ML/Float16.hpp"
#include "Platform/ML/Runtime/Op.hpp"
#include "Platform/ML/Runtime/Program.hpp"

namespace platform::ml::runtime {

namespace {

bool isFrame(const Node& node) { return node.op == &ops::frameOp && node.outputs.size() == 1; }
bool isProduct(const Node& node) { return node.op == &ops::matmulOp; }
bool isPad(const Node& node) { return node.op == &ops::padOp && node.outputs.size() == 1 && node.inputs.size() == 1; }

// The rows of a value: its first axis whose size is not 1.
std::optional<int> rowAxis(const Shape& shape) {
    for (int axis = 0; axis < shape.rank; ++axis) {
        if (shape[axis] != 1) return axis;
    }
    return std::nullopt;
}

// How a block reads one operand of a node of a row run.
struct OperandRows {
    bool fits = false;
    std::optional<int> axis;  // the axis cut into blocks; none: read whole
};

// An operand of an element-wise node lines up with the result from the
// right: it is cut along the result's row axis when it has those rows
// there, and read whole when it has a single row there (or no such axis).
OperandRows elementwiseOperandRows(const Shape& operand, const Shape& result, int resultAxis, std::int64_t rows) {
    const int axis = resultAxis - (result.rank - operand.rank);
    if (axis < 0) return {true, std::nullopt};
    for (int before = 0; before < axis; ++before) {
        if (operand[before] != 1) return {};
    }
    if (operand[axis] == 1) return {true, std::nullopt};
    if (operand[axis] == rows) return {true, axis};
    return {};
}

// How a block reads operand `index` of a node of a row run whose rows are
// `rows`, from the shapes the whole run has; the frame head's source is
// read separately.
OperandRows operandRows(const Node& node, std::size_t index, const Shape& operand, const Shape& result,
                        std::int64_t rows) {
    const std::optional<int> resultAxis = rowAxis(result);
    if (!resultAxis || result[*resultAxis] != rows) return {};
    // A product's matrix is read whole, its left operand by rows.
    if (isProduct(node) && index == 1) return {true, std::nullopt};
    if (node.op->elementwise) return elementwiseOperandRows(operand, result, *resultAxis, rows);
    const std::optional<int> axis = rowAxis(operand);
    if (!axis || operand[*axis] != rows) return {};
    if (isProduct(node)) {
        // Rows of a product are its left operand's second last axis.
        if (*axis != operand.rank - 2 || *resultAxis != result.rank - 2) return {};
    } else {
        const std::vector<std::int64_t> reduced = reducedAxes(node);
        if (reduced.empty()) return {};
        for (const std::int64_t entry : reduced) {
            if (normalizedAxis(node, entry, operand.rank) == *axis) return {};
        }
    }
    return {true, axis};
}

// Puts the values a row run moved for a block back where the whole run has
// them, however the run ends.
class RestoredViews {
public:
    explicit RestoredViews(ExecutionContext& context) : context_(context) {}
    ~RestoredViews() {
        for (const auto& [value, shape, data] : saved_) {
            context_.shapes[value] = shape;
            context_.data[value] = data;
        }
    }
    RestoredViews(const RestoredViews&) = delete;
    RestoredViews& operator=(const RestoredViews&) = delete;

    void keep(std::size_t value) {
        for (const Saved& saved : saved_) {
            if (saved.value == value) return;
        }
        saved_.push_back({value, context_.shapes[value], context_.data[value]});
    }
    const Shape& wholeShape(std::size_t value) const {
        for (const Saved& saved : saved_) {
            if (saved.value == value) return saved.shape;
        }
        return context_.shapes[value];
    }
    std::byte* wholeData(std::size_t value) const {
        for (const Saved& saved : saved_) {
            if (saved.value == value) return static_cast<std::byte*>(saved.data);
        }
        return static_cast<std::byte*>(context_.data[value]);
    }

private:
    struct Saved {
        std::size_t value;
        Shape shape;
        void* data;
    };
    ExecutionContext& context_;
    std::vector<Saved> saved_;
};

}  // namespace

void Program::findRowRuns() {
    rowRunOfNode_.assign(nodes_.size(), -1);
    // How often each value is read by nodes and the node that reads it (the
    // last one, which for a value read once is it); an output is read after
    // the run as well.
    std::vector<int> readers(values_.size(), 0);
    std::vector<int> readerNode(values_.size(), -1);
    std::vector<int> writer(values_.size(), -1);
    for (std::size_t at = 0; at < nodes_.size(); ++at) {
        for (const int value : nodes_[at].outputs) writer[static_cast<std::size_t>(value)] = static_cast<int>(at);
        for (const int value : nodes_[at].inputs) {
            ++readers[static_cast<std::size_t>(value)];
            readerNode[static_cast<std::size_t>(value)] = static_cast<int>(at);
        }
    }
    for (const OutputBinding& output : outputs_) {
        if (output.value >= 0) readers[static_cast<std::size_t>(output.value)] += 2;
    }
    const auto isConstant = [this](int value) {
        return values_[static_cast<std::size_t>(value)].source == ValueInfo::Source::constant;
    };
    const auto takesRows = [&](const Node& node) {
        if (!node.rowWise || node.outputs.size() != 1 || node.inputs.empty()) return false;
        if (isProduct(node)) {
            return node.inputs.size() == 2 && isConstant(node.inputs[1]) &&
                   values_[static_cast<std::size_t>(node.inputs[1])].constant.shape.rank == 2;
        }
        return true;
    };

    for (std::size_t at = 0; at < nodes_.size(); ++at) {
        if (rowRunOfNode_[at] >= 0) continue;
        const Node& head = nodes_[at];
        if (!isFrame(head) && !takesRows(head)) continue;
        std::vector<int> rowRun{static_cast<int>(at)};
        for (;;) {
            const auto value = static_cast<std::size_t>(nodes_[static_cast<std::size_t>(rowRun.back())].outputs[0]);
            if (readers[value] != 1) break;
            const Node& next = nodes_[static_cast<std::size_t>(readerNode[value])];
            // The value goes on as the next node's rows: the left operand
            // of a product or of a reduction, any operand of an
            // element-wise op.
            if (rowRunOfNode_[static_cast<std::size_t>(readerNode[value])] >= 0 || !takesRows(next) ||
                (!next.op->elementwise && next.inputs[0] != static_cast<int>(value)))
                break;
            rowRun.push_back(readerNode[value]);
        }
        if (rowRun.size() < 2) continue;
        for (const int node : rowRun) rowRunOfNode_[static_cast<std::size_t>(node)] = static_cast<int>(rowRuns_.size());
        // Frames of padded samples (a front end's centred frames) read the
        // padding and the samples where they are, rather than a padded copy
        // of the whole signal.
        int pad = -1;
        if (isFrame(head)) {
            const auto source = static_cast<std::size_t>(head.inputs[0]);
            const int producer = writer[source];
            if (producer >= 0 && readers[source] == 1) {
                const Node& node = nodes_[static_cast<std::size_t>(producer)];
                if (isPad(node) && !node.roundsToHalf && padsLastAxisOnly(node)) pad = producer;
            }
        }
        rowRunPad_.push_back(pad);
        rowRuns_.push_back(std::move(rowRun));
    }
}

void Program::planRowBlocks(ExecutionContext& context) const {
    context.rowBlocks.assign(rowRuns_.size(), {});
    const std::vector<Shape>& shapes = context.shapes;
    // With several BLAS threads a product is split by its size, so a block
    // of rows would not give the bits the whole product gives.
    const bool productsSplit = openblas_get_num_threads() > 1;
    for (std::size_t runIndex = 0; runIndex < rowRuns_.size(); ++runIndex) {
        const std::vector<int>& rowRun = rowRuns_[runIndex];
        const Node& head = nodes_[static_cast<std::size_t>(rowRun.front())];
        const std::optional<int> headAxis = rowAxis(shapes[static_cast<std::size_t>(head.outputs[0])]);
        if (!headAxis) continue;
        const std::int64_t rows = shapes[static_cast<std::size_t>(head.outputs[0])][*headAxis];
        if (rows < 2) continue;
        // The nodes from the first that keep the rows at these shapes.
        std::size_t length = 0;
        bool products = false;
        for (; length < rowRun.size(); ++length) {
            const Node& node = nodes_[static_cast<std::size_t>(rowRun[length])];
            if (isProduct(node) && productsSplit) break;
            bool fits = true;
            const Shape& result = shapes[static_cast<std::size_t>(node.outputs[0])];
            if (length == 0 && isFrame(node)) {
                // Frames of the last axis of a single row of samples: frame
                // r reads the source from r hops on.
                const Shape& source = shapes[static_cast<std::size_t>(node.inputs[0])];
                fits = normalizedAxis(node, frameGeometry(node).axis, source.rank) == source.rank - 1 &&
                       *headAxis == result.rank - 2;
                for (int axis = 0; fits && axis < source.rank - 1; ++axis) fits = source[axis] == 1;
            } else {
                for (std::size_t index = 0; fits && index < node.inputs.size(); ++index)
                    fits = operandRows(node, index, shapes[static_cast<std::size_t>(node.inputs[index])], result, rows)
                               .fits;
            }
            if (!fits) break;
            products = products || isProduct(node);
        }
        if (length < 2) continue;
        std::int64_t widest = 0;
        for (std::size_t step = 0; step + 1 < length; ++step) {
            const auto value = static_cast<std::size_t>(nodes_[static_cast<std::size_t>(rowRun[step])].outputs[0]);
            widest = std::max(widest, shapes[value].count() / rows);
        }
        if (widest <= 0) continue;
        const std::int64_t alignment = products ? rowBlockAlignment : 1;
        const std::int64_t blockRows = std::max(alignment, rowBlockBytes / (widest * 4) / alignment * alignment);
        if (rows < 2 * blockRows) continue;
        context.rowBlocks[runIndex] = {rows, blockRows, length, -1};
        if (const int pad = rowRunPad_[runIndex]; pad >= 0 && isFrame(head)) {
            // The padded result must be the source with its last axis
            // lengthened and nothing else.
            const Node& node = nodes_[static_cast<std::size_t>(pad)];
            const Shape& source = shapes[static_cast<std::size_t>(node.inputs[0])];
            const Shape& padded = shapes[static_cast<std::size_t>(node.outputs[0])];
            bool fits = source.rank == padded.rank && source.rank >= 1;
            for (int axis = 0; fits && axis + 1 < source.rank; ++axis) fits = source[axis] == padded[axis];
            if (fits) context.rowBlocks[runIndex].padNode = pad;
        }
    }
}

void Program::runRowBlocks(const std::vector<int>& rowRun, ExecutionContext::RowBlocking blocking,
                           ExecutionContext& context, StateArrays states) const {
    const std::int64_t rows = blocking.rows;
    const std::int64_t blockRows = blocking.blockRows;
    const std::size_t length = blocking.nodes;
    const std::span<const int> blocked(rowRun.data(), length);
    const Node& head = nodes_[static_cast<std::size_t>(blocked.front())];
    const bool frames = isFrame(head);
    const FrameGeometry geometry = frames ? frameGeometry(head) : FrameGeometry{};
    const auto intermediate = [&](int value) {
        for (std::size_t step = 0; step + 1 < blocked.size(); ++step) {
            if (nodes_[static_cast<std::size_t>(blocked[step])].outputs[0] == value) return true;
        }
        return false;
    };

    // Every value a block moves, with where the whole run has it.
    RestoredViews whole(context);
    for (const int step : blocked) {
        const Node& node = nodes_[static_cast<std::size_t>(step)];
        for (const int input : node.inputs) whole.keep(static_cast<std::size_t>(input));
        whole.keep(static_cast<std::size_t>(node.outputs[0]));
    }
    // A view of rows [first, first + count) of a value of the whole run,
    // cut along `axis`; intermediates keep their block's storage.
    const auto viewRows = [&](std::size_t value, int axis, std::int64_t first, std::int64_t count) {
        const Shape& shape = whole.wholeShape(value);
        Shape& view = context.shapes[value];
        view = shape;
        view.dims[static_cast<std::size_t>(axis)] = count;
        if (!intermediate(static_cast<int>(value)))
            context.data[value] = whole.wholeData(value) + first * (shape.count() / rows) * 4;
    };

    const std::int64_t blocks = rows / blockRows;
    for (std::int64_t block = 0; block < blocks; ++block) {
        const std::int64_t first = block * blockRows;
        const std::int64_t count = block + 1 == blocks ? rows - first : blockRows;
        for (std::size_t step = 0; step < blocked.size(); ++step) {
            const Node& node = nodes_[static_cast<std::size_t>(blocked[step])];
            const auto result = static_cast<std::size_t>(node.outputs[0]);
            const Shape& wholeResult = whole.wholeShape(result);
            for (std::size_t index = 0; index < node.inputs.size(); ++index) {
                const auto operand = static_cast<std::size_t>(node.inputs[index]);
                // An intermediate is read as its block was written.
                if (intermediate(node.inputs[index])) continue;
                context.shapes[operand] = whole.wholeShape(operand);
                context.data[operand] = whole.wholeData(operand);
                if (step == 0 && frames) {
                    Shape& view = context.shapes[operand];
                    const std::int64_t span = (count - 1) * geometry.hop + geometry.length;
                    view.dims[static_cast<std::size_t>(view.rank - 1)] = span;
                    if (blocking.padNode >= 0) {
                        // The block's span of the padded samples, made here
                        // into the room the pad's result has for one block.
                        const Node& pad = nodes_[static_cast<std::size_t>(blocking.padNode)];
                        const auto source = static_cast<std::size_t>(pad.inputs[0]);
                        const Shape& sourceShape = context.shapes[source];
                        padSpan(pad, static_cast<const std::int32_t*>(context.data[source]),
                                sourceShape[sourceShape.rank - 1], first * geometry.hop, span,
                                reinterpret_cast<std::int32_t*>(whole.wholeData(operand)));
                        continue;
                    }
                    context.data[operand] = whole.wholeData(operand) + first * geometry.hop * 4;
                    continue;
                }
                const OperandRows how = operandRows(node, index, whole.wholeShape(operand), wholeResult, rows);
                if (how.axis) viewRows(operand, *how.axis, first, count);
            }
            viewRows(result, *rowAxis(wholeResult), first, count);
            node.op->run(node, context, states);
            if (node.roundsToHalf) {
                roundRunToFloat16(static_cast<float*>(context.data[result]),
                                  static_cast<std::size_t>(context.shapes[result].count()));
            }
        }
    }
}

}  // namespace platform::ml::runtime
