/*
 * Builds MLModel objects from bundle descriptions, compiles packages into bundles inside a fresh
 * temporary folder, and runs predictions. make selects the configured or default function, builds
 * its Program over a constant pool of the weights, and derives the public description. A
 * prediction first validates output backings, the state and every input against the program's
 * input bindings. It then leases an ExecutionContext from the model's pool, binds each input in
 * place or as a converted copy, runs the program, and wraps each output in a multi-array. The
 * context goes back to the pool however the prediction ends, so later calls can reuse it.
 */
#include "Platform/ML/MLModel.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <system_error>

#include "Platform/ML/ArrayStoragePool.hpp"
#include "Platform/ML/Float16.hpp"
#include "Platform/ML/MLModelError.hpp"
#include "Platform/ML/MLModelLoadRecorder.hpp"
#include "Platform/ML/MLPredictionFault.hpp"
#include "Platform/ML/Runtime/BundleDescription.hpp"
#include "Platform/ML/Runtime/Program.hpp"
#include "Platform/ML/Runtime/WorkingStorage.hpp"

namespace platform::ml {
namespace {

using runtime::DType;
using runtime::Shape;

// Returns a working context to its model's pool however the call ends.
class ContextLease {
public:
    ContextLease(std::unique_ptr<runtime::ExecutionContext> context,
                 std::function<void(std::unique_ptr<runtime::ExecutionContext>)> release)
        : context_(std::move(context)), release_(std::move(release)) {}
    // Runs on a normal return and during unwinding from a thrown error, so a failed run still
    // returns its context. Copying is deleted because two leases would release one context twice.
    ~ContextLease() { release_(std::move(context_)); }
    ContextLease(const ContextLease&) = delete;
    ContextLease& operator=(const ContextLease&) = delete;
    runtime::ExecutionContext& operator*() { return *context_; }

private:
    std::unique_ptr<runtime::ExecutionContext> context_;
    std::function<void(std::unique_ptr<runtime::ExecutionContext>)> release_;
};

// Builds the accepted-shape text for the shape-mismatch error. Under a range constraint each
// dimension prints as lower...upper, or lower... when unbounded: ranges 1 to 4 and 3 to unbounded
// give "[1...4, 3...]".
std::string expectedShapes(const MLMultiArrayConstraint& constraint) {
    switch (constraint.shapeConstraint.type) {
        case MLMultiArrayShapeConstraintType::unspecified:
            return shapeDescription(constraint.shape);
        case MLMultiArrayShapeConstraintType::enumerated: {
            std::string text = "one of ";
            for (std::size_t index = 0; index < constraint.shapeConstraint.enumeratedShapes.size(); ++index) {
                if (index > 0) text += ", ";
                text += shapeDescription(constraint.shapeConstraint.enumeratedShapes[index]);
            }
            return text;
        }
        case MLMultiArrayShapeConstraintType::range: {
            std::string text = "[";
            const auto& ranges = constraint.shapeConstraint.sizeRangeForDimension;
            for (std::size_t index = 0; index < ranges.size(); ++index) {
                if (index > 0) text += ", ";
                text += std::to_string(ranges[index].lowerBound()) + "..." +
                        (ranges[index].isUnbounded() ? std::string() : std::to_string(ranges[index].upperBound()));
            }
            return text + "]";
        }
    }
    return {};
}

// Copies the chosen function's inputs and outputs and keeps their declared order in the name
// lists, while states and metadata come from the whole bundle. emplace keeps the first description
// when a name repeats, though the name list records that name twice.
MLModelDescription describe(const runtime::BundleDescription& desc, const runtime::FunctionDescription& function) {
    MLModelDescription description;
    for (const MLFeatureDescription& input : function.inputs) {
        description.inputDescriptionsByName.emplace(input.name, input);
        description.inputNames.push_back(input.name);
    }
    for (const MLFeatureDescription& output : function.outputs) {
        description.outputDescriptionsByName.emplace(output.name, output);
        description.outputNames.push_back(output.name);
    }
    for (const MLFeatureDescription& state : desc.states) {
        description.stateDescriptionsByName.emplace(state.name, state);
        description.stateNames.push_back(state.name);
    }
    description.metadata = desc.metadata;
    description.functionName = function.name;
    return description;
}

}  // namespace

MLModel::~MLModel() = default;

std::shared_ptr<MLModel> MLModel::fromBundle(const runtime::BundleDescription& desc,
                                             const MLModelConfiguration& configuration) {
    // desc is const here, so the weight bytes are copied into the model.
    return make(desc, desc.weights, configuration);
}

std::shared_ptr<MLModel> MLModel::make(const runtime::BundleDescription& desc, std::vector<std::byte> weights,
                                       const MLModelConfiguration& configuration) {
    // With no function name in the configuration, the bundle's default function is used; an
    // unknown name fails with an io error before anything is built.
    const std::string& wanted = configuration.functionName().value_or(desc.defaultFunction);
    const auto function =
        std::find_if(desc.functions.begin(), desc.functions.end(),
                     [&](const runtime::FunctionDescription& candidate) { return candidate.name == wanted; });
    if (function == desc.functions.end()) throw MLModelError::io("The model has no function named \"" + wanted + "\"");
    auto model = std::shared_ptr<MLModel>(new MLModel());
    model->program_ = runtime::Program::build(desc, *function, runtime::ConstantPool::make(desc, std::move(weights)));
    model->description_ = describe(desc, *function);
    model->configuration_ = configuration;
    model->stateDescriptions_ = desc.states;
    // Cached so each prediction can tell whether it must require and lock a state.
    model->usesState_ = model->program_->usesState();
    return model;
}

std::shared_ptr<MLModel> MLModel::load(const std::filesystem::path& url, const MLModelConfiguration& configuration) {
    // Only the extension is checked; a package must first go through compileModel.
    if (url.extension() == ".mlpackage")
        throw MLModelError::io("A model package must be compiled before it is loaded: " + url.string());
    runtime::BundleDescription desc = runtime::readCompiledBundle(url);
    // The weight file moves into the model instead of being copied.
    std::vector<std::byte> weights = std::move(desc.weights);
    auto model = make(desc, std::move(weights), configuration);
    // With a trailing separator the path has no filename, so the parent is used: "/m/a.mlmodelc/"
    // gives "a.mlmodelc". Each prediction passes this name to MLPredictionFault.
    model->bundleName_ = (url.has_filename() ? url : url.parent_path()).filename().string();
    // Recorded only after the model was built successfully.
    MLModelLoadRecorder::noteLoad(url, configuration);
    return model;
}

std::filesystem::path MLModel::compileModel(const std::filesystem::path& packageURL) {
    const runtime::BundleDescription desc = runtime::readPackage(packageURL);
    // Check every function as a load would, before anything is written.
    const auto constants = runtime::ConstantPool::make(desc);
    // Each built program is discarded; build runs only for its checks, so a bad function throws
    // before any folder exists.
    for (const runtime::FunctionDescription& function : desc.functions)
        runtime::Program::build(desc, function, constants);

    std::error_code error;
    std::filesystem::path base = std::filesystem::temp_directory_path(error);
    // If the system temporary folder cannot be found, /tmp is used instead.
    if (error) base = "/tmp";
    std::string pattern = (base / "korvane-mlcompile-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place, which is why the pattern is a mutable string that is
    // read back into folder afterwards.
    if (::mkdtemp(pattern.data()) == nullptr)
        throw MLModelError::io("Cannot create a folder for the compiled model in " + base.string());
    const std::filesystem::path folder = pattern;
    // Stem examples: "Net.mlpackage" gives "Net". "Net.mlpackage/" has no filename, so the
    // parent's name "Net.mlpackage" is used. An empty result falls back to "model".
    std::string stem = packageURL.filename().string();
    if (stem.empty()) stem = packageURL.parent_path().filename().string();
    stem = std::filesystem::path(stem).stem().string();
    if (stem.empty()) stem = "model";
    const std::filesystem::path compiled = folder / (stem + ".mlmodelc");
    try {
        runtime::writeCompiledBundle(desc, compiled);
    } catch (...) {
        std::filesystem::remove_all(folder, error);
        throw;
    }
    return compiled;
}

std::unique_ptr<runtime::ExecutionContext> MLModel::acquireContext() const {
    {
        // The lock covers only taking a pooled context; when the pool is empty, a new context is
        // made outside the lock.
        std::lock_guard lock(poolMutex_);
        if (!pool_.empty()) {
            auto context = std::move(pool_.back());
            pool_.pop_back();
            return context;
        }
    }
    return std::make_unique<runtime::ExecutionContext>();
}

void MLModel::releaseContext(std::unique_ptr<runtime::ExecutionContext> context) const {
    if (!context) return;
    // Large storage is given back before the lock is taken, so the critical section is just the
    // push.
    context->giveBackLargeStorage();
    std::lock_guard lock(poolMutex_);
    pool_.push_back(std::move(context));
}

std::shared_ptr<MLFeatureProvider> MLModel::prediction(const MLFeatureProvider& input,
                                                       const MLPredictionOptions& options) const {
    return predict(input, nullptr, options);
}

std::shared_ptr<MLFeatureProvider> MLModel::prediction(const MLFeatureProvider& input, MLState& state,
                                                       const MLPredictionOptions& options) const {
    return predict(input, &state, options);
}

std::shared_ptr<MLBatchProvider> MLModel::predictions(const MLBatchProvider& batch,
                                                      const MLPredictionOptions& options) const {
    // Every entry would write into the same backing arrays, so backings are refused for batches.
    if (!options.outputBackings().empty())
        throw MLModelError::generic("Output backings cannot be used with batch predictions");
    std::vector<std::shared_ptr<MLFeatureProvider>> results;
    const std::int64_t count = batch.count();
    // A negative count reserves nothing, and the loop then runs zero times.
    results.reserve(static_cast<std::size_t>(std::max<std::int64_t>(count, 0)));
    for (std::int64_t index = 0; index < count; ++index) {
        const std::shared_ptr<MLFeatureProvider> entry = batch.features(index);
        if (!entry) throw MLModelError::featureType("Batch entry " + std::to_string(index) + " has no features");
        // Entries run one after another; the first failure throws, and the earlier results are
        // dropped.
        results.push_back(predict(*entry, nullptr, options));
    }
    return std::make_shared<MLArrayBatchProvider>(std::move(results));
}

std::shared_ptr<MLState> MLModel::makeState() const { return std::make_shared<MLState>(stateDescriptions_); }

void MLModel::releaseIdleStorage() noexcept {
    // Neither call refers to this model, so idle storage held for all models is released.
    runtime::WorkingStoragePool::drain();
    ArrayStoragePool::drain();
}

std::size_t MLModel::idleStorageBytes() noexcept {
    return runtime::WorkingStoragePool::heldBytes() + ArrayStoragePool::heldBytes();
}

std::shared_ptr<MLFeatureProvider> MLModel::predict(const MLFeatureProvider& input, MLState* state,
                                                    const MLPredictionOptions& options) const {
    // Noted before any check, so it also runs for predictions that fail below.
    MLPredictionFault::notePrediction(bundleName_);
    const runtime::Program& program = *program_;

    // Backings are checked before the state lock or a context is taken, so a bad backing fails
    // without further work.
    for (const auto& [name, backing] : options.outputBackings()) {
        if (!description_.outputDescriptionsByName.contains(name))
            throw MLModelError::generic("Output backing \"" + name + "\" names no output of the model");
        if (!backing) throw MLModelError::generic("Output backing \"" + name + "\" is null");
    }

    std::unique_lock<std::mutex> stateLock;
    std::vector<MLMultiArray*> stateArrays;
    if (usesState_) {
        if (state == nullptr)
            throw MLModelError::generic("The model keeps state: predict with a state from makeState()");
        // The lock lives until predict returns, which serializes predictions that share one state.
        stateLock = std::unique_lock(state->mutex_);
        // The state's entries must match this model's state descriptions in count, order, name and
        // constraint.
        if (state->entries_.size() != stateDescriptions_.size())
            throw MLModelError::generic("The state was not made for this model");
        for (std::size_t index = 0; index < stateDescriptions_.size(); ++index) {
            const MLFeatureDescription& wanted = stateDescriptions_[index];
            const MLState::Entry& entry = state->entries_[index];
            if (entry.description.name != wanted.name || entry.description.stateConstraint != wanted.stateConstraint)
                throw MLModelError::generic("The state was not made for this model");
            stateArrays.push_back(entry.array.get());
        }
    }

    // Read and check every input feature.
    const auto& inputs = program.inputs();
    std::vector<MLFeatureValue> values(inputs.size());
    std::vector<Shape> shapes(inputs.size());
    for (std::size_t index = 0; index < inputs.size(); ++index) {
        const MLFeatureDescription& description = inputs[index].description;
        std::optional<MLFeatureValue> value = input.featureValue(description.name);
        // A missing or undefined optional input keeps an empty value, which is zero-filled below,
        // and takes the binding's default shape.
        if (!value || value->isUndefined()) {
            if (!description.isOptional)
                throw MLModelError::featureType("Required input feature \"" + description.name + "\" was not given");
            shapes[index] = inputs[index].defaultShape;
            continue;
        }
        switch (description.type) {
            case MLFeatureType::multiArray: {
                const std::shared_ptr<MLMultiArray>& array = value->multiArrayValue();
                if (!array)
                    throw MLModelError::featureType("Input feature \"" + description.name + "\" must be a multi-array");
                const MLMultiArrayConstraint& constraint = *description.multiArrayConstraint;
                if (!constraint.allowsShape(array->shape()))
                    throw MLModelError::featureType("Input feature \"" + description.name + "\" has shape " +
                                                    shapeDescription(array->shape()) + ", but the model takes " +
                                                    expectedShapes(constraint));
                shapes[index] = Shape::from(array->shape());
                break;
            }
            case MLFeatureType::int64:
            case MLFeatureType::double_:
                // int64 and double features accept either numeric kind; the number is converted to
                // the program's element type when bound.
                if (value->type() != MLFeatureType::int64 && value->type() != MLFeatureType::double_)
                    throw MLModelError::featureType("Input feature \"" + description.name + "\" must be a number");
                shapes[index] = inputs[index].defaultShape;
                break;
            // Other kinds must match exactly and leave the shape default-constructed.
            default:
                if (value->type() != description.type)
                    throw MLModelError::featureType("Input feature \"" + description.name + "\" must be a " +
                                                    std::string(toString(description.type)));
                break;
        }
        values[index] = std::move(*value);
    }

    // The lease is taken only after validation, so rejected inputs never touch the pool. The
    // lambda captures this, which stays valid because the lease ends inside predict.
    ContextLease context(acquireContext(), [this](std::unique_ptr<runtime::ExecutionContext> released) {
        releaseContext(std::move(released));
    });
    runtime::ExecutionContext& work = *context;
    // prepare is given every input's shape before binding, because the loop below reads the
    // per-value shapes and data pointers held in work.
    program.prepare(work, shapes);

    // Arrays of the interpreter's own layout are read where the caller has
    // them; every other input is copied before anything runs. Outputs are
    // written only after the run, so output backings cannot disturb what is
    // read.
    std::vector<std::unique_ptr<std::byte[]>> copies;
    for (std::size_t index = 0; index < inputs.size(); ++index) {
        const int valueId = inputs[index].value;
        // An input with a negative value id has nothing bound.
        if (valueId < 0) continue;
        const auto id = static_cast<std::size_t>(valueId);
        const DType dtype = program.values()[id].dtype;
        const std::size_t count = static_cast<std::size_t>(work.shapes[id].count());
        const MLFeatureValue& value = values[index];
        // In-place reading needs a non-empty, contiguous array whose data type is the program's
        // own: int32 for i32 values, float32 otherwise. When it qualifies, the caller's buffer is
        // used directly, cast away from const.
        if (inputs[index].readInPlace) {
            const std::shared_ptr<MLMultiArray> array =
                value.type() == MLFeatureType::multiArray ? value.multiArrayValue() : nullptr;
            const MLMultiArrayDataType own =
                dtype == DType::i32 ? MLMultiArrayDataType::int32 : MLMultiArrayDataType::float32;
            if (array && count > 0 && array->dataType() == own && array->isContiguous()) {
                work.data[id] = const_cast<void*>(array->dataPointer());
                continue;
            }
            // Each element is 4 bytes (int32 or float), and at least one element is allocated so
            // an empty input still gets a pointer. copies keeps these buffers alive until predict
            // returns, past the run.
            copies.push_back(std::unique_ptr<std::byte[]>(new std::byte[std::max<std::size_t>(count, 1) * 4]));
            work.data[id] = copies.back().get();
        }
        void* destination = work.data[id];
        if (value.isUndefined()) {
            // Absent optional inputs read as zeros.
            std::memset(destination, 0, count * 4);
        } else if (value.type() == MLFeatureType::multiArray) {
            const MLMultiArray& array = *value.multiArrayValue();
            if (dtype == DType::i32) {
                array.copyToInt32(static_cast<std::int32_t*>(destination));
            } else {
                array.copyToFloat32(static_cast<float*>(destination));
                // For f16 values the float copy is rounded to half precision, so it holds only
                // values a half tensor could hold. A float16 array already holds only such values,
                // so the rounding is skipped for it.
                if (dtype == DType::f16 && array.dataType() != MLMultiArrayDataType::float16)
                    roundRunToFloat16(static_cast<float*>(destination), count);
            }
        } else if (dtype == DType::i32) {
            const std::int64_t number = value.int64Value();
            // Example: 3000000000 exceeds INT32_MAX (2147483647) and throws instead of wrapping.
            if (number < INT32_MIN || number > INT32_MAX)
                throw MLModelError::featureType("Input feature \"" + inputs[index].description.name +
                                                "\" does not fit in 32 bits");
            static_cast<std::int32_t*>(destination)[0] = static_cast<std::int32_t>(number);
        } else {
            // A scalar fills only element 0 of the buffer.
            static_cast<float*>(destination)[0] = static_cast<float>(value.doubleValue());
        }
    }

    // stateArrays is empty for a model without state.
    program.run(work, stateArrays);

    MLDictionaryFeatureProvider::Dictionary results;
    for (const runtime::OutputBinding& output : program.outputs()) {
        const auto id = static_cast<std::size_t>(output.value);
        const Shape& shape = work.shapes[id];
        const DType dtype = program.values()[id].dtype;
        const auto found = options.outputBackings().find(output.description.name);
        std::shared_ptr<MLMultiArray> array;
        if (found != options.outputBackings().end()) {
            array = found->second;
            // A backing's shape must equal the computed output shape dimension by dimension.
            // Without a backing, a new array of the output's declared data type is made below.
            if (!std::ranges::equal(array->shape(), shape.view()))
                throw MLModelError::generic("Output backing \"" + output.description.name + "\" has shape " +
                                            shapeDescription(array->shape()) + ", but the output has shape " +
                                            shape.text());
        } else {
            array = MLMultiArray::make({shape.view().begin(), shape.view().end()},
                                       output.description.multiArrayConstraint->dataType);
        }
        // The work buffer holds int32 for i32 values and float otherwise; the array converts each
        // element to its own data type.
        if (dtype == DType::i32) {
            array->copyFromInt32(static_cast<const std::int32_t*>(work.data[id]));
        } else {
            array->copyFromFloat32(static_cast<const float*>(work.data[id]));
        }
        // If an output name repeats, the first value is kept, since emplace does not overwrite.
        results.emplace(output.description.name, MLFeatureValue(std::move(array)));
    }
    return std::make_shared<MLDictionaryFeatureProvider>(std::move(results));
}

}  // namespace platform::ml
