#ifndef QUENMIRE_DICHOTOMOUS_LOG_LIKELIHOOD_H
#define QUENMIRE_DICHOTOMOUS_LOG_LIKELIHOOD_H

#include "dichotomous/estimation_data.h"

namespace quenmire {
namespace dichotomous {

// Marginal log-likelihood sum_l n_l log sum_g w_g prod_j P^x (1 - P)^(1 - x)
// for the parameters in `slot`, recomputing the probability tables. A
// pattern whose sum underflows is computed in log space. Per-thread partial
// sums are merged in a critical section, so the last bits may depend on the
// number of threads.
double compute_log_likelihood(estimation_data& data, int slot);

}  // namespace dichotomous
}  // namespace quenmire

#endif
