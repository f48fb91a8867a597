/*
 * Refines a hard speaker clustering with VBx. run turns the warm-start labels into one-hot
 * responsibility rows, and iterate softens them and then repeats three steps through BLAS:
 * speaker-model posteriors from the responsibilities, new responsibilities from those posteriors
 * and the priors, and new priors. run then takes the argmax of each final row as that vector's
 * label. When run catches a std::exception, it returns the unsmoothed warm start with uniform
 * priors instead. enforceSpeakerCountBounds is a separate later step that swaps the labels for a
 * k-means clustering when the cluster count breaks the given bounds.
 */
#include "SonvexAudio/OfflineDiarization/Clustering/VBxClustering.hpp"

#include "Platform/Json/FloatFormat.hpp"
#include "SonvexAudio/Core/Results/ASRError.hpp"
#include "SonvexAudio/OfflineDiarization/Clustering/KMeansClustering.hpp"

#include <cblas.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <utility>

namespace sonvex {
namespace {

using Rows = MatrixView<const double>;

constexpr double kLogTwoPi = 1.8378770664093453;
// Sharpness of the softmax that turns the one-hot warm start into soft
// responsibilities before the first iteration.
constexpr double kInitialSmoothing = 7.0;
// BLAS takes int sizes and strides, so every count passed to it must fit in int32.
constexpr std::size_t kInt32Limit = static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max());

const AppLogger& boundsLogger() {
    static const AppLogger logger("OfflineVBx");
    return logger;
}

// Holds what iterate returns: the final responsibilities, the priors and one ELBO per iteration
// run.
struct Iteration {
    std::vector<double> gamma;  // N × K
    std::vector<double> pi;
    std::vector<double> elbos;
};

bool positiveFinite(double x) { return x > 0.0 && std::isfinite(x); }

// Makes `row` sum to one; a sum that is not positive and finite gives 1/K.
void normaliseRow(double* row, std::size_t k) {
    double sum = 0.0;
    for (std::size_t s = 0; s < k; ++s) sum += row[s];
    if (positiveFinite(sum)) {
        for (std::size_t s = 0; s < k; ++s) row[s] /= sum;
    } else {
        std::fill(row, row + k, 1.0 / static_cast<double>(k));
    }
}

// The VBx iterations over X (N × D, row-major) from the responsibilities
// gamma (N × K). All products go through BLAS on buffers allocated once.
Iteration iterate(const std::vector<double>& x, std::size_t n, std::size_t d, const std::vector<double>& psi,
                  std::vector<double> gamma, std::size_t k, int maxIterations, double tolerance, double fa, double fb,
                  double smoothing) {
    if (n > kInt32Limit) throw ASRError::processingFailed("VBx frame count exceeds supported range");
    if (k > kInt32Limit) throw ASRError::processingFailed("VBx speaker count exceeds supported range");
    if (d > kInt32Limit) throw ASRError::processingFailed("VBx feature dimension exceeds supported range");
    // alpha and invL hold k·d values and are passed to BLAS, so their product must stay within
    // int32 as well.
    if (k * d >= kInt32Limit + 1) {
        throw ASRError::processingFailed("VBx speaker count times feature dimension exceeds supported range");
    }
    const int ni = static_cast<int>(n), ki = static_cast<int>(k), di = static_cast<int>(d);

    // A softmax of smoothing times each row, shifted by the row's peak. With smoothing 7, a
    // one-hot row [1, 0] becomes exp(0) and exp(−7), which is about [0.99909, 0.00091]. A zero row
    // becomes uniform 1/K. A negative smoothing skips this step.
    if (smoothing >= 0.0) {
        for (std::size_t r = 0; r < n; ++r) {
            double* row = gamma.data() + r * k;
            double peak = -std::numeric_limits<double>::infinity();
            for (std::size_t s = 0; s < k; ++s) peak = std::max(peak, smoothing * row[s]);
            double sum = 0.0;
            for (std::size_t s = 0; s < k; ++s) {
                row[s] = std::exp(smoothing * row[s] - peak);
                sum += row[s];
            }
            if (positiveFinite(sum)) {
                for (std::size_t s = 0; s < k; ++s) row[s] /= sum;
            } else {
                std::fill(row, row + k, 1.0 / static_cast<double>(k));
            }
        }
        for (std::size_t r = 0; r < n; ++r) normaliseRow(gamma.data() + r * k, k);
    }

    std::vector<double> pi(k, 1.0 / static_cast<double>(k));

    std::vector<double> phi(d);
    std::vector<double> rho(n * d);
    // psi is floored at 1e-12 so that its square root below is never NaN and no dimension drops
    // out entirely.
    for (std::size_t j = 0; j < d; ++j) phi[j] = psi[j] <= 1e-12 ? 1e-12 : psi[j];
    for (std::size_t r = 0; r < n; ++r) {
        for (std::size_t j = 0; j < d; ++j) rho[r * d + j] = x[r * d + j] * std::sqrt(phi[j]);
    }
    // The per-frame constant uses the features themselves, not rho.
    std::vector<double> g(n);
    for (std::size_t r = 0; r < n; ++r) {
        double squaredNorm = 0.0;
        for (std::size_t j = 0; j < d; ++j) squaredNorm += x[r * d + j] * x[r * d + j];
        // The log density of a standard normal at x: −½(‖x‖² + D·ln 2π).
        g[r] = -0.5 * (squaredNorm + static_cast<double>(d) * kLogTwoPi);
    }

    const double faOverFb = fa / fb;
    const std::vector<double> ones(n, 1.0);
    std::vector<double> ns(k), invL(k * d), alpha(k * d), m(k), logP(n * k), logPi(k), sums(k);
    std::vector<double> elbos;
    // Never compared on the first pass because of the t > 0 test, so it only has to be finite.
    double previousElbo = -std::numeric_limits<double>::max();
    for (int t = 0; t < maxIterations; ++t) {
        // Ns = gamma^T 1
        cblas_dgemv(CblasRowMajor, CblasTrans, ni, ki, 1.0, gamma.data(), ki, ones.data(), 1, 0.0, ns.data(), 1);
        // invL is the diagonal posterior variance of each speaker model, 1 / (1 + Fa/Fb · Ns ·
        // phi). A denominator of 1e-12 or less gives 1e12, which keeps log(invL) in the
        // regulariser finite.
        for (std::size_t s = 0; s < k; ++s) {
            for (std::size_t j = 0; j < d; ++j) {
                const double denominator = 1.0 + faOverFb * ns[s] * phi[j];
                invL[s * d + j] = denominator <= 1e-12 ? 1e12 : 1.0 / denominator;
            }
        }
        // alpha = Fa/Fb · invL ⊙ (gamma^T rho)
        cblas_dgemm(CblasRowMajor, CblasTrans, CblasNoTrans, ki, di, ni, 1.0, gamma.data(), ki, rho.data(), di, 0.0,
                    alpha.data(), di);
        for (std::size_t e = 0; e < k * d; ++e) alpha[e] = faOverFb * invL[e] * alpha[e];
        // m[s] is the expected phi-weighted squared norm of speaker s, Σ (alpha² + invL)·phi. It
        // becomes the −M/2 term of every frame's score.
        for (std::size_t s = 0; s < k; ++s) {
            double sum = 0.0;
            for (std::size_t j = 0; j < d; ++j) {
                const double a = alpha[s * d + j];
                sum += (a * a + invL[s * d + j]) * phi[j];
            }
            m[s] = sum;
        }
        // log p = Fa · (rho alpha^T − M/2 + G)
        cblas_dgemm(CblasRowMajor, CblasNoTrans, CblasTrans, ni, ki, di, 1.0, rho.data(), di, alpha.data(), di, 0.0,
                    logP.data(), ki);
        // Priors are floored at 1e-8 so that an emptied speaker gives a large negative log rather
        // than −∞.
        for (std::size_t s = 0; s < k; ++s) logPi[s] = std::log(std::max(pi[s], 1e-8));

        // Each row is turned into a softmax over speakers, shifted by its peak. The log of the
        // row's normaliser, peak + log(sum), adds up to the evidence term of the ELBO.
        double logEvidence = 0.0;
        for (std::size_t r = 0; r < n; ++r) {
            double* row = gamma.data() + r * k;
            const double* scores = logP.data() + r * k;
            double peak = -std::numeric_limits<double>::infinity();
            for (std::size_t s = 0; s < k; ++s) {
                row[s] = fa * (scores[s] - 0.5 * m[s] + g[r]) + logPi[s];
                peak = std::max(peak, row[s]);
            }
            double sum = 0.0;
            for (std::size_t s = 0; s < k; ++s) {
                row[s] = std::exp(row[s] - peak);
                sum += row[s];
            }
            if (positiveFinite(sum)) {
                for (std::size_t s = 0; s < k; ++s) row[s] /= sum;
                logEvidence += peak + std::log(sum);
            } else {
                std::fill(row, row + k, 1.0 / static_cast<double>(k));
                // A row whose exponentials sum to zero or overflow adds only its peak to the
                // evidence and becomes uniform.
                logEvidence += peak;
            }
        }

        // The new priors are the column sums of the new responsibilities divided by their total.
        // Since each row sums to one, the total is N.
        cblas_dgemv(CblasRowMajor, CblasTrans, ni, ki, 1.0, gamma.data(), ki, ones.data(), 1, 0.0, sums.data(), 1);
        double total = 0.0;
        for (double v : sums) total += v;
        for (std::size_t s = 0; s < k; ++s) {
            pi[s] = positiveFinite(total) ? sums[s] / total : 1.0 / static_cast<double>(k);
        }

        double regulariser = 0.0;
        for (std::size_t e = 0; e < k * d; ++e) {
            regulariser += std::log(invL[e]) - invL[e] - alpha[e] * alpha[e];
        }
        // ELBO = evidence + Fb/2 · (Σ(log invL − invL − alpha²) + D·K).
        const double elbo = logEvidence + (fb / 2.0) * (regulariser + static_cast<double>(d) * static_cast<double>(k));
        elbos.push_back(elbo);
        // Stops once two consecutive ELBOs differ by less than the tolerance. With maxIterations ≤
        // 0 the loop never runs, so gamma stays the smoothed start, pi stays uniform and elbos
        // stays empty.
        if (t > 0 && std::fabs(elbo - previousElbo) < tolerance) break;
        previousElbo = elbo;
    }
    return {std::move(gamma), std::move(pi), std::move(elbos)};
}

// Counts each label in ascending order, for the debug log. For example, [1, 0, 1] gives "[0: 1, 1:
// 2]", and no labels gives "[:]".
std::string histogramText(const std::vector<int>& labels) {
    std::map<int, int> counts;
    for (int label : labels) ++counts[label];
    if (counts.empty()) return "[:]";
    std::string text = "[";
    for (const auto& [label, count] : counts) {
        // A length above one means an entry already follows the opening bracket.
        if (text.size() > 1) text += ", ";
        text += std::to_string(label) + ": " + std::to_string(count);
    }
    return text + "]";
}

}  // namespace

