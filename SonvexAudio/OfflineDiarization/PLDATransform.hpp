#pragma once

#include <memory>
#include <stop_token>
#include <vector>

#include "SonvexAudio/Core/Logging/AppLogger.hpp"
#include "SonvexAudio/Core/Math/Matrix.hpp"

namespace platform::ml {
class MLModel;
}

namespace sonvex {

class ANEMemoryOptimizer;

// Projects 256-value speaker embeddings into the 128-value PLDA space with
// the PldaRho model ("embedding" [n, 256] -> "rho" [n, 128]) in batches of
// at most 32, and carries the PLDA psi vector (the diagonal across-class
// covariance) for VBx. A value: a copy shares the model and gets its own
// pool of input arrays.
class PLDATransform {
public:
    static constexpr int embeddingDimension = 256;
    static constexpr int rhoDimension = 128;
    static constexpr int maxBatchSize = 32;

    PLDATransform(std::shared_ptr<platform::ml::MLModel> pldaRhoModel, std::vector<double> psi);
    PLDATransform(const PLDATransform& other);
    PLDATransform& operator=(const PLDATransform& other);
    PLDATransform(PLDATransform&&) noexcept;
    PLDATransform& operator=(PLDATransform&&) noexcept;
    ~PLDATransform();

    const std::shared_ptr<platform::ml::MLModel>& pldaRhoModel() const noexcept { return pldaRhoModel_; }
    const std::vector<double>& psi() const noexcept { return psi_; }
    // The psi vector as VBx names it.
    const std::vector<double>& phiParameters() const noexcept { return psi_; }

    // One 128-value row per embedding, in order. The embeddings must hold
    // exactly 256 values each (checked before any model runs). A stop
    // request is noticed before every batch and ends the call with
    // platform::CancellationError.
    Matrix<double> transform(MatrixView<const float> embeddings, std::stop_token stopToken = {}) const;
    // One embedding; empty when the model gave no row.
    std::vector<double> transform(const std::vector<float>& embedding, std::stop_token stopToken = {}) const;

    // Cosine of two 128-value vectors; 0 for other lengths or a zero norm.
    static double score(const std::vector<double>& a, const std::vector<double>& b);

private:
    // Projects at most one batch of embeddings into the rows of `out`.
    void projectSlice(MatrixView<const float> embeddings, MatrixView<double> out) const;
    void warmUp() const;

    std::shared_ptr<platform::ml::MLModel> pldaRhoModel_;
    std::vector<double> psi_;
    std::unique_ptr<ANEMemoryOptimizer> memoryOptimizer_;
    AppLogger logger_{"OfflinePLDA"};
};

}  // namespace sonvex
