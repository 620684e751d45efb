// The E-step of Bock-Aitkin EM and the passes that share its posterior
// products: the marginal log-likelihood and EAP estimates. Only the filling
// of the probability table depends on the item family; everything after it
// reads the table alone.
#ifndef QUENMIRE_ENGINE_E_STEP_H
#define QUENMIRE_ENGINE_E_STEP_H

#include <algorithm>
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

// Normalised posterior of pattern l over the nodes into out (G values);
// returns log L_l and sets underflowing[l]. A pattern whose direct sum
// underflows (zero or subnormal) is recomputed in log space, shifted by its
// largest term; the logarithm table is filled the first time a pattern
// needs it. Safe to call for different patterns from the team's threads.
double pattern_posterior(state& s, int l, double* out);

// E-step on a filled table: each pattern's posterior and its share of the
// expected counts, fused tile by tile (a few thousand patterns at a time),
// so that no posterior outlives its tile. Leaves each pattern's log L_l in
// pattern_loglik and their weighted sum in posterior_loglik. Every count
// adds its patterns in pattern order, so no sum depends on the thread count.
void e_step_from_table(state& s);

// Calls visit(l, posterior) for every pattern l, on the team's threads,
// with pattern_posterior's G values in a buffer of the calling thread that
// is valid during the call. visit must be safe to run concurrently for
// different patterns.
// Throws: what visit throws, on the calling thread.
template <typename Visit>
void for_each_posterior(state& s, Visit visit) {
    const int patterns = s.pattern_count;
    const int g_count = s.node_count;
    if (g_count <= 0) return;
    [[maybe_unused]] const bool parallel =
        worth_a_team(static_cast<double>(patterns) * g_count * std::max(s.item_count, 1));
    exception_trap trap;
    QUENMIRE_OMP(omp parallel if(parallel))
    {
        std::vector<double> posterior;
        trap.run([&] { posterior.assign(static_cast<std::size_t>(g_count), 0.0); });
        QUENMIRE_OMP(omp for schedule(dynamic, 64))
        for (int l = 0; l < patterns; ++l) {
            trap.run([&] {
                if (posterior.empty()) return;  // the allocation failure is in the trap
                pattern_posterior(s, l, posterior.data());
                visit(l, static_cast<const double*>(posterior.data()));
            });
        }
    }
    trap.rethrow();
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
