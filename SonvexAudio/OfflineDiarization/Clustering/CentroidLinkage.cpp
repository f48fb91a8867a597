#include "SonvexAudio/OfflineDiarization/Clustering/CentroidLinkage.hpp"

#include "SonvexAudio/OfflineDiarization/Clustering/SquaredDistances.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <limits>
#include <mutex>
#include <new>
#include <optional>
#include <thread>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "Platform/System/Processors.hpp"

namespace {

using Node = std::uint32_t;
using sonvex::NaNDistanceError;

constexpr std::uint64_t kSizeLimit = std::uint64_t{1} << 31;

struct Merge {
    Node a;
    Node b;
    double squaredDistance;
};

// The selection steps of a bounded scan (see CentroidLinkage::keepFromBounds)
// over float values approximate[0 … count), where alive[slot] (all slots when
// alive is null) says which take part.
constexpr std::size_t kKept = 16;

// Inserts `value` among the `held` smallest kept so far, sorted; an equal
// value goes after those already there.
inline void insertSmallest(float value, float* smallest, std::size_t& held) {
    std::size_t at = held < kKept ? held++ : kKept - 1;
    while (at > 0 && value < smallest[at - 1]) {
        smallest[at] = smallest[at - 1];
        --at;
    }
    smallest[at] = value;
}

// The kKept smallest values of the live slots, sorted, into smallest[0 …
// held). Returns false when any value, live or not, is not finite.
bool smallestValuesPortable(const float* approximate, const char* alive, std::size_t count, float* smallest,
                            std::size_t& held) {
    for (std::size_t slot = 0; slot < count; ++slot) {
        const float value = approximate[slot];
        if (!(value <= std::numeric_limits<float>::max())) return false;
        if ((alive != nullptr && alive[slot] == 0) || (held == kKept && !(value < smallest[kKept - 1]))) continue;
        insertSmallest(value, smallest, held);
    }
    return true;
}

// Splits the live slots at `admitted`: those at or below it are listed in
// near (in increasing order, nearCount of them), the smallest value of those
// above goes into `skipped`.
void splitAtAdmittedPortable(const float* approximate, const char* alive, std::size_t count, float admitted,
                             std::size_t* near, std::size_t& nearCount, float& skipped) {
    float smallestSkipped = skipped;
    std::size_t listed = 0;
    for (std::size_t slot = 0; slot < count; ++slot) {
        if (alive != nullptr && alive[slot] == 0) continue;
        const float value = approximate[slot];
        if (value > admitted) {
            smallestSkipped = std::min(smallestSkipped, value);
        } else {
            near[listed++] = slot;
        }
    }
    nearCount = listed;
    skipped = smallestSkipped;
}

#if defined(__x86_64__)
bool cpuHasAvx512bw() {
    static const bool has =
        __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vl");
    return has;
}

__attribute__((target("avx512f,avx512bw,avx512vl"), always_inline)) inline __mmask16 liveLanes(const char* alive,
                                                                                               std::size_t slot) {
    if (alive == nullptr) return 0xffff;
    return _mm_test_epi8_mask(_mm_loadu_si128(reinterpret_cast<const __m128i*>(alive + slot)), _mm_set1_epi8(-1));
}

// smallestValuesPortable sixteen slots a step: a step only goes lane by
// lane, in slot order, through the live lanes below the current threshold,
// so the insertions are the same. A first pass takes each lane's smallest
// live value: these are sixteen different slots, so the kKept smallest of
// all are at most the largest of them, and values above it need no look.
// (Without it, values that fall along the slots, as a new cluster's
// distances to ever larger and closer clusters do, would each be inserted.)
__attribute__((target("avx512f,avx512bw,avx512vl"))) bool smallestValuesAvx512(const float* approximate,
                                                                               const char* alive, std::size_t count,
                                                                               float* smallest, std::size_t& held) {
    const __m512 largest = _mm512_set1_ps(std::numeric_limits<float>::max());
    __m512 laneSmallest = _mm512_set1_ps(std::numeric_limits<float>::infinity());
    const std::size_t whole = count / 16 * 16;
    for (std::size_t slot = 0; slot < whole; slot += 16) {
        const __m512 values = _mm512_loadu_ps(approximate + slot);
        if (_mm512_cmp_ps_mask(values, largest, _CMP_LE_OQ) != 0xffff) return false;
        laneSmallest = _mm512_mask_min_ps(laneSmallest, liveLanes(alive, slot), laneSmallest, values);
    }
    float perLane[16];
    _mm512_storeu_ps(perLane, laneSmallest);
    float ceiling = perLane[0];
    for (const float lane : perLane) ceiling = std::max(ceiling, lane);
    const __m512 above = _mm512_set1_ps(ceiling);
    for (std::size_t slot = 0; slot < whole; slot += 16) {
        const __m512 values = _mm512_loadu_ps(approximate + slot);
        __mmask16 lanes = liveLanes(alive, slot) & _mm512_cmp_ps_mask(values, above, _CMP_LE_OQ);
        if (held == kKept) lanes &= _mm512_cmp_ps_mask(values, _mm512_set1_ps(smallest[kKept - 1]), _CMP_LT_OQ);
        while (lanes != 0) {
            const float value = approximate[slot + static_cast<std::size_t>(__builtin_ctz(lanes))];
            lanes &= static_cast<__mmask16>(lanes - 1);
            if (held == kKept && !(value < smallest[kKept - 1])) continue;
            insertSmallest(value, smallest, held);
        }
    }
    return smallestValuesPortable(approximate + whole, alive == nullptr ? nullptr : alive + whole, count - whole,
                                  smallest, held);
}

// splitAtAdmittedPortable sixteen slots a step. `near` has room for count +
// 8 values: each step stores whole vectors of slot numbers and keeps those of
// the near lanes.
__attribute__((target("avx512f,avx512bw,avx512vl"))) void splitAtAdmittedAvx512(const float* approximate,
                                                                                const char* alive, std::size_t count,
                                                                                float admitted, std::size_t* near,
                                                                                std::size_t& nearCount,
                                                                                float& skipped) {
    const __m512 threshold = _mm512_set1_ps(admitted);
    __m512 smallestSkipped = _mm512_set1_ps(skipped);
    const __m512i steps = _mm512_setr_epi64(0, 1, 2, 3, 4, 5, 6, 7);
    std::size_t listed = 0;
    std::size_t slot = 0;
    for (; slot + 16 <= count; slot += 16) {
        const __m512 values = _mm512_loadu_ps(approximate + slot);
        const __mmask16 live = liveLanes(alive, slot);
        const __mmask16 above = _mm512_cmp_ps_mask(values, threshold, _CMP_GT_OQ);
        smallestSkipped = _mm512_mask_min_ps(smallestSkipped, live & above, smallestSkipped, values);
        const auto listedLanes = static_cast<__mmask16>(live & ~above);
        if (listedLanes == 0) continue;
        for (std::size_t half = 0; half < 2; ++half) {
            const auto lanes = static_cast<__mmask8>(listedLanes >> (8 * half));
            if (lanes == 0) continue;
            const __m512i slots = _mm512_add_epi64(_mm512_set1_epi64(static_cast<long long>(slot + 8 * half)), steps);
            _mm512_storeu_si512(near + listed, _mm512_maskz_compress_epi64(lanes, slots));
            listed += static_cast<std::size_t>(__builtin_popcount(lanes));
        }
    }
    // (Lane by lane: gcc warns about the undefined register its reduction reads.)
    float lanes[16];
    _mm512_storeu_ps(lanes, smallestSkipped);
    float rest = lanes[0];
    for (const float lane : lanes) rest = std::min(rest, lane);
    std::size_t tail = 0;
    splitAtAdmittedPortable(approximate + slot, alive == nullptr ? nullptr : alive + slot, count - slot, admitted,
                            near + listed, tail, rest);
    for (std::size_t i = listed; i < listed + tail; ++i) near[i] += slot;
    nearCount = listed + tail;
    skipped = rest;
}
#endif

bool smallestValues(const float* approximate, const char* alive, std::size_t count, float* smallest,
                    std::size_t& held) {
#if defined(__x86_64__)
    if (cpuHasAvx512bw()) return smallestValuesAvx512(approximate, alive, count, smallest, held);
#endif
    return smallestValuesPortable(approximate, alive, count, smallest, held);
}

void splitAtAdmitted(const float* approximate, const char* alive, std::size_t count, float admitted, std::size_t* near,
                     std::size_t& nearCount, float& skipped) {
#if defined(__x86_64__)
    if (cpuHasAvx512bw()) {
        splitAtAdmittedAvx512(approximate, alive, count, admitted, near, nearCount, skipped);
        return;
    }
#endif
    splitAtAdmittedPortable(approximate, alive, count, admitted, near, nearCount, skipped);
}

// Threads that share out the distance scans of one run and are joined when
// the run ends. Between scans they wait on a condition variable; run() hands
// each of them one part of the work and does part 0 itself.
class ScanPool {
public:
    explicit ScanPool(std::size_t threads) {
        try {
            for (std::size_t t = 1; t < threads; ++t) workers_.emplace_back([this, t] { serve(t); });
        } catch (...) {
            // No more threads to be had: the ones started share the work.
        }
    }
    ~ScanPool() {
        {
            std::lock_guard guard(lock_);
            stopping_ = true;
        }
        wake_.notify_all();
        for (auto& worker : workers_) worker.join();
    }
    ScanPool(const ScanPool&) = delete;
    ScanPool& operator=(const ScanPool&) = delete;

