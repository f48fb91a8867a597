/*
 * Fans each successful model load out to every live recorder. Constructors register a recorder in
 * a process-wide list and destructors unregister it. noteLoad appends a record to each registered
 * recorder, and readers copy records out. All of this runs under one lock, so a recorder destroyed
 * on another thread is never written to afterwards.
 */
#include "Platform/ML/MLModelLoadRecorder.hpp"

#include <algorithm>
#include <mutex>

namespace platform::ml {

namespace {

// One lock for the recorder list and every recorder's records: loads are
// rare next to the work they stand for.
std::mutex& recorderLock() {
    static std::mutex lock;
    return lock;
}

std::vector<MLModelLoadRecorder*>& activeRecorders() {
    static std::vector<MLModelLoadRecorder*> recorders;
    return recorders;
}

}  // namespace

MLModelLoadRecorder::MLModelLoadRecorder() {
    std::lock_guard guard(recorderLock());
    activeRecorders().push_back(this);
}

MLModelLoadRecorder::~MLModelLoadRecorder() {
    std::lock_guard guard(recorderLock());
    auto& recorders = activeRecorders();
    recorders.erase(std::remove(recorders.begin(), recorders.end(), this), recorders.end());
}

std::vector<MLModelLoadRecord> MLModelLoadRecorder::records() const {
    std::lock_guard guard(recorderLock());
    // Returns a copy, so the caller can read it without the lock while loads keep appending.
    return records_;
}

std::vector<MLModelLoadRecord> MLModelLoadRecorder::recordsOf(const std::string& bundleName) const {
    std::lock_guard guard(recorderLock());
    std::vector<MLModelLoadRecord> matching;
    for (const auto& record : records_) {
        auto url = record.url;
        // A path ending in a separator, such as "Decoder.mlmodelc/", has an empty filename, so its
        // parent "Decoder.mlmodelc" is compared instead.
        if (!url.has_filename()) url = url.parent_path();
        if (url.filename() == bundleName) matching.push_back(record);
    }
    return matching;
}

void MLModelLoadRecorder::noteLoad(const std::filesystem::path& url, const MLModelConfiguration& configuration) {
    std::lock_guard guard(recorderLock());
    for (MLModelLoadRecorder* recorder : activeRecorders()) {
        recorder->records_.push_back({url, configuration.functionName(), configuration.computeUnits(),
                                      configuration.allowLowPrecisionAccumulationOnGPU()});
    }
}

}  // namespace platform::ml
