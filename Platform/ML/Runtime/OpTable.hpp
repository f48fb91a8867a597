#pragma once

// The ops of the interpreter, one line each.
//
// How to add an op:
//  1. Write Ops/YourOp.cpp (include "Platform/ML/Runtime/Op.hpp", and
//     KernelSupport.hpp for the shared loops). In it, inside namespace
//     platform::ml::runtime:
//       - a record of the op's own attributes, e.g. struct YourAttributes;
//       - buildYour(OpBuild&): reads and checks the attributes
//         (build.attributes), checks the operands' element types
//         (build.in), pushes one element type per result (build.out) and
//         keeps the record (build.keep(YourAttributes{...}));
//       - a shape function: the results' shapes from the operands' shapes
//         (node.attributes<YourAttributes>() gives the record back), failing
//         through failNode() when they do not fit;
//       - a kernel: computes the results into storage already sized;
//       - the definition, inside namespace ops:
//           const OpDefinition yourOp{.name = "your_op", .build = ...,
//                                     .shapes = ..., .run = ...};
//         with its input and output counts when they are not one each,
//         and computesValues when float16 results must be rounded to half
//         after the kernel (usesState for ops on state arrays).
//  2. Add one line OP(yourOp) to the list below.
// Loading checks arity, runs build and then the shape functions at the
// inputs' default shapes, so a bundle that loads can run; kernels may rely
// on what build and the shape function checked. The bundle format does not
// change: an op is written as {"op", "inputs", "outputs", "attributes"}.
// Give the graph builder a helper when other code will use the op
// (GraphBuilder::op() reaches any op by name meanwhile), and test it in
// Tests/Platform/ML/OpTests.cpp.
#define KORVANE_ML_RUNTIME_OPS(OP)                         \
    /* Element-wise, two operands (Ops/Elementwise.cpp) */ \
    OP(addOp)                                              \
    OP(subOp)                                              \
    OP(mulOp)                                              \
    OP(divOp)                                              \
    OP(minimumOp)                                          \
    OP(maximumOp)                                          \
    OP(powOp)                                              \
    OP(equalOp)                                            \
    OP(notEqualOp)                                         \
    OP(lessOp)                                             \
    OP(lessEqualOp)                                        \
    OP(greaterOp)                                          \
    OP(greaterEqualOp)                                     \
    OP(selectOp)                                           \
    /* Element-wise, one operand (Ops/Unary.cpp) */        \
    OP(negOp)                                              \
    OP(absOp)                                              \
    OP(expOp)                                              \
    OP(logOp)                                              \
    OP(sqrtOp)                                             \
    OP(rsqrtOp)                                            \
    OP(sigmoidOp)                                          \
    OP(tanhOp)                                             \
    OP(reluOp)                                             \
    OP(sinOp)                                              \
    OP(cosOp)                                              \
    OP(erfOp)                                              \
    OP(floorOp)                                            \
    OP(ceilOp)                                             \
    OP(squareOp)                                           \
    OP(identityOp)                                         \
    OP(castOp)                                             \
    /* Linear algebra (Ops/LinearAlgebra.cpp) */           \
    OP(matmulOp)                                           \
    OP(linearOp)                                           \
    /* Layout (Ops/Layout.cpp) */                          \
    OP(reshapeOp)                                          \
    OP(transposeOp)                                        \
    OP(squeezeOp)                                          \
    OP(expandDimsOp)                                       \
    OP(concatOp)                                           \
    OP(padOp)                                              \
    OP(tileOp)                                             \
    /* Indexing (Ops/Indexing.cpp) */                      \
    OP(sliceOp)                                            \
    OP(sliceBySizeOp)                                      \
    OP(gatherOp)                                           \
    OP(oneHotOp)                                           \
    OP(frameOp)                                            \
    /* Reductions and selection (Ops/Reductions.cpp) */    \
    OP(reduceSumOp)                                        \
    OP(reduceMeanOp)                                       \
    OP(reduceMaxOp)                                        \
    OP(reduceMinOp)                                        \
    OP(argmaxOp)                                           \
    OP(topkOp)                                             \
    OP(softmaxOp)                                          \
    OP(logSoftmaxOp)                                       \
    /* States (Ops/States.cpp) */                          \
    OP(readStateOp)                                        \
    OP(writeStateOp)                                       \
    OP(readStateSliceOp)                                   \
    OP(writeStateSliceOp)