    std::size_t parts() const { return workers_.size() + 1; }

    // Calls body(part) for every part, in parallel; rethrows the first
    // exception any part threw.
    template <class Body>
    void run(const Body& body) {
        if (workers_.empty()) {
            body(std::size_t{0});
            return;
        }
        const std::function<void(std::size_t)> task = [&body](std::size_t part) { body(part); };
        {
            std::lock_guard guard(lock_);
            task_ = &task;
            pending_ = workers_.size();
            failure_ = nullptr;
            ++generation_;
        }
        wake_.notify_all();
        std::exception_ptr own;
        try {
            body(std::size_t{0});
        } catch (...) {
            own = std::current_exception();
        }
        std::unique_lock guard(lock_);
        done_.wait(guard, [&] { return pending_ == 0; });
        task_ = nullptr;
        if (own) std::rethrow_exception(own);
        if (failure_) std::rethrow_exception(failure_);
    }

private:
    void serve(std::size_t part) {
        std::uint64_t seen = 0;
        for (;;) {
            const std::function<void(std::size_t)>* task = nullptr;
            {
                std::unique_lock guard(lock_);
                wake_.wait(guard, [&] { return stopping_ || generation_ != seen; });
                if (stopping_) return;
                seen = generation_;
                task = task_;
            }
            std::exception_ptr thrown;
            try {
                (*task)(part);
            } catch (...) {
                thrown = std::current_exception();
            }
            {
                std::lock_guard guard(lock_);
                if (thrown && !failure_) failure_ = thrown;
                if (--pending_ == 0) done_.notify_one();
            }
        }
    }

