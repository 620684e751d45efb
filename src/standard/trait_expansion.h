// Parameter expansion of EM (Liu, Rubin & Wu, 1998) for exploratory models
// on a point set. An exploratory model is identified only up to a rotation
// of the trait, which the echelon zeros of its constrained items pin; yet
// each M-step moves the items one at a time with the trait held where the
// last E-step saw it, so EM creeps along the near-flat ridge of rotations
// (and of shifts and stretches, taken up by the intercepts and slopes of
// every item at once). After every M-step the trait is let go instead: its
// mean m and covariance S are those of the E-step's posteriors (the
// M-step of a trait distribution estimated with the items), and every item
// is rewritten for the trait moved back to the distribution of the nodes,
// N(m0, S0) by their weights (N(0, I) on a point set that samples it):
// theta = m + B (z - m0), B = L L0^-1 with L and L0 the lower Cholesky
// factors of S and S0. A lower triangular B keeps every echelon zero at
// zero, so the model, its identification and its parametrisation stay as
// they are; only the path of the EM changes.
//
// At the maximum of the model the posterior moments are those of the
// trait, and the move is the identity. On a point set the posterior
// moments carry the set's integration error, and the sequence settles
// where the M-step and the move balance, within that error of the maximum
// on the set.
#ifndef QUENMIRE_STANDARD_TRAIT_EXPANSION_H
#define QUENMIRE_STANDARD_TRAIT_EXPANSION_H

#include <vector>

#include "engine/state.h"
#include "standard/description.h"
#include "standard/family.h"

namespace quenmire {
namespace standard {

class trait_expansion {
public:
    // The nodes' moments are taken from s (its nodes and weights).
    trait_expansion(const engine::state& s, const family& f);

    // Whether the expansion keeps the model: two or more dimensions, no
    // shared parameters and no priors, every item of a kind that can
    // follow the trait, and a move leaves every fixed entry of the start
    // as it is (the echelon zeros do; a fixed slope of 1 or intercept does
    // not). The trait must be N(0, I) on the nodes (no latent
    // distribution): the caller's to see.
    static bool applies(const engine::state& s, const family& f, const model_description& description);

    // The latent step of em_loop after the M-step into `slot`: the items
    // there moved to the posterior moments of the E-step. Returns the
    // largest change of the moved items from the slot before (the
    // iteration's change as a whole; see engine::em_loop), NaN when one is
    // NaN. A posterior covariance that is not positive definite (nothing
    // to learn from) leaves the items as the M-step left them.
    double step(engine::state& s, int slot);

private:
    const family& family_;
    std::vector<double> node_mean_;     // m0
    std::vector<double> node_inverse_;  // L0^-1, lower triangular, row-major
};

}  // namespace standard
}  // namespace quenmire

#endif
