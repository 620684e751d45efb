#ifndef QUENMIRE_DICHOTOMOUS_E_STEP_H
#define QUENMIRE_DICHOTOMOUS_E_STEP_H

#include "dichotomous/estimation_data.h"

namespace quenmire {
namespace dichotomous {

// Fills the probability tables (P, 1 - P and their logarithms, I x G) for
// the parameters in `slot`. Parallel over items.
void compute_probabilities(estimation_data& data, int slot);

// Posterior weight of every node for pattern l, written to `out` (G values):
// w_g prod_j P_gj^x (1 - P_gj)^(1 - x), normalised over the nodes. Where the
// sum of the direct products underflows (0 or subnormal) the pattern is
// computed in log space instead. Returns log of the unnormalised sum
// (the pattern's log-likelihood).
double pattern_posterior(const estimation_data& data, int l, double* out);

// E-step of Bock-Aitkin EM with the parameters in `slot` (0, 1 or 2):
// probabilities, node_posterior (each pattern's column sums to 1), the
// expected examinees f per node and correct responses r per node and item.
// Throws: whatever the model throws, on the calling thread.
void e_step(estimation_data& data, int slot);

}  // namespace dichotomous
}  // namespace quenmire

#endif