    std::vector<std::thread> workers_;
    std::mutex lock_;
    std::condition_variable wake_;
    std::condition_variable done_;
    const std::function<void(std::size_t)>* task_ = nullptr;
    std::size_t pending_ = 0;
    std::uint64_t generation_ = 0;
    bool stopping_ = false;
    std::exception_ptr failure_;
};

// Working state of one run. Nodes 0 … N-1 are the points, node N + k is the
// cluster made by merge k. Every node below the newest one keeps a candidate:
// a lower-numbered node believed to be its nearest lower neighbour, with the
// squared distance to it. Candidates only ever point downward and every new
// node takes the highest number so far, so no node's candidate set grows: a
// stored distance stays a lower bound of the true one after deletions and is
// recomputed only when its node reaches the top of the heap with a dead
// candidate.
//
// Because a node's lower neighbours only ever leave and never change, every
// scan also keeps the nearest few it saw, in scan order among equals, and the
// smallest distance among the rest: when the candidate dies, the first kept
// node still active is what a new scan would choose, as long as it is closer
// than everything not kept. Only when the kept ones run out is the node
// scanned again.
class CentroidLinkage {
public:
    CentroidLinkage(const double* points, std::size_t pointCount, std::size_t dimension)
        : points_(points),
          n_(pointCount),
          d_(dimension),
          nodeCount_(2 * pointCount - 1),
          centroids_((pointCount - 1) * dimension),
          rows_(nodeCount_),
          counts_(nodeCount_, 1),
          candidate_(nodeCount_, 0),
          candidateDistance_(nodeCount_, 0.0),
          heap_(pointCount - 1),
          heapPosition_(nodeCount_, 0),
          next_(nodeCount_ + 1),
          previous_(nodeCount_ + 1),
          scanNodes_(pointCount),
          scanRows_(pointCount),
          scanDistances_(slotCapacity(pointCount)),
          keptNode_(nodeCount_ * kKept),
          keptDistance_(nodeCount_ * kKept),
          keptSize_(nodeCount_, 0),
          keptCurrent_(nodeCount_, 0),
          keptBound_(nodeCount_, 0.0),
          pool_(threadCount(pointCount, dimension)) {
        merges_.reserve(pointCount - 1);
        if (sonvex::InterleavedRows::available()) {
            double largest = 0.0;
            for (std::size_t i = 0; i < pointCount * dimension; ++i) largest = std::max(largest, std::abs(points[i]));
            // With half copies, the few exact distances come from the rows
            // where they lie, and compaction moves only the half copies.
            slots_.emplace(slotCapacity(pointCount), dimension, largest, false);
            if (slots_->approximates()) scratch_ = BoundScratch(slotCapacity(pointCount), 1);
            slotNode_.reserve(slotCapacity(pointCount));
            slotAlive_.reserve(slotCapacity(pointCount));
            slotOfNode_.assign(nodeCount_, 0);
        }
        for (std::size_t i = 0; i < n_; ++i) rows_[i] = points_ + i * d_;
        for (std::size_t k = 0; k + 1 < n_; ++k) rows_[n_ + k] = centroids_.data() + k * d_;
    }

    void run() {
        initialCandidates();
        buildHeap();
        initialActiveList();
        const Node last = static_cast<Node>(nodeCount_ - 1);
        for (Node i = static_cast<Node>(n_); i <= last; ++i) mergeClosestPair(i, i == last);
    }

