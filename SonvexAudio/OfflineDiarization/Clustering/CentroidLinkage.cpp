#include "SonvexAudio/OfflineDiarization/Clustering/CentroidLinkage.hpp"

#include "SonvexAudio/OfflineDiarization/Clustering/SquaredDistances.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <limits>
#include <new>
#include <optional>
#include <vector>

namespace {

using Node = std::uint32_t;
using sonvex::NaNDistanceError;

constexpr std::uint64_t kSizeLimit = std::uint64_t{1} << 31;

struct Merge {
    Node a;
    Node b;
    double squaredDistance;
};

// Working state of one run. Nodes 0 … N-1 are the points, node N + k is the
// cluster made by merge k. Every node below the newest one keeps a candidate:
// a lower-numbered node believed to be its nearest lower neighbour, with the
// squared distance to it. Candidates only ever point downward and every new
// node takes the highest number so far, so no node's candidate set grows: a
// stored distance stays a lower bound of the true one after deletions and is
// recomputed only when its node reaches the top of the heap with a dead
// candidate.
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
          scanDistances_(slotCapacity(pointCount)) {
        merges_.reserve(pointCount - 1);
        if (sonvex::InterleavedRows::available()) {
            slots_.emplace(slotCapacity(pointCount), dimension);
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
    // Nearest lower-numbered point of every point; the first of equal distances wins.
    void initialCandidates() {
        if (slots_) {
            for (std::size_t i = 0; i < n_; ++i) appendSlot(static_cast<Node>(i));
        }
        for (std::size_t i = 1; i < n_; ++i) {
            // Every point before i: a contiguous run of rows.
            if (slots_) {
                slots_->squaredDistances(rows_[i], i, scanDistances_.data());
            } else {
                sonvex::squaredDistances(rows_[i], rows_.data(), i, d_, scanDistances_.data());
            }
            std::size_t best = 0;
            for (std::size_t j = 0; j < i; ++j) {
                if (std::isnan(scanDistances_[j])) throw NaNDistanceError{};
                if (scanDistances_[j] < scanDistances_[best]) best = j;
            }
            candidate_[i] = static_cast<Node>(best);
            candidateDistance_[i] = scanDistances_[best];
        }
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
        sonvex::squaredDistances(rows_[node], scanRows_.data(), count, d_, scanDistances_.data());
        std::size_t best = 0;
        for (std::size_t k = 0; k < count; ++k) {
            if (std::isnan(scanDistances_[k])) throw NaNDistanceError{};
            if (scanDistances_[k] < scanDistances_[best]) best = k;
        }
        candidate_[node] = scanNodes_[best];
        candidateDistance_[node] = scanDistances_[best];
    }

    // The same scan over the slots: active nodes in increasing number, with
    // the slots of merged nodes computed along and skipped.
    void nearestActiveSlotBelow(Node node, Node limit) {
        const std::size_t count =
            static_cast<std::size_t>(std::lower_bound(slotNode_.begin(), slotNode_.end(), limit) - slotNode_.begin());
        slots_->squaredDistances(rows_[node], count, scanDistances_.data());
        std::size_t best = count;
        for (std::size_t slot = 0; slot < count; ++slot) {
            if (!slotAlive_[slot]) continue;
            const double distance = scanDistances_[slot];
            if (std::isnan(distance)) throw NaNDistanceError{};
            if (best == count || distance < scanDistances_[best]) best = slot;
        }
        candidate_[node] = slotNode_[best];
        candidateDistance_[node] = scanDistances_[best];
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
        // Keep scans dense: once merged nodes outnumber active ones, move
        // the active rows down. Each merge removes two nodes and adds one,
        // so at most a third more slots are used between compactions.
        if (slots_->size() - liveSlots_ > liveSlots_) compactSlots();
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
            nearestActiveBelow(a, a);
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
    std::vector<double> centroids_;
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
};

// Whether the working memory of a run can be addressed at all; beyond that
// the allocation is not even attempted.
bool workingMemoryFits(std::uint64_t n, std::uint64_t d) {
    const std::uint64_t limit = std::numeric_limits<std::size_t>::max() / 4;
    // The centroids of the new nodes and the interleaved copy of the active
    // rows (at most 4n/3 + 12 slots): below 2^64 values, as n, d < 2^31.
    const std::uint64_t values = (3 * n + 12) * d;
    return values <= limit / sizeof(double) && n <= limit / 64;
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
