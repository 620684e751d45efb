// Dimension reduction for bifactor and two-tier models: general dimensions
// on a product grid and specific dimensions, each item loading on at most
// one of them, uncorrelated with each other and with the general ones. The
// marginal likelihood of a pattern is then
//   L = sum_g w_g prod_{general-only i} P_i(g) prod_s [ sum_t v_t prod_{i in s} P_i(g, t) ],
// so the work grows with the number of specific dimensions, not
// exponentially.
//
// The state's nodes are the reduced set: node g * Q + t (g of the Gg general
// nodes, t of the Q specific points) has the general node's coordinates on
// the general dimensions and the specific point t on every specific
// dimension. An item loads on one specific dimension at most (its slopes on
// the others are held at 0), so the item's probability at node g * Q + t is
// P_i(g, t) whatever the specific it belongs to; the family fills the table
// and runs the M-step on these nodes unchanged. A general-only item gets its
// expected counts at the nodes g * Q (t = 0): its probabilities do not
// depend on t, so its objective is the same as on the general grid.
#ifndef QUENMIRE_ENGINE_BIFACTOR_H
#define QUENMIRE_ENGINE_BIFACTOR_H

#include <vector>

#include "engine/state.h"
#include "numeric/types.h"

namespace quenmire {
namespace engine {

struct reduction {
    int general_nodes = 0;                // Gg
    int specific_nodes = 0;               // Q
    int specifics = 0;                    // S
    std::vector<double> general_weights;  // Gg
    std::vector<double> specific_weights; // Q
    // Per item its specific dimension 0 ... S - 1, or -1 for general only.
    std::vector<int> item_specific;
    // Per dimension its specific dimension 0 ... S - 1, or -1 for general.
    std::vector<int> dimension_specific;
};

// Checks r against the state's nodes and items (sizes, indices within range,
// positive finite weights, node g * Q + t holding specific point t on every
// specific dimension and general node g's coordinates on the others).
// Throws: std::invalid_argument naming what does not fit.
void check_reduction(const state& s, const reduction& r);

// The E-step on a filled table under s.reduced: each pattern's log L_l in
// pattern_loglik, their weighted sum in posterior_loglik, and the expected
// counts of every category row (the first category's too, whatever the
// count scheme). Patterns go in chunks that depend on the data alone,
// added in chunk order, so the counts are the same at any thread count.
void reduced_e_step_from_table(state& s);

// sum_l f_l log L_l under s.reduced, on a filled table.
double reduced_log_likelihood_from_table(state& s);

// Posterior means and standard deviations of every dimension per pattern
// (d values each) under s.reduced, on a filled table.
void reduced_eap_from_table(state& s, std::vector<column_vector>& mean, std::vector<column_vector>& sd);

}  // namespace engine
}  // namespace quenmire

#endif