    // Rows (smaller node, larger node, distance, size) in the order of the merges.
    void write(double* output) const {
        for (std::size_t k = 0; k < merges_.size(); ++k) {
            const Merge& m = merges_[k];
            const Node low = m.a < m.b ? m.a : m.b;
            const Node high = m.a < m.b ? m.b : m.a;
            output[4 * k + 0] = static_cast<double>(low);
            output[4 * k + 1] = static_cast<double>(high);
            output[4 * k + 2] = std::sqrt(m.squaredDistance);
            output[4 * k + 3] = static_cast<double>(counts_[low]) + static_cast<double>(counts_[high]);
        }
    }

private:
    // Nearest lower-numbered point of every point; the first of equal
    // distances wins. The points are independent of one another, so they are
    // shared out among threads that live for this step only.
    void initialCandidates() {
        if (slots_) {
            for (std::size_t i = 0; i < n_; ++i) appendSlot(static_cast<Node>(i));
        }
        // Four distance rows per thread: with the interleaved layout four
        // neighbouring points are scanned together, each row read once.
        std::vector<std::vector<double>> buffers(4 * pool_.parts());
        buffers[0].swap(scanDistances_);
        for (std::size_t part = 1; part < buffers.size(); ++part) buffers[part].resize(buffers[0].size());
        std::atomic<std::size_t> nextPoint{n_};
        std::atomic<bool> failed{false};
        const auto keep = [&](std::size_t i, const double* distances) {
            Kept kept = beginKept(static_cast<Node>(i));
            for (std::size_t j = 0; j < i; ++j) {
                if (std::isnan(distances[j])) throw NaNDistanceError{};
                kept.offer(static_cast<Node>(j), distances[j]);
            }
            finishKept(static_cast<Node>(i), kept);
        };
        pool_.run([&](std::size_t part) {
            double* distances = buffers[4 * part].data();
            double* const group[4] = {buffers[4 * part].data(), buffers[4 * part + 1].data(),
                                      buffers[4 * part + 2].data(), buffers[4 * part + 3].data()};
            BoundScratch bounded;
            if (slots_ && slots_->approximates()) bounded = BoundScratch(n_, 4);
            float* const approximations[4] = {bounded.approximate[0].data(), bounded.approximate[1].data(),
                                              bounded.approximate[2].data(), bounded.approximate[3].data()};
            try {
                // Largest first: the scans shrink toward the end, which keeps
                // the threads busy until the last one.
                for (;;) {
                    if (failed.load(std::memory_order_relaxed)) return;
                    const std::size_t taken = nextPoint.fetch_sub(kInitialChunk, std::memory_order_relaxed);
                    if (taken <= 1 || taken > n_) return;
                    const std::size_t low = taken > kInitialChunk ? taken - kInitialChunk : 1;
                    // Points low … taken - 1, highest first.
                    std::size_t top = taken;
                    if (slots_) {
                        // Four points at once against the rows below the
                        // highest; each keeps only the rows below itself.
                        while (top >= low + 4) {
                            const std::size_t i = top - 1;
                            const double* queries[4] = {rows_[i], rows_[i - 1], rows_[i - 2], rows_[i - 3]};
                            bool kept = false;
                            if (!bounded.approximate[0].empty() && i >= kBoundedScan &&
                                slots_->approximateSquaredDistances(queries, 4, 0, i, approximations)) {
                                kept = true;
                                for (std::size_t q = 0; q < 4; ++q) {
                                    // Points whose float values fail take the exact scan alone.
                                    const auto below = static_cast<Node>(i - q);
                                    if (!keepFromBounds(below, below, approximations[q], nullptr, bounded)) {
                                        exactBelow(below, distances);
                                        keep(below, distances);
                                    }
                                }
                            }
                            if (!kept && slots_->exact()) {
                                slots_->squaredDistances4(queries, i, group);
                                for (std::size_t q = 0; q < 4; ++q) keep(i - q, group[q]);
                            } else if (!kept) {
                                for (std::size_t q = 0; q < 4; ++q) {
                                    exactBelow(i - q, distances);
                                    keep(i - q, distances);
                                }
                            }
                            top -= 4;
                        }
                    }
                    for (std::size_t i = top; i-- > low;) {
                        exactBelow(i, distances);
                        keep(i, distances);
                    }
                }
            } catch (...) {
                failed.store(true, std::memory_order_relaxed);
                throw;
            }
        });
        buffers[0].swap(scanDistances_);
    }

    // Exact distances from point i to every point below it (while the slots
    // are the points, in order).
    void exactBelow(std::size_t i, double* distances) const {
        if (slots_ && slots_->exact()) {
            slots_->squaredDistances(rows_[i], i, distances);
        } else {
            sonvex::squaredDistances(rows_[i], rows_.data(), i, d_, distances);
        }
    }

    // Threads for the scans: below a few hundred thousand values a scan
    // takes less than waking a thread.
    static std::size_t threadCount(std::size_t n, std::size_t d) {
        if (n * d < 128 * 1024) return 1;
        // A process pinned to one core gains nothing from threads.
        return std::min<std::size_t>(platform::usableProcessorCount(), 8);
    }

