// M-step of the polytomous EM algorithm.
#ifndef QUENMIRE_POLYTOMOUS_M_STEP_H
#define QUENMIRE_POLYTOMOUS_M_STEP_H

#include "numeric/types.h"
#include "polytomous/estimation_data.h"
#include "polytomous/family.h"

namespace quenmire {
namespace polytomous {

// Expected complete-data log-likelihood of one item,
// Q(zeta) = sum over nodes g (in order) and categories c (in order) of
// r_gic log P_gic(zeta), from the expected counts of the last E-step.
// Requires: data outlives the object; the E-step has filled expected_counts.
// Throws (constructor): std::out_of_range for an item outside the category
// table; std::invalid_argument when the item has more than max_categories
// categories. Throws (call): whatever the model throws.
class Qi {
public:
    int item;
    const estimation_data* data;

    Qi(int item, const estimation_data* data);

    // Allocates nothing.
    double operator()(const column_vector& zeta) const;
};


// Maximises Qi for every item not in fixed_items, in parallel, from the
// parameters of `slot` into slot next = (slot + 1) mod 3 (first filled with a
// copy of `slot` when empty); fixed items keep whatever slot next holds.
// Returns Max-Change, the largest parameter_change over the estimated items:
// 0 when every item is fixed, NaN when any item's change is NaN (NaN is
// sticky so that a broken item ends the EM loop instead of being ignored).
// The result does not depend on the number of threads.
// Throws: std::invalid_argument as e_step's check_tables; dlib::error when an
// objective is not finite; whatever the model throws.
double m_step(estimation_data& data, int slot);

}  // namespace polytomous
}  // namespace quenmire

#endif
