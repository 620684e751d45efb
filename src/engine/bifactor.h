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

#include "engine/latent_distribution.h"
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

// Groups and an estimated latent distribution under the reduction: each
// group's traits are normal with the general traits' means, SDs and (two
// general traits) their correlation, and per specific trait its mean and
// SD, every correlation of a specific trait with another held at 0. The
// node weights then factor into the general traits' normal weights on the
// general nodes times each specific trait's on its points (each normalised
// over its nodes, as the product grid's are over all of its nodes), so
// that the product grid on the same points gives every node the product of
// its factors. The latent objective separates in the same way:
//   sum_g n_g log w_g + sum_s sum_t n_st log v_st,
// over the posterior totals of the general nodes (n_g) and of each specific
// trait's points (n_st), and each block is searched on its own.

// Per group, the layout of state::reduced_weights and reduced_totals: the
// general nodes' values, then specific_nodes values per specific dimension.
inline std::size_t reduced_weights_stride(const reduction& r) {
    return static_cast<std::size_t>(r.general_nodes) +
           static_cast<std::size_t>(r.specifics) * static_cast<std::size_t>(r.specific_nodes);
}

// Checks that `latent` is one the reduction covers: normal groups (no
// histogram, no point density, no latent regression) whose correlations
// of a specific dimension with any other dimension are 0 and not free.
// Throws: std::invalid_argument naming what does not fit.
void check_reduced_latent(const latent_distribution& latent, const reduction& r);

// Every group's node weights under s.reduced into s.reduced_weights.
void reduced_reweight(const latent_distribution& latent, state& s);

// The latent step under s.reduced from s.reduced_totals, then the new
// weights. Returns the largest change as latent_distribution::step does.
// Throws: what the search throws for an objective that is not finite.
double reduced_latent_step(latent_distribution& latent, state& s);

// Group k's latent objective at its parameter vector z under s.reduced
// (the sum above, at the totals now in s.reduced_totals).
double reduced_latent_objective(const state& s, int k, const column_vector& z);

// Checks r against the state's nodes and items (sizes, indices within range,
// positive finite weights, node g * Q + t holding specific point t on every
// specific dimension and general node g's coordinates on the others).
// Throws: std::invalid_argument naming what does not fit.
void check_reduction(const state& s, const reduction& r);

// The E-step on a filled table under s.reduced: each pattern's log L_l in
// pattern_loglik, their weighted sum in posterior_loglik, the expected
// counts of every category row (the first category's too, whatever the
// count scheme) and, with group_rows > 0, each group's posterior totals in
// s.reduced_totals. Patterns go in chunks that depend on the data alone,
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