    // Distances from `query` to slots [0, count), split between the pool's
    // threads in whole blocks of four when the scan is long enough.
    void slotDistances(const double* query, std::size_t count, double* out) {
        const std::size_t parts = pool_.parts();
        if (parts == 1 || count * d_ < kParallelScan) {
            slots_->squaredDistances(query, count, out);
            return;
        }
        const std::size_t blocks = (count + 3) / 4;
        pool_.run([&](std::size_t part) {
            const std::size_t first = blocks * part / parts * 4;
            const std::size_t last = std::min(count, blocks * (part + 1) / parts * 4);
            if (first < last) slots_->squaredDistances(query, first, last - first, out);
        });
    }

    void rowDistances(const double* query, std::size_t count, double* out) {
        const std::size_t parts = pool_.parts();
        if (parts == 1 || count * d_ < kParallelScan) {
            sonvex::squaredDistances(query, scanRows_.data(), count, d_, out);
            return;
        }
        pool_.run([&](std::size_t part) {
            const std::size_t first = count * part / parts;
            const std::size_t last = count * (part + 1) / parts;
            if (first < last) sonvex::squaredDistances(query, scanRows_.data() + first, last - first, d_, out + first);
        });
    }

    // The nearest few lower neighbours of one node, gathered during a scan in
    // increasing node order: sorted by distance, equal distances in scan
    // order, with `bound` the smallest distance of those not kept.
    struct Kept {
        Node* nodes;
        double* distances;
        std::size_t size = 0;
        double bound = std::numeric_limits<double>::infinity();

        void offer(Node node, double distance) {
            if (size == kKept) {
                if (!(distance < distances[kKept - 1])) {
                    bound = std::min(bound, distance);
                    return;
                }
                bound = std::min(bound, distances[kKept - 1]);
                --size;
            }
            std::size_t at = size;
            while (at > 0 && distance < distances[at - 1]) {
                nodes[at] = nodes[at - 1];
                distances[at] = distances[at - 1];
                --at;
            }
            nodes[at] = node;
            distances[at] = distance;
            ++size;
        }
    };

    Kept beginKept(Node node) {
        return Kept{keptNode_.data() + static_cast<std::size_t>(node) * kKept,
                    keptDistance_.data() + static_cast<std::size_t>(node) * kKept};
    }

    void finishKept(Node node, const Kept& kept) {
        keptSize_[node] = static_cast<std::uint8_t>(kept.size);
        keptCurrent_[node] = 0;
        keptBound_[node] = kept.bound;
        candidate_[node] = kept.nodes[0];
        candidateDistance_[node] = kept.distances[0];
    }

    // Moves the candidate of `node` to the next kept node that is still
    // active, when that is certainly what a new scan would find.
    bool nextKept(Node node) {
        const std::size_t base = static_cast<std::size_t>(node) * kKept;
        std::size_t at = keptCurrent_[node] + 1u;
        while (at < keptSize_[node] && !isActive(keptNode_[base + at])) ++at;
        if (at >= keptSize_[node] || !(keptDistance_[base + at] < keptBound_[node])) return false;
        keptCurrent_[node] = static_cast<std::uint8_t>(at);
        candidate_[node] = keptNode_[base + at];
        candidateDistance_[node] = keptDistance_[base + at];
        return true;
    }

    // Nearest active node below `limit`: the scan starts at the head of the
    // active list and walks upward; only a strictly smaller distance replaces.
    void nearestActiveBelow(Node node, Node limit) {
        if (slots_) {
            nearestActiveSlotBelow(node, limit);
            return;
        }
        std::size_t count = 0;
        for (Node j = head_; j < limit; j = next_[j]) {
            scanNodes_[count] = j;
            scanRows_[count] = rows_[j];
            ++count;
        }
        rowDistances(rows_[node], count, scanDistances_.data());
        Kept kept = beginKept(node);
        for (std::size_t k = 0; k < count; ++k) {
            if (std::isnan(scanDistances_[k])) throw NaNDistanceError{};
            kept.offer(scanNodes_[k], scanDistances_[k]);
        }
        finishKept(node, kept);
    }

    // The same scan over the slots: active nodes in increasing number, with
    // the slots of merged nodes computed along and skipped.
    void nearestActiveSlotBelow(Node node, Node limit) {
        const std::size_t count =
            static_cast<std::size_t>(std::lower_bound(slotNode_.begin(), slotNode_.end(), limit) - slotNode_.begin());
        if (count >= kBoundedScan && slots_->approximates() && nearestByBounds(node, count)) return;
        if (!slots_->exact()) {
            // The active ones among the slots, from their own rows.
            std::size_t listed = 0;
            for (std::size_t slot = 0; slot < count; ++slot) {
                if (!slotAlive_[slot]) continue;
                scanNodes_[listed] = slotNode_[slot];
                scanRows_[listed] = rows_[slotNode_[slot]];
                ++listed;
            }
            rowDistances(rows_[node], listed, scanDistances_.data());
            Kept kept = beginKept(node);
            for (std::size_t k = 0; k < listed; ++k) kept.offer(scanNodes_[k], scanDistances_[k]);
            finishKept(node, kept);
            return;
        }
        slotDistances(rows_[node], count, scanDistances_.data());
        Kept kept = beginKept(node);
        for (std::size_t slot = 0; slot < count; ++slot) {
            if (!slotAlive_[slot]) continue;
            const double distance = scanDistances_[slot];
            if (std::isnan(distance)) throw NaNDistanceError{};
            kept.offer(slotNode_[slot], distance);
        }
        finishKept(node, kept);
    }