VBxClustering::VBxClustering(Settings settings, std::vector<double> psi, AppLogger logger)
    : settings_(settings), psi_(std::move(psi)), logger_(std::move(logger)) {}

VBxOutput VBxClustering::run(Rows features, const std::vector<int>& initialLabels) const {
    const std::size_t n = features.rows();
    if (n == 0) return {};
    const std::size_t d = features.columns();
    if (d == 0) {
        logger_.error("VBx received empty feature vectors");
        return {};
    }

    std::vector<double> psi = psi_;
    if (psi.size() != d) {
        logger_.warning("PLDA psi dimension (" + std::to_string(psi.size()) + ") mismatches rho dimension (" +
                        std::to_string(d) + "); falling back to identity");
        psi.assign(d, 1.0);
    }

    // K is the number of distinct labels, and at least one. Labels are not renumbered: {0, 5, 5}
    // gives K = 2, and the clamp below puts label 5 in column 1. A negative label goes to column
    // 0.
    const std::size_t k = std::max<std::size_t>(1, std::set<int>(initialLabels.begin(), initialLabels.end()).size());
    logger_.debug("VBx warm start clusters: " + std::to_string(k) + " histogram: " + histogramText(initialLabels));

    // Warm start: one-hot rows for the labelled vectors, zero rows for the rest.
    std::vector<double> gamma0(n * k, 0.0);
    // With no labels every row starts uniform. Vectors past the last label keep zero rows, which
    // the smoothing in iterate turns uniform.
    if (initialLabels.empty()) {
        std::fill(gamma0.begin(), gamma0.end(), 1.0 / static_cast<double>(k));
    } else {
        for (std::size_t r = 0; r < std::min(n, initialLabels.size()); ++r) {
            const int column = std::clamp(initialLabels[r], 0, static_cast<int>(k) - 1);
            gamma0[r * k + static_cast<std::size_t>(column)] = 1.0;
        }
    }

    Iteration result;
    try {
        // This check is made inside the try so that too many labels takes the same warm-start
        // fallback as the range checks in iterate.
        if (initialLabels.size() > n) {
            throw ASRError::processingFailed("VBx received " + std::to_string(initialLabels.size()) +
                                             " warm-start labels for " + std::to_string(n) + " feature vectors");
        }
        const std::vector<double> x(features.values().begin(), features.values().end());
        result = iterate(x, n, d, psi, gamma0, k, settings_.maxIterations, settings_.convergenceTolerance,
                         settings_.warmStartFa, settings_.warmStartFb, kInitialSmoothing);
    } catch (const std::exception& error) {
        logger_.error(std::string("VBx failed to prepare BLAS arguments: ") + error.what());
        // The fallback gamma is the one-hot start itself, unsmoothed, so rows for unlabelled
        // vectors stay all zero.
        result = {gamma0, std::vector<double>(k, 1.0 / static_cast<double>(k)), {}};
    }

    VBxOutput output;
    std::vector<int> hard(n);
    for (std::size_t r = 0; r < n; ++r) {
        const double* row = result.gamma.data() + r * k;
        // Ties, and all-zero rows, go to the first maximal column.
        hard[r] = static_cast<int>(std::max_element(row, row + k) - row);
    }
    output.gamma = Matrix<double>(n, k, std::move(result.gamma));

    if (result.pi.empty()) {
        logger_.debug("VBx mixture weights unavailable");
    } else {
        const auto [low, high] = std::minmax_element(result.pi.begin(), result.pi.end());
        logger_.debug("VBx mixture weights – min: " + platform::formatDouble(*low) +
                      ", max: " + platform::formatDouble(*high) + ", count: " + std::to_string(k));
    }

    output.pi = std::move(result.pi);
    output.hardClusters = {std::move(hard)};
    output.numClusters = static_cast<int>(k);
    output.elbos = std::move(result.elbos);
    return output;
}

