#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "Platform/ML/MLModelDescription.hpp"
#include "Platform/ML/Runtime/BundleDescription.hpp"
#include "Platform/ML/Runtime/WorkingStorage.hpp"

namespace platform::ml {
class MLMultiArray;
}

// The interpreter: a function of a bundle turned into a checked, numbered
// list of nodes over numbered values, and the code that runs it.
namespace platform::ml::runtime {

// Element types inside the interpreter. float16 values are stored as floats
// rounded to the nearest half after every arithmetic step; float64 features
// are carried as float32.
enum class DType : std::uint8_t { f16, f32, i32 };

inline bool isFloat(DType type) noexcept { return type != DType::i32; }
DType dtypeFor(MLMultiArrayDataType dataType) noexcept;
std::string_view dtypeName(DType type) noexcept;

inline constexpr int maximumRank = 8;
// Largest element count of one tensor inside the interpreter (2^31 - 1).
inline constexpr std::int64_t maximumTensorElements = (std::int64_t{1} << 31) - 1;

struct Shape {
    int rank = 0;
    std::array<std::int64_t, maximumRank> dims{};

    static Shape from(std::span<const std::int64_t> dimensions);  // throws beyond maximumRank
    std::span<const std::int64_t> view() const noexcept { return {dims.data(), static_cast<std::size_t>(rank)}; }
    std::int64_t count() const noexcept;
    std::int64_t operator[](int axis) const noexcept { return dims[static_cast<std::size_t>(axis)]; }
    bool operator==(const Shape& other) const noexcept;
    std::string text() const;
};

struct OpDefinition;

// One operation with its attributes already read and checked. What the op
// does lives in its OpDefinition (see OpTable.hpp); its own attributes are
// kept in a record of the op's own type.
struct Node {
    const OpDefinition* op = nullptr;
    std::vector<int> inputs;
    std::vector<int> outputs;
    std::size_t position = 0;  // index of the op in its function, for messages
    std::string opName;
    DType operandType = DType::f32;  // type of the data operand: picks the float or integer loop
    bool roundsToHalf = false;       // output is float16 and the op computes new values
    // Row r of the result (rows run along the first axis whose size is not
    // 1) is computed from row r of each operand that has those rows and from
    // the whole of the others: element-wise ops, a product by a matrix on
    // the right, a reduction over other axes (Program checks the shapes).
    // Such nodes can run a block of rows at a time.
    bool rowWise = false;
    std::shared_ptr<const void> attributeRecord;

    // The record the op's build function kept (OpBuild::keep).
    template <class T>
    const T& attributes() const noexcept {
        return *static_cast<const T*>(attributeRecord.get());
    }
};

struct Constant {
    DType dtype = DType::f32;
    Shape shape;
    const void* data = nullptr;  // floats for f16/f32, int32 for i32
};

// The bundle's constants, converted once and shared by every function.
class ConstantPool {
public:
    static std::shared_ptr<const ConstantPool> make(const BundleDescription& desc);
    // The same with the weight file handed over instead of copied.
    static std::shared_ptr<const ConstantPool> make(const BundleDescription& desc, std::vector<std::byte> weights);
    const Constant* find(std::string_view name) const;

private:
    std::vector<std::byte> weights_;
    std::vector<std::pair<std::string, Constant>> constants_;
    std::vector<std::vector<float>> converted_;
    std::vector<std::vector<std::int32_t>> integers_;
};

struct ValueInfo {
    std::string name;
    DType dtype = DType::f32;
    enum class Source : std::uint8_t { input, constant, computed } source = Source::computed;
    int input = -1;     // index into the function's inputs
    Constant constant;  // for constants (points into a pool)
};

struct InputBinding {
    MLFeatureDescription description;
    int value = -1;  // -1 when no op reads the input
    Shape defaultShape;
    // A multi-array of 4-byte elements: a call reads it where the caller
    // has it (or a copy, when its layout or element type differ), and no
    // node writes over it, so it takes no room in the call's storage.
    bool readInPlace = false;
};

struct OutputBinding {
    MLFeatureDescription description;
    int value = -1;
};

struct StateBinding {
    std::string name;
    MLMultiArrayDataType dataType = MLMultiArrayDataType::float32;
    Shape shape;
};

// Storage of one call, reused from call to call: one block in which values
// whose lifetimes do not overlap share bytes (see Program::prepare). A large
// block is taken from the process's working storage for each call and given
// back after it (giveBackLargeStorage), so that idle contexts hold none.
struct ExecutionContext {
    std::vector<Shape> shapes;
    std::vector<void*> data;
    std::vector<std::size_t> offsets;  // each computed value's place in the block, in bytes
    std::size_t storageBytes = 0;      // bytes the plan packs its values into
    WorkingBlock storage;
    const std::byte* boundTo = nullptr;  // the block `data` points into
    std::vector<Shape> inputShapes;      // the shapes the plan was last sized for
    bool sized = false;
    // How each of the program's row runs goes at these shapes (see
    // Program::prepare).
    struct RowBlocking {
        std::int64_t rows = 0;
        std::int64_t blockRows = 0;  // 0: the run's nodes run whole
        std::size_t nodes = 0;       // the run's first nodes that go by blocks; the rest run whole
        // A pad node whose result the run's frames alone read, made a block's
        // span at a time by the blocks rather than whole; -1 for none.
        int padNode = -1;
    };
    std::vector<RowBlocking> rowBlocks;