    // The same result from the half-precision copies: their bounds leave only the
    // slots that can be among the nearest kKept, and only those get the
    // exact distance. The kKept-th smallest upper bound T is at least the
    // kKept-th smallest exact distance, so a slot whose lower bound is above
    // T is farther than every node the full scan would keep, ties included;
    // offered in scan order, the exact ones give the same kept nodes. Their
    // lower bounds stand in for the distances of those skipped, which can
    // only lower the bound of the rest: nextKept then rescans where it might
    // not have needed to, and finds the same node. Returns false, having
    // changed nothing, when the copies cannot bound the distances.
    bool nearestByBounds(Node node, std::size_t count) {
        if (!slotApproximations(rows_[node], count)) return false;
        return keepFromBounds(node, count, scratch_.approximate[0].data(), slotAlive_.data(), scratch_);
    }

    // Room for the float distances of four queries and the selection that
    // follows.
    struct BoundScratch {
        std::vector<float> approximate[4];
        std::vector<std::size_t> near;
        std::vector<const double*> nearRows;
        std::vector<double> exact;

        BoundScratch() = default;
        // near has room for every slot and the spare vector the selection
        // may write past the last one.
        BoundScratch(std::size_t slots, std::size_t queries) {
            for (std::size_t q = 0; q < queries; ++q) approximate[q].resize(slots);
            near.resize(slots + 8);
            nearRows.reserve(slots);
            exact.reserve(slots);
        }
    };

    // The kept neighbours of `node` among slots [0, count) for which
    // alive[slot] is set (every slot when alive is null), from the float values approximate[…] of their
    // distances. Returns false, having changed nothing, when a float value
    // is not finite.
    bool keepFromBounds(Node node, std::size_t count, const float* approximate, const char* alive,
                        BoundScratch& scratch) {
        // The kKept smallest float values, sorted: every bound grows with
        // the float value, so the kKept-th of them has the kKept-th smallest
        // upper bound.
        float smallest[kKept];
        std::size_t held = 0;
        if (!smallestValues(approximate, alive, count, smallest, held)) return false;
        const sonvex::InterleavedRows::Bounds bounds = slots_->bounds(rows_[node]);
        const float admitted = held == kKept ? bounds.largestAdmitted(bounds.upper(smallest[kKept - 1]))
                                             : std::numeric_limits<float>::infinity();
        float skipped = std::numeric_limits<float>::infinity();
        std::size_t nearCount = 0;
        splitAtAdmitted(approximate, alive, count, admitted, scratch.near.data(), nearCount, skipped);
        // The exact distances from the rows themselves, each read in one
        // piece, rather than from the interleaved blocks, which would bring
        // in four rows for every one wanted: each value is the same in-order
        // sum.
        scratch.exact.resize(nearCount);
        scratch.nearRows.resize(nearCount);
        for (std::size_t i = 0; i < nearCount; ++i) scratch.nearRows[i] = rows_[slotNode_[scratch.near[i]]];
        sonvex::squaredDistances(rows_[node], scratch.nearRows.data(), nearCount, d_, scratch.exact.data());
        Kept kept = beginKept(node);
        for (std::size_t i = 0; i < nearCount; ++i) kept.offer(slotNode_[scratch.near[i]], scratch.exact[i]);
        if (skipped != std::numeric_limits<float>::infinity()) kept.bound = std::min(kept.bound, bounds.lower(skipped));
        finishKept(node, kept);
        return true;
    }

    // Float distances from `query` to slots [0, count), split like
    // slotDistances, in whole blocks of eight.
    bool slotApproximations(const double* query, std::size_t count) {
        float* const out = scratch_.approximate[0].data();
        const std::size_t parts = pool_.parts();
        if (parts == 1 || count * d_ < 2 * kParallelScan) {
            return slots_->approximateSquaredDistances(&query, 1, 0, count, &out);
        }
        const std::size_t blocks = (count + 7) / 8;
        std::atomic<bool> representable{true};
        pool_.run([&](std::size_t part) {
            const std::size_t first = blocks * part / parts * 8;
            const std::size_t last = std::min(count, blocks * (part + 1) / parts * 8);
            if (first < last && !slots_->approximateSquaredDistances(&query, 1, first, last - first, &out)) {
                representable.store(false, std::memory_order_relaxed);
            }
        });
        return representable.load(std::memory_order_relaxed);
    }

    // Room for the points and the new nodes made between two compactions
    // (see removeSlot), in whole blocks of four.
    static std::size_t slotCapacity(std::size_t n) { return (n + n / 3 + 8 + 3) / 4 * 4; }