VBxOutput VBxClustering::enforceSpeakerCountBounds(VBxOutput output, Rows vectors,
                                                   const std::optional<SpeakerCountConstraints>& constraints) const {
    if (!constraints) return output;
    const int low = constraints->minSpeakers;
    const int high = constraints->maxSpeakers;
    const int assigned = output.assignedClusterCount();
    // A count judged by assigned columns is used only when it already breaks the bounds. Otherwise
    // the prior-based active count decides. With bounds [2, 4]: 5 assigned columns gives target 4,
    // while 3 assigned columns with 1 active prior gives target 2.
    const int count = assigned < low || assigned > high ? assigned : output.activeClusterCount();
    int target;
    if (count < low) {
        target = low;
    } else if (count > high) {
        target = high;
    } else {
        return output;
    }
    boundsLogger().info("Speaker count " + std::to_string(count) + " outside bounds [" + std::to_string(low) + ", " +
                        std::to_string(high) + "]; re-clustering to " + std::to_string(target));
    // Only the labels, centroids and counts are replaced. gamma, pi and elbos stay those of VBx.
    KMeansResult kmeans = KMeansClustering::cluster(vectors, target, 100, 10, 0);
    output.hardClusters = {std::move(kmeans.labels)};
    output.centroids = std::move(kmeans.centroids);
    output.numClusters = target;
    output.wasAdjusted = true;
    output.originalClusterCount = count;
    return output;
}

float logSumExp(const std::vector<float>& values) {
    if (values.empty()) return -std::numeric_limits<float>::infinity();
    const float peak = *std::max_element(values.begin(), values.end());
    // exp(x − peak) is NaN when the peak is infinite; the sum is then the peak.
    if (std::isinf(peak)) return peak;
    float sum = 0.0f;
    for (float x : values) sum += std::exp(x - peak);
    // For example, [0, 0] gives 0 + log 2, about 0.693.
    return peak + std::log(sum);
}

}  // namespace sonvex
