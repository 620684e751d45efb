// The E-step of Bock-Aitkin EM and the passes that share its posterior
// products: the marginal log-likelihood and EAP estimates. Only the filling
// of the probability table depends on the item family; everything after it
// reads the table alone.
#ifndef QUENMIRE_ENGINE_E_STEP_H
#define QUENMIRE_ENGINE_E_STEP_H

#include <cstddef>
#include <vector>

#include "engine/state.h"
#include "numeric/parallel.h"

namespace quenmire {
namespace engine {

// Work of one cell of the probability table, in inner-loop operations: an
// exponential and a few multiplications, about 25 ns.
constexpr double probability_cell_work = 12.0;

// Fills the probability table for the parameter vectors `zeta`, items in
// parallel: family.item_probabilities(i, zeta_i, rows) writes the K_i rows
// of item i (G values each, row c at rows + c * G).
// Requires: the tables are laid out; zeta holds one vector per item.
// Throws: what the family throws, on the calling thread.
template <typename Family>
void compute_probabilities(state& s, const Family& family, const std::vector<column_vector>& zeta) {
    const int items = s.item_count;
    double* table = s.probabilities.data();
    [[maybe_unused]] const bool parallel =
        worth_a_team(static_cast<double>(items) * s.node_count * probability_cell_work);
    exception_trap trap;
    QUENMIRE_OMP(omp parallel for schedule(dynamic, 1) if(parallel))
    for (int i = 0; i < items; ++i) {
        trap.run([&] {
            if (s.categories[static_cast<std::size_t>(i)] <= 0) return;
            family.item_probabilities(i, zeta.at(static_cast<std::size_t>(i)),
                                      table + s.row_offset(i, 0));
        });
    }
    trap.rethrow();
    s.logs_current = false;
}

// The same for the vectors of history slot `slot`.
template <typename Family>
void compute_probabilities(state& s, const Family& family, int slot) {
    compute_probabilities(s, family, s.zeta[static_cast<std::size_t>(slot)]);
}

// Direct products of pattern l into out (G values): w_g times the
// probability of each observed response, items in order. Returns their sum
// over the nodes, in node order.
double pattern_products(const state& s, int l, double* out);

// The same products as sums of logarithms: log w_g + sum_i log P_gic.
// Requires: ensure_logs has run on the current table.
void log_pattern_products(const state& s, int l, double* out);

// Fills log_probabilities from probabilities unless it is current.
void ensure_logs(state& s);

// Node posteriors of every pattern, normalised over the nodes. A pattern
// whose direct sum underflows (zero or subnormal) is recomputed in log
// space, shifted by its largest term. Also leaves each pattern's log L_l in
// pattern_loglik and their weighted sum in posterior_loglik.
void pattern_posteriors(state& s);

// Expected counts from the posteriors: per table row on the count rows of
// each pattern, and the totals where the scheme keeps them. Every entry adds
// its patterns in pattern order, so no sum depends on the thread count.
void accumulate_counts(state& s);

// E-step on a filled table: posteriors, then expected counts.
inline void e_step_from_table(state& s) {
    pattern_posteriors(s);
    accumulate_counts(s);
}

template <typename Family>
void e_step(state& s, const Family& family, int slot) {
    compute_probabilities(s, family, slot);
    e_step_from_table(s);
}

// Marginal log-likelihood sum_l f_l log sum_g w_g prod_i P_gic of the filled
// table; the per-pattern terms are added in pattern order, so the result is
// the same at any thread count. No node at all gives -inf (0 without patterns).
double log_likelihood_from_table(state& s);

// Posterior mean of every pattern (latent_traits, s vectors of d) from the
// filled table.
void eap_from_table(state& s);

// Replaces the s per-pattern latent traits by one per response row.
void expand_to_individuals(state& s);

}  // namespace engine
}  // namespace quenmire

#endif