    void appendSlot(Node node) {
        if (slots_->size() == slots_->capacity()) compactSlots();
        slotOfNode_[node] = static_cast<Node>(slots_->size());
        slotNode_.push_back(node);
        slotAlive_.push_back(1);
        slots_->append(rows_[node]);
        ++liveSlots_;
    }

    void removeSlot(Node node) {
        slotAlive_[slotOfNode_[node]] = 0;
        --liveSlots_;
        // Keep scans dense: once the merged nodes' slots outnumber 4 √L
        // (L active ones), move the active rows down. A move costs a few
        // times what a scan reads of a slot and every merge scans them all,
        // so compacting after some √L merges balances the two. (appendSlot
        // compacts too when every slot is taken.)
        const std::size_t merged = slots_->size() - liveSlots_;
        if (merged * merged > 16 * liveSlots_) compactSlots();
    }

    void compactSlots() {
        std::size_t to = 0;
        for (std::size_t from = 0; from < slots_->size(); ++from) {
            if (!slotAlive_[from]) continue;
            if (from != to) {
                slots_->move(from, to);
                slotNode_[to] = slotNode_[from];
                slotAlive_[to] = 1;
                slotOfNode_[slotNode_[to]] = static_cast<Node>(to);
            }
            ++to;
        }
        slots_->truncate(to);
        slotNode_.resize(to);
        slotAlive_.resize(to);
    }

    void buildHeap() {
        heapSize_ = n_ - 1;
        for (std::size_t s = 0; s < heapSize_; ++s) {
            heap_[s] = static_cast<Node>(s + 1);
            heapPosition_[s + 1] = static_cast<Node>(s);
        }
        for (std::ptrdiff_t s = static_cast<std::ptrdiff_t>(heapSize_ / 2) - 1; s >= 0; --s) {
            siftDown(static_cast<std::size_t>(s));
        }
    }

    // Every node, created or not, is linked from the start: new nodes take the
    // highest number so far, so walks bounded by a node number never reach
    // nodes that do not exist yet. A zero successor marks a removed node.
    void initialActiveList() {
        for (std::size_t k = 0; k <= nodeCount_; ++k) {
            next_[k] = static_cast<Node>(k + 1);
            previous_[k] = k == 0 ? 0 : static_cast<Node>(k - 1);
        }
        head_ = 0;
    }

    bool isActive(Node node) const { return next_[node] != 0; }

    void removeActive(Node node) {
        if (node == head_) {
            head_ = next_[node];
        } else {
            next_[previous_[node]] = next_[node];
        }
        previous_[next_[node]] = previous_[node];
        next_[node] = 0;
    }

    void mergeClosestPair(Node i, bool lastMerge) {
        Node a = heap_[0];
        Node b = candidate_[a];
        while (!isActive(b)) {
            if (!nextKept(a)) nearestActiveBelow(a, a);
            siftDown(heapPosition_[a]);
            a = heap_[0];
            b = candidate_[a];
        }

        removeActive(a);
        removeActive(b);
        merges_.push_back({a, b, candidateDistance_[a]});
        if (lastMerge) return;
        if (slots_) {
            removeSlot(a);
            removeSlot(b);
        }

        const double countA = counts_[a];
        const double countB = counts_[b];
        const double total = countA + countB;
        const double* rowA = rows_[a];
        const double* rowB = rows_[b];
        double* rowI = centroids_.data() + (i - n_) * d_;
        for (std::size_t k = 0; k < d_; ++k) rowI[k] = (rowA[k] * countA + rowB[k] * countB) / total;
        counts_[i] = counts_[a] + counts_[b];
        nearestActiveBelow(i, i);
        if (slots_) appendSlot(i);

        // b leaves the heap, or, when b was the head, the new head, which has
        // no lower neighbour any more; i then takes a's slot.
        heapRemove(head_ > b ? head_ : b);
        heapReplace(a, i);
    }

    double key(std::size_t slot) const { return candidateDistance_[heap_[slot]]; }

    void swapSlots(std::size_t s, std::size_t t) {
        const Node u = heap_[s];
        heap_[s] = heap_[t];
        heap_[t] = u;
        heapPosition_[heap_[s]] = static_cast<Node>(s);
        heapPosition_[heap_[t]] = static_cast<Node>(t);
    }

    // The comparisons below decide ties; keep their order and strictness.
    void siftDown(std::size_t slot) {
        for (;;) {
            const std::size_t left = 2 * slot + 1;
            if (left >= heapSize_) return;
            const std::size_t right = left + 1;
            const bool hasRight = right < heapSize_;
            const bool leftSmaller = key(left) < key(slot);
            const bool rightSmaller = hasRight && key(right) < key(slot);
            if (!leftSmaller && !rightSmaller) return;
            const std::size_t child = hasRight && key(right) < key(left) ? right : left;
            swapSlots(slot, child);
            slot = child;
        }
    }

