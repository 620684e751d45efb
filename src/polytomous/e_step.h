// E-step of the polytomous EM algorithm, and the probability and pattern
// product kernels that the log-likelihood shares with it.
#ifndef QUENMIRE_POLYTOMOUS_E_STEP_H
#define QUENMIRE_POLYTOMOUS_E_STEP_H

#include "polytomous/estimation_data.h"

namespace quenmire {
namespace polytomous {

// Computes, from the parameters of `slot`:
//  1. probabilities: P_gic for every node, item and category;
//  2. the node posteriors w_g prod_i P_{g,i,c_li} / sum_h w_h prod_i P_{h,i,c_li}
//     of every pattern l (engine::pattern_posterior, a tile at a time), the products formed from w_g in item order and
//     the sum in node order; a pattern whose sum is 0 or subnormal is
//     computed in log space instead (exp(lp_g - log_sum_exp(lp)) with
//     lp_g = log w_g + sum_i log P_{g,i,c_li});
//  3. expected_counts and the published r: r_gic = sum over patterns l (in
//     order) whose response to item i is c + 1 of f_l times the posterior of l at g.
// The results do not depend on the number of threads.
// Requires: data built by estimation (tables sized by allocate_work).
// Throws: std::invalid_argument when slot is not 0, 1 or 2, the slot does not
// hold one vector per item, or the work tables are not sized; whatever the
// model throws (carried out of the parallel loops).
void e_step(estimation_data& data, int slot);

// Fills data.probabilities from the parameters of `slot`, in parallel.
// Throws: as e_step.
void compute_probabilities(estimation_data& data, int slot);

// Fills data.log_probabilities with the logarithms of data.probabilities.
void compute_log_probabilities(estimation_data& data);

// Copies the expected counts into the published r[g](i, c).
void publish_counts(estimation_data& data);

// out[g] = w_g * P_{g,0,c_l0} * P_{g,1,c_l1} * ... for every node g (G
// entries); returns the sum of out over g in node order.
// Requires: data.probabilities computed, pattern in 0 ... s - 1.
double node_products(const estimation_data& data, int pattern, double* out);

// out[g] = log w_g + log P_{g,0,c_l0} + log P_{g,1,c_l1} + ... for every node g.
// Requires: data.log_probabilities computed, pattern in 0 ... s - 1.
void log_node_products(const estimation_data& data, int pattern, double* out);

// Throws std::invalid_argument unless the work tables of `data` have the
// sizes allocate_work gives them and `slot` holds one vector per item.
void check_tables(const estimation_data& data, int slot);

}  // namespace polytomous
}  // namespace quenmire

#endif
