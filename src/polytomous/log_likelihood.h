// Marginal log-likelihood of a polytomous estimation.
#ifndef QUENMIRE_POLYTOMOUS_LOG_LIKELIHOOD_H
#define QUENMIRE_POLYTOMOUS_LOG_LIKELIHOOD_H

#include "polytomous/estimation.h"

namespace quenmire {
namespace polytomous {

// sum_l f_l log L_l with L_l = sum_g w_g prod_i P_{g,i,c_li} at the
// parameters of `slot`: the products are formed from w_g in item order and
// summed in node order; a pattern whose L_l is 0 or subnormal is computed in
// log space instead (log L_l = log_sum_exp over g of log w_g + sum_i log P).
// Weights are not normalised. The pattern terms are added in pattern
// order, so the result does not depend on the thread count. Overwrites
// data.probabilities. No caching (see
// estimation::log_likelihood, which caches in data.loglik).
// Throws: as e_step.
double log_likelihood(estimation_data& data, int slot);

}  // namespace polytomous
}  // namespace quenmire

#endif
