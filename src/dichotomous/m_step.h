#ifndef QUENMIRE_DICHOTOMOUS_M_STEP_H
#define QUENMIRE_DICHOTOMOUS_M_STEP_H

#include "dichotomous/estimation_data.h"

namespace quenmire {
namespace dichotomous {

// Prior variances of the Bayesian mode: 0.64 (sd 0.8) for the leading
// entries of zeta, 4 (the factor 0.25) for the last entry, and 8.1e-7
// (sd 0.0009) for a guessing parameter inside zeta.
constexpr double prior_variance_leading = 0.64;
constexpr double prior_precision_last = 0.25;
constexpr double prior_variance_guessing = 8.1e-7;

// Expected complete-data log-likelihood of one item given the E-step's r and
// f (plus, for the bayesian model, the normal prior weighted by -floor(N/2)).
// Reads data only; safe to evaluate concurrently.
class Qi {
public:
    int item;
    const estimation_data* data;
    Qi(int item, const estimation_data* data) : item(item), data(data) {}
    // Throws: std::out_of_range when prior_means has no row for the item.
    double operator()(const column_vector& x) const;
};

// Maximises Qi for every item not in fixed_items, from slot `slot` into
// slot (slot + 1) mod 3, items in parallel. Returns Max-Change: the largest
// absolute parameter change (the guessing parameter of threepl compared on
// the probability scale; NaN when any change is NaN; 0 when all items are fixed).
// Throws: errors of the objective or optimiser, on the calling thread.
double m_step(estimation_data& data, int slot);

}  // namespace dichotomous
}  // namespace quenmire

#endif
