#pragma once

#include "SonvexAudio/Core/Logging/AppLogger.hpp"
#include "SonvexAudio/OfflineDiarization/Clustering/SpeakerCountConstraints.hpp"
#include "SonvexAudio/OfflineDiarization/Clustering/VBxOutput.hpp"

#include <optional>
#include <vector>

namespace sonvex {

// Variational-Bayes clustering of PLDA features, VBx (Landini, Profant,
// Diez, Burget: "Bayesian HMM clustering of x-vector sequences (VBx) in
// speaker diarization", 2022) without HMM transitions: diagonal across-class
// covariance psi, identity within-class covariance, speaker priors learnt by
// maximum likelihood, started from a hard clustering.
class VBxClustering {
public:
    // The VBx settings of OfflineDiarizerConfig (vbx.maxIterations,
    // vbx.convergenceTolerance, clustering.warmStartFa / warmStartFb);
    // the defaults are those of its community preset.
    struct Settings {
        int maxIterations = 20;
        double convergenceTolerance = 0.0001;
        double warmStartFa = 0.07;  // acoustic scaling factor Fa
        double warmStartFb = 0.8;   // speaker regularisation factor Fb
    };

    // `psi` is the PLDA transform's across-class covariance diagonal.
    VBxClustering(Settings settings, std::vector<double> psi, AppLogger logger = AppLogger("OfflineVBx"));

    const Settings& settings() const { return settings_; }
    const std::vector<double>& psi() const { return psi_; }
    const AppLogger& logger() const { return logger_; }

    // features: N vectors of D values (the PLDA projections); initialLabels:
    // the warm-start cluster of each vector, from 0. Never throws: empty
    // input gives the empty output, and input the iteration cannot work on
    // (more labels than vectors, sizes beyond 32-bit range) falls back to
    // the warm start with an error log.
    VBxOutput run(MatrixView<const double> features, const std::vector<int>& initialLabels) const;

    // Re-clusters `vectors` by k-means (100 iterations, 10 restarts, seed 0)
    // when the cluster count lies outside the constraints' bounds; otherwise
    // returns the output unchanged.
    VBxOutput enforceSpeakerCountBounds(VBxOutput output, MatrixView<const double> vectors,
                                        const std::optional<SpeakerCountConstraints>& constraints) const;

private:
    Settings settings_;
    std::vector<double> psi_;
    AppLogger logger_;
};

// log Σ exp(x) computed around the maximum; −∞ for no values, and the
// maximum itself when that is infinite (all −∞, or a +∞ among them).
float logSumExp(const std::vector<float>& values);

}  // namespace sonvex
