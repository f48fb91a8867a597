/*
 * Makes one zero-filled array per declared state, with the shape and type from its constraint, and
 * lends a buffer to callers only while the state's mutex is held.
 */
#include "Platform/ML/MLState.hpp"

#include "Platform/ML/MLModelError.hpp"

namespace platform::ml {

MLState::MLState(const std::vector<MLFeatureDescription>& stateDescriptions) {
    for (const MLFeatureDescription& description : stateDescriptions) {
        const MLStateConstraint& constraint = *description.stateConstraint;
        entries_.push_back({description, MLMultiArray::make(constraint.bufferShape, constraint.dataType)});
    }
}

std::vector<std::string> MLState::stateNames() const {
    std::vector<std::string> names;
    for (const Entry& entry : entries_) names.push_back(entry.description.name);
    return names;
}

void MLState::withMultiArray(std::string_view stateName, const std::function<void(MLMultiArray&)>& body) {
    // The lock spans all of body, so body must not call withMultiArray on this state. With
    // duplicate names the first entry wins.
    std::lock_guard lock(mutex_);
    for (Entry& entry : entries_) {
        if (entry.description.name == stateName) {
            body(*entry.array);
            return;
        }
    }
    throw MLModelError::generic("The state has no buffer named \"" + std::string(stateName) + "\"");
}

}  // namespace platform::ml
