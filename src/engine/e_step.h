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
#include "numeric/task_team.h"

namespace quenmire {
namespace engine {

// Work of one cell of the probability table, in inner-loop operations: an
// exponential and a few multiplications, about 25 ns.
constexpr double probability_cell_work = 12.0;

// Each thread of an E-step's team has at least this many products (a
// probability times a running product), about half a millisecond of work:
// a small E-step takes a small team, which on a busy machine has fewer
// threads to wait for.
constexpr double e_step_thread_products = 1e6;

// Fills the probability table for the parameter vectors `zeta`, items in
// parallel on the task team: family.item_probabilities(i, zeta_i, rows)
// writes the K_i rows of item i (G values each, row c at rows + c * G).
// Requires: the tables are laid out; zeta holds one vector per item.
// Throws: what the family throws, on the calling thread.
template <typename Family>
void compute_probabilities(state& s, const Family& family, const std::vector<column_vector>& zeta) {
    const int items = s.item_count;
    double* table = s.probabilities.data();
    const int team = team_for(static_cast<double>(items) * s.node_count * probability_cell_work,
                              minimum_parallel_work);
    exception_trap trap;
    run_tasks(items, team, [&](int i) {
        trap.run([&] {
            if (s.categories[static_cast<std::size_t>(i)] <= 0) return;
            family.item_probabilities(i, zeta.at(static_cast<std::size_t>(i)),
                                      table + s.row_offset(i, 0));
        });
    });
    trap.rethrow();
    s.logs_current = false;
    s.moments_current = false;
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

// Fills log_probabilities from probabilities unless it is current; on the
// task team unless `team` is false.
void ensure_logs(state& s);
void ensure_logs(state& s, bool team);

// Normalised posterior of pattern l over the nodes into out (G values);
// returns log L_l and sets underflowing[l]. A pattern whose direct sum
// underflows (zero or subnormal) is recomputed in log space, shifted by its
// largest term; the logarithm table is filled the first time a pattern
// needs it. Safe to call for different patterns from the team's threads.
double pattern_posterior(state& s, int l, double* out);

// E-step on a filled table: each pattern's posterior and its share of the
// expected counts, fused tile by tile (a few thousand patterns at a time),
// so that no posterior outlives its tile. Runs on the task team, sized by
// the work (e_step_thread_products per thread), one job per tile and one
// more. Leaves each pattern's log L_l in
// pattern_loglik and their weighted sum in posterior_loglik. Every count
// adds its patterns in pattern order, so no sum depends on the thread count.
void e_step_from_table(state& s);

// The same E-step without a barrier between the posteriors and the counts:
// the patterns are cut into chunks that depend on the data alone
// (chunk_layout), each chunk's posteriors and counts are formed by one
// thread into the chunk's own buffer, and the buffers are added in chunk
// order once the chunks are done. The chunks run on the task team
// (numeric/task_team.h), sized by the work: at most one thread per chunk and
// per million products. The counts are the same to
// the bit at any thread count; they differ from e_step_from_table's, which
// adds every pattern in one running sum, in the last bits.
void chunked_e_step_from_table(state& s);

// Patterns per chunk and the number of chunks of chunked_e_step_from_table
// for the state's patterns, nodes, items and count rows.
struct chunk_layout {
    int patterns = 0;
    int chunks = 0;
};
chunk_layout chunks_of(const state& s);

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
    const int team = team_for(static_cast<double>(patterns) * g_count * std::max(s.item_count, 1),
                              minimum_parallel_work);
    // Blocks of 64 patterns on the task team, each with its own buffer.
    constexpr int block = 64;
    exception_trap trap;
    run_tasks((patterns + block - 1) / block, team, [&](int b) {
        trap.run([&] {
            std::vector<double> posterior(static_cast<std::size_t>(g_count));
            for (int l = b * block; l < std::min(patterns, (b + 1) * block); ++l) {
                pattern_posterior(s, l, posterior.data());
                visit(l, static_cast<const double*>(posterior.data()));
            }
        });
    });
    trap.rethrow();
}

template <typename Family>
void e_step(state& s, const Family& family, int slot) {
    compute_probabilities(s, family, slot);
    e_step_from_table(s);
}

template <typename Family>
void chunked_e_step(state& s, const Family& family, int slot) {
    compute_probabilities(s, family, slot);
    chunked_e_step_from_table(s);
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