    // Hands a block of the working storage pool's size back to it; the plan
    // stays, and the next prepare takes a block again.
    void giveBackLargeStorage() noexcept;
};

// The state arrays of one call, by state index; null when the call has none.
using StateArrays = std::span<MLMultiArray* const>;

class Program {
public:
    // Checks a function of a bundle completely (names, arity, attributes,
    // element types, and shapes at the inputs' default shapes) and builds
    // its plan. Throws MLModelError (io) for anything malformed.
    static std::shared_ptr<const Program> build(const BundleDescription& desc, const FunctionDescription& function,
                                                std::shared_ptr<const ConstantPool> constants);

    const std::vector<InputBinding>& inputs() const noexcept { return inputs_; }
    const std::vector<OutputBinding>& outputs() const noexcept { return outputs_; }
    const std::vector<StateBinding>& states() const noexcept { return states_; }
    const std::vector<ValueInfo>& values() const noexcept { return values_; }
    const std::vector<Node>& nodes() const noexcept { return nodes_; }
    const std::string& functionName() const noexcept { return functionName_; }
    bool allInputsFixed() const noexcept { return allInputsFixed_; }
    // Whether any op reads or writes a state.
    bool usesState() const noexcept { return usesState_; }

    // Computes every value's shape from the input shapes (one per input, in
    // order). Throws MLModelError when an op cannot take its operands.
    void inferShapes(std::span<const Shape> inputShapes, std::vector<Shape>& shapes) const;
    // Bytes of storage a call needs at these input shapes.
    std::size_t storageBytes(std::span<const Shape> inputShapes) const;

    // Sizes the context for the given input shapes (planned once per new set
    // of shapes) and gives it storage, after which the caller points each
    // input read in place (InputBinding::readInPlace) at its data and fills
    // the other inputs' buffers. Values whose lifetimes do not overlap share storage:
    // an intermediate's bytes may hold a later value once the run is past
    // its last reader. Inputs stay intact until their last reader, outputs
    // to the end of the run.
    //
    //
    // A run of nodes that each take the rows of the one before (framing, a
    // product by a constant matrix, element-wise ops, reductions over other
    // axes), whose intermediates nothing else reads, computes a block of
    // rows at a time when the rows are many, all at the run's last node: its
    // intermediates hold one block, not all their rows. In a run with a
    // product the blocks start on multiples of rowBlockAlignment rows and
    // none is shorter than that, so the products are split where BLAS's own
    // kernels split them; every result matches a whole run bit for bit.
    void prepare(ExecutionContext& context, std::span<const Shape> inputShapes) const;

    // Rows per block of a row run with a product are a multiple of this.
    static constexpr std::int64_t rowBlockAlignment = 192;
    // A block of the run's widest intermediate holds about this many bytes.
    static constexpr std::int64_t rowBlockBytes = std::int64_t{512} << 10;

    // The nodes of each row run, in order; each after the first reads the
    // one before, the last writes the run's result.
    const std::vector<std::vector<int>>& rowRuns() const noexcept { return rowRuns_; }

    // Where a value is live: from the node that writes it (-1 for inputs) to
    // the last node that reads it (nodes().size() for outputs), both included.
    struct Lifetime {
        int first = 0;
        int last = 0;
    };
    std::vector<Lifetime> lifetimes() const;
    // Runs every node. The context must have been prepared and its inputs filled.
    void run(ExecutionContext& context, StateArrays states) const;

private:
    class Loader;

    // Lays the context's computed values out in one block at its shapes.
    void pack(ExecutionContext& context) const;
    bool readInPlace(const ValueInfo& value) const noexcept {
        return value.source == ValueInfo::Source::input && inputs_[static_cast<std::size_t>(value.input)].readInPlace;
    }
    // Finds the row runs once the nodes are known.
    void findRowRuns();
    // How each row run goes at the context's shapes.
    void planRowBlocks(ExecutionContext& context) const;
    // Runs a row run one block of rows at a time.
    void runRowBlocks(const std::vector<int>& run, ExecutionContext::RowBlocking blocking, ExecutionContext& context,
                      StateArrays states) const;

    std::string functionName_;
    std::shared_ptr<const ConstantPool> constants_;
    std::vector<ValueInfo> values_;
    std::vector<Node> nodes_;
    std::vector<InputBinding> inputs_;
    std::vector<OutputBinding> outputs_;
    std::vector<StateBinding> states_;
    // Constants written inside the graph itself ("const" ops).
    std::vector<std::vector<float>> inlineFloats_;
    std::vector<std::vector<std::int32_t>> inlineIntegers_;
    bool allInputsFixed_ = true;
    bool usesState_ = false;
    std::vector<std::vector<int>> rowRuns_;
    std::vector<int> rowRunOfNode_;  // index into rowRuns_, -1 for nodes of none
    // Per row run, a pad node whose result only the run's head frames read
    // (see RowBlocking::padNode), else -1.
    std::vector<int> rowRunPad_;
};

[[noreturn]] void failNode(const Node& node, const std::string& message);

}  // namespace platform::ml::runtime