    void siftUp(std::size_t slot) {
        while (slot > 0) {
            const std::size_t parent = (slot - 1) / 2;
            if (!(key(slot) < key(parent))) return;
            swapSlots(slot, parent);
            slot = parent;
        }
    }

    void heapRemove(Node node) {
        const std::size_t slot = heapPosition_[node];
        const double removedKey = candidateDistance_[node];
        --heapSize_;
        if (slot == heapSize_) return;
        heap_[slot] = heap_[heapSize_];
        heapPosition_[heap_[slot]] = static_cast<Node>(slot);
        if (key(slot) <= removedKey) {
            siftUp(slot);
        } else {
            siftDown(slot);
        }
    }

    void heapReplace(Node old, Node replacement) {
        const std::size_t slot = heapPosition_[old];
        const double oldKey = candidateDistance_[old];
        heap_[slot] = replacement;
        heapPosition_[replacement] = static_cast<Node>(slot);
        if (candidateDistance_[replacement] <= oldKey) {
            siftUp(slot);
        } else {
            siftDown(slot);
        }
    }

    const double* points_;
    std::size_t n_;
    std::size_t d_;
    std::size_t nodeCount_;
    platform::LargeVector<double> centroids_;
    std::vector<const double*> rows_;
    std::vector<std::uint32_t> counts_;
    std::vector<Node> candidate_;
    std::vector<double> candidateDistance_;
    std::vector<Node> heap_;
    std::size_t heapSize_ = 0;
    std::vector<Node> heapPosition_;
    std::vector<Node> next_;
    std::vector<Node> previous_;
    Node head_ = 0;
    std::vector<Merge> merges_;
    std::vector<Node> scanNodes_;
    std::vector<const double*> scanRows_;
    std::vector<double> scanDistances_;
    // Active rows in the interleaved layout, when the CPU has the vector unit.
    std::optional<sonvex::InterleavedRows> slots_;
    std::vector<Node> slotNode_;   // node of each slot, increasing
    std::vector<char> slotAlive_;  // whether that node is still active
    std::vector<Node> slotOfNode_;
    std::size_t liveSlots_ = 0;
    // Float distances of one merge's scan from the half copies, and its selection.
    BoundScratch scratch_;
    // The kept neighbours of every node (see Kept): kKept per node.
    static constexpr std::size_t kInitialChunk = 16;
    // Slots from which a scan goes through the float bounds first; below,
    // the exact scan is as quick.
    static constexpr std::size_t kBoundedScan = 64;
    // Values (rows × coordinates) from which one scan is split between
    // threads: enough work to be worth waking them.
    static constexpr std::size_t kParallelScan = 1024 * 1024;
    std::vector<Node> keptNode_;
    std::vector<double> keptDistance_;
    std::vector<std::uint8_t> keptSize_;
    std::vector<std::uint8_t> keptCurrent_;
    std::vector<double> keptBound_;
    ScanPool pool_;
};

// Whether the working memory of a run can be addressed at all; beyond that
// the allocation is not even attempted.
bool workingMemoryFits(std::uint64_t n, std::uint64_t d) {
    const std::uint64_t limit = std::numeric_limits<std::size_t>::max() / 4;
    // The centroids of the new nodes and the interleaved copy of the active
    // rows (at most 4n/3 + 12 slots): below 2^64 values, as n, d < 2^31.
    // Per node: its links, heap place, candidate and kept neighbours.
    const std::uint64_t values = (3 * n + 12) * d;
    return values <= limit / sizeof(double) && n <= limit / 512;
}

}  // namespace

extern "C" int32_t fastcluster_compute_centroid_linkage(const double* points, uint64_t pointCount, uint64_t dimension,
                                                        double* output, uint64_t outputLength) {
    if (points == nullptr) return FASTCLUSTER_NULL_ARGUMENT;
    if (output == nullptr) return FASTCLUSTER_NULL_ARGUMENT;
    if (pointCount == 0) return FASTCLUSTER_OK;
    if (dimension == 0) return FASTCLUSTER_NULL_ARGUMENT;
    if (pointCount >= kSizeLimit || dimension >= kSizeLimit) return FASTCLUSTER_TOO_LARGE;
    if (outputLength < 4 * pointCount - 4) return FASTCLUSTER_SHORT_OUTPUT;
    if (pointCount == 1) return FASTCLUSTER_OK;
    if (!workingMemoryFits(pointCount, dimension)) return FASTCLUSTER_NO_MEMORY;
    try {
        CentroidLinkage linkage(points, static_cast<std::size_t>(pointCount), static_cast<std::size_t>(dimension));
        linkage.run();
        linkage.write(output);
        return FASTCLUSTER_OK;
    } catch (const std::bad_alloc&) {
        return FASTCLUSTER_NO_MEMORY;
    } catch (const NaNDistanceError&) {
        return FASTCLUSTER_NAN;
    } catch (const std::exception&) {
        return FASTCLUSTER_NAN;
    } catch (...) {
        return FASTCLUSTER_UNKNOWN;
    }
}
