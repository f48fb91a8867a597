// Matrix products through BLAS.
#include <cblas.h>

#include "Platform/ML/Runtime/KernelSupport.hpp"
#include "Platform/ML/Runtime/Op.hpp"

namespace platform::ml::runtime {
namespace {

// --- matmul --------------------------------------------------------------

struct MatmulAttributes {
    // When set, the last two dimensions of that operand are read swapped; operands of rank 1
    // ignore it.
    bool transposeX = false;
    bool transposeY = false;
};

// Both operands must be floats, and the result takes the wider of the two float types.
void buildMatmul(OpBuild& build) {
    build.requireFloat(0);
    build.requireFloat(1);
    const MatmulAttributes attributes{build.attributes.boolean("transposeX", false),
                                      build.attributes.boolean("transposeY", false)};
    // By a constant matrix on the right, rows of the left operand give rows
    // of the result (Program checks that the right operand is one).
    build.node.rowWise = !attributes.transposeX && !attributes.transposeY;
    build.keep(attributes);
    build.out.push_back(widerFloat(build.in[0], build.in[1]));
}

// Batched matrix product with broadcast batch dimensions; a rank-1 operand
// is a row (on the left) or a column (on the right) and drops out of the
// result.
void matmulShapes(const Node& node, std::vector<Shape>& shapes, std::span<const StateBinding>) {
    const auto& attributes = node.attributes<MatmulAttributes>();
    const Shape& x = inputShape(node, shapes, 0);
    const Shape& y = inputShape(node, shapes, 1);
    if (x.rank < 1 || y.rank < 1) failNode(node, "operands must have at least one dimension");
    // Example: x [5, 2, 3, 4] and y [4, 6] give m 3, k 4 and n 6, with batches [5, 2] and []
    // broadcast to [5, 2], so the result is [5, 2, 3, 6]. With x [4] instead, m is 1 and the
    // result is [6].
    const std::int64_t m = x.rank == 1 ? 1 : (attributes.transposeX ? x[x.rank - 1] : x[x.rank - 2]);
    const std::int64_t k = x.rank == 1 ? x[0] : (attributes.transposeX ? x[x.rank - 2] : x[x.rank - 1]);
    const std::int64_t k2 = y.rank == 1 ? y[0] : (attributes.transposeY ? y[y.rank - 1] : y[y.rank - 2]);
    const std::int64_t n = y.rank == 1 ? 1 : (attributes.transposeY ? y[y.rank - 2] : y[y.rank - 1]);
    if (k != k2) failNode(node, "inner dimensions differ: " + x.text() + " x " + y.text());
    Shape xBatch;
    Shape yBatch;
    // The batch is everything before the last two dimensions; max keeps it empty for rank-1
    // operands.
    xBatch.rank = std::max(0, x.rank - 2);
    yBatch.rank = std::max(0, y.rank - 2);
    std::copy_n(x.dims.begin(), xBatch.rank, xBatch.dims.begin());
    std::copy_n(y.dims.begin(), yBatch.rank, yBatch.dims.begin());
    Shape result = broadcast(node, xBatch, yBatch);
    if (x.rank > 1) push(node, result, m);
    if (y.rank > 1) push(node, result, n);
    outputShape(node, shapes) = result;
}

void runMatmul(const Node& node, ExecutionContext& context, StateArrays) {
    const auto& attributes = node.attributes<MatmulAttributes>();
    const Operand x = input(node, context, 0);
    const Operand y = input(node, context, 1);
    const Operand out = output(node, context);
    const Shape& xs = x.shape;
    const Shape& ys = y.shape;
    // A rank-1 operand is already a row or a column, so the flag is ignored for it, matching
    // matmulShapes.
    const bool transX = attributes.transposeX && xs.rank > 1;
    const bool transY = attributes.transposeY && ys.rank > 1;
    const Index m = xs.rank == 1 ? 1 : (transX ? xs[xs.rank - 1] : xs[xs.rank - 2]);
    const Index k = xs.rank == 1 ? xs[0] : (transX ? xs[xs.rank - 2] : xs[xs.rank - 1]);
    const Index n = ys.rank == 1 ? 1 : (transY ? ys[ys.rank - 2] : ys[ys.rank - 1]);
    const Index total = out.shape.count();
    if (total == 0) return;
    // A sum over zero terms is zero, so the output is cleared without calling BLAS.
    if (k == 0) {
        std::fill_n(out.floats(), total, 0.0f);
        return;
    }
    // Elements per stored matrix, used below to turn batch strides counted in matrices into
    // element offsets.
    const Index xMatrix = xs.rank == 1 ? k : xs[xs.rank - 2] * xs[xs.rank - 1];
    const Index yMatrix = ys.rank == 1 ? k : ys[ys.rank - 2] * ys[ys.rank - 1];
    // The output's rank minus the matrix dimensions that rank-1 operands drop leaves the broadcast
    // batch dimensions.
    const int batchRank = out.shape.rank - (xs.rank > 1 ? 1 : 0) - (ys.rank > 1 ? 1 : 0);
    Shape batch;
    batch.rank = batchRank;
    std::copy_n(out.shape.dims.begin(), batchRank, batch.dims.begin());
    Shape xBatch;
    xBatch.rank = std::max(0, xs.rank - 2);
    std::copy_n(xs.dims.begin(), xBatch.rank, xBatch.dims.begin());
    Shape yBatch;
    yBatch.rank = std::max(0, ys.rank - 2);
    std::copy_n(ys.dims.begin(), yBatch.rank, yBatch.dims.begin());
    // Leading dimensions are the stored row lengths: an untransposed x is m by k (k per row), a
    // transposed one k by m (m per row). ldb works the same way for y.
    const Index lda = transX ? m : k;
    const Index ldb = transY ? k : n;
    const CBLAS_TRANSPOSE ta = transX ? CblasTrans : CblasNoTrans;
    const CBLAS_TRANSPOSE tb = transY ? CblasTrans : CblasNoTrans;

    // One call when the right operand is a single matrix and the left one's
    // batch can be folded into its rows.
    if (yBatch.count() == 1 && !transX && xBatch.count() == batch.count()) {
        // The batches of an untransposed, unbroadcast x are contiguous m-by-k blocks, and the
        // output's are m-by-n blocks, so they stack as one tall matrix. Example: x [5, 3, 4] by y
        // [4, 6] is a single 15-by-4 times 4-by-6 product.
        cblas_sgemm(CblasRowMajor, ta, tb, static_cast<int>(m * batch.count()), static_cast<int>(n),
                    static_cast<int>(k), 1.0f, x.floats(), static_cast<int>(lda), y.floats(), static_cast<int>(ldb),
                    0.0f, out.floats(), static_cast<int>(n));
        return;
    }
    // The strides come from broadcastStrides in matrix units and are scaled to element offsets by
    // the loop below.
    auto xStrides = broadcastStrides(xBatch, batch);
    auto yStrides = broadcastStrides(yBatch, batch);
    for (int axis = 0; axis < batchRank; ++axis) {
        xStrides[static_cast<std::size_t>(axis)] *= xMatrix;
        yStrides[static_cast<std::size_t>(axis)] *= yMatrix;
    }
    // Walk the batch one matrix at a time: treat the batch shape as rows of
    // length 1 by appending a unit dimension.
    Shape walk = batch;
    walk.dims[static_cast<std::size_t>(walk.rank++)] = 1;
    const std::array<std::array<Index, maximumRank>, 2> strides{xStrides, yStrides};
    float* result = out.floats();
    const Index resultMatrix = m * n;
    // Each call receives the x and y offsets of one batch entry. result advances one m-by-n matrix
    // per call, so output matrices are written in the order the walk visits them. beta 0
    // overwrites rather than accumulates.
    forEachRowOf<2>(walk, strides, [&](const std::array<Index, 2>& offsets, Index, const std::array<Index, 2>&) {
        cblas_sgemm(CblasRowMajor, ta, tb, static_cast<int>(m), static_cast<int>(n), static_cast<int>(k), 1.0f,
                    x.floats() + offsets[0], static_cast<int>(lda), y.floats() + offsets[1], static_cast<int>(ldb),
                    0.0f, result, static_cast<int>(n));
        result += resultMatrix;
    });
}

// --- linear --------------------------------------------------------------

void buildLinear(OpBuild& build) {
    // Each input (x, weight and an optional bias) must be a float, and the result is the widest
    // float type among them.
    for (std::size_t index = 0; index < build.in.size(); ++index) build.requireFloat(index);
    const DType product = widerFloat(build.in[0], build.in[1]);
    build.out.push_back(build.in.size() == 3 ? widerFloat(product, build.in[2]) : product);
}

// x[..., K] times weight[N, K] transposed, plus bias[N].
void linearShapes(const Node& node, std::vector<Shape>& shapes, std::span<const StateBinding>) {
    // Example: x [2, 5, 8], weight [16, 8] and bias [16] give [2, 5, 16]. The bias is checked only
    // by element count, so [1, 16] passes too.
    const Shape& x = inputShape(node, shapes, 0);
    const Shape& weight = inputShape(node, shapes, 1);
    if (x.rank < 1 || weight.rank != 2) failNode(node, "needs x[..., K] and a weight [N, K]");
    if (x[x.rank - 1] != weight[1]) failNode(node, "input " + x.text() + " does not fit weight " + weight.text());
    if (node.inputs.size() == 3 && inputShape(node, shapes, 2).count() != weight[0])
        failNode(node, "bias " + inputShape(node, shapes, 2).text() + " does not fit weight " + weight.text());
    Shape result = x;
    result.dims[static_cast<std::size_t>(result.rank - 1)] = weight[0];
    outputShape(node, shapes) = result;
}

// Treats x as m rows of k elements and computes rows times the transposed weight in one sgemm
// call.
void runLinear(const Node& node, ExecutionContext& context, StateArrays) {
    const Operand x = input(node, context, 0);
    const Operand weight = input(node, context, 1);
    const Operand out = output(node, context);
    const Index n = weight.shape[0];
    const Index k = weight.shape[1];
    // When k is 0, x has no elements, so m comes from the output instead: [2, 5, 16] holds 160
    // elements, giving 160 / 16 = 10 rows.
    const Index m = k == 0 ? (n == 0 ? 0 : out.shape.count() / n) : x.shape.count() / k;
    if (m == 0 || n == 0) return;
    float* result = out.floats();
    const bool hasBias = node.inputs.size() == 3;
    // Copies the bias into every output row first; sgemm then runs with beta 1 and adds the
    // product on top.
    if (hasBias) {
        const float* bias = input(node, context, 2).floats();
        for (Index row = 0; row < m; ++row) std::memcpy(result + row * n, bias, static_cast<std::size_t>(n) * 4);
    }
    // With k 0 the product is zero, so the result is just the bias rows, or zeros without a bias.
    if (k == 0) {
        if (!hasBias) std::fill_n(result, m * n, 0.0f);
        return;
    }
    // weight is stored N by K row-major, so CblasTrans with leading dimension k supplies its
    // K-by-N transpose.
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, static_cast<int>(m), static_cast<int>(n), static_cast<int>(k),
                1.0f, x.floats(), static_cast<int>(k), weight.floats(), static_cast<int>(k), hasBias ? 1.0f : 0.0f,
                result, static_cast<int>(n));
}

}  // namespace

namespace ops {
const OpDefinition matmulOp{.name = "matmul",
                            .minimumInputs = 2,
                            .maximumInputs = 2,
                            .build = buildMatmul,
                            .shapes = matmulShapes,
                            .run = runMatmul,
                            .computesValues = true};
const OpDefinition linearOp{.name = "linear",
                            .minimumInputs = 2,
                            .maximumInputs = 3,
                            .build = buildLinear,
                            .shapes = linearShapes,
                            .run = runLinear,
                            .computesValues = true};
}  // namespace ops

}  // namespace platform::ml::runtime
