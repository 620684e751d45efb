#include "dichotomous/e_step.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "numeric/log_space.h"
#include "numeric/parallel.h"

namespace quenmire {
namespace dichotomous {

namespace {

// Widest block of nodes handled by one task of the expected-count step: one
// cache line of doubles.
constexpr int max_node_block = 8;

// Work, in node x item cells, below which a step is not worth a parallel
// region: starting the team costs more than the work itself (the probability
// tables cost about 25 ns a cell, the posterior products well under 1 ns).
constexpr long parallel_probability_cells = 8192;
// Patterns per scheduling chunk of the posterior step: at least this many
// products each, so that chunks are not dominated by scheduling.
constexpr long posterior_chunk_products = 16384;

// Block width for g_count nodes: a cache line, or half of one when that
// leaves fewer blocks than threads.
int node_block_width(int g_count) {
    int threads = 1;
#ifdef _OPENMP
    threads = omp_get_max_threads();
#endif
    return (g_count + max_node_block - 1) / max_node_block >= threads ? max_node_block
                                                                       : max_node_block / 2;
}

// Expected counts of nodes g0 .. g0 + n - 1 (n <= W): f and r of every item,
// accumulated over the patterns in order in `acc` ((items + 1) x W: f first,
// then r item by item) and then copied to data.f and data.r. Keeping the sums
// in a buffer of the task's own means that no two threads write the same
// cache line while they accumulate.
template <int W>
void count_block(estimation_data& data, int g0, int n, std::vector<double>& acc) {
    const int g_count = data.node_count;
    const int s = data.pattern_count;
    const int items = data.item_count;
    acc.assign(static_cast<std::size_t>(items + 1) * W, 0.0);
    double* f = acc.data();
    double* r = f + W;
    double c[W] = {};  // entries from n on stay 0 and are never copied out
    for (int l = 0; l < s; ++l) {
        const double n_l = data.frequencies[l];
        const double* post = data.node_posterior.data() + static_cast<std::size_t>(l) * g_count + g0;
        if (n == W) {
#pragma GCC unroll 8
            for (int k = 0; k < W; ++k) c[k] = n_l * post[k];
        } else {
            for (int k = 0; k < n; ++k) c[k] = n_l * post[k];
        }
#pragma GCC unroll 8
        for (int k = 0; k < W; ++k) f[k] += c[k];
        for (int j : data.correct_items.rows[l]) {
            double* rj = r + static_cast<std::size_t>(j) * W;
            QUENMIRE_OMP(omp simd)
            for (int k = 0; k < W; ++k) rj[k] += c[k];
        }
    }
    for (int k = 0; k < n; ++k) data.f[g0 + k] = f[k];
    for (int j = 0; j < items; ++j) {
        double* out = data.r.data() + static_cast<std::size_t>(j) * g_count + g0;
        const double* rj = r + static_cast<std::size_t>(j) * W;
        for (int k = 0; k < n; ++k) out[k] = rj[k];
    }
}

// out[g0 .. g0 + W - 1] = w_g times the factor of every item in order, P_gj
// where pattern x answered j correctly and 1 - P_gj where not. The W running
// products stay in registers and each entry of `out` is written once.
template <int W>
void multiply_block(const estimation_data& data, const signed char* x, int g0, double* out) {
    const int g_count = data.node_count;
    const int items = data.item_count;
    const double* p = data.probabilities.data() + g0;
    const double* q = data.complements.data() + g0;
    double acc[W];
#pragma GCC unroll 16
    for (int k = 0; k < W; ++k) acc[k] = data.weights[g0 + k];
    for (int j = 0; j < items; ++j) {
        const double* factor = (x[j] != 0 ? p : q) + static_cast<std::size_t>(j) * g_count;
#pragma GCC unroll 16
        for (int k = 0; k < W; ++k) acc[k] *= factor[k];
    }
#pragma GCC unroll 16
    for (int k = 0; k < W; ++k) out[g0 + k] = acc[k];
}

}  // namespace

void compute_probabilities(estimation_data& data, int slot) {
    const int items = data.item_count;
    const int g_count = data.node_count;
    const std::vector<column_vector>& zeta = data.zeta[slot];
    const model& m = *data.model;
    const bool parallel = static_cast<long>(items) * g_count >= parallel_probability_cells;
    exception_trap trap;
    QUENMIRE_OMP(omp parallel for schedule(dynamic, 1) if(parallel))
    for (int j = 0; j < items; ++j) {
        trap.run([&] {
            const column_vector& z = zeta.at(static_cast<std::size_t>(j));
            const std::size_t base = static_cast<std::size_t>(j) * g_count;
            for (int g = 0; g < g_count; ++g) {
                const double p = m.probability(data.nodes.rows[g], z, j);
                data.probabilities[base + g] = p;
                data.complements[base + g] = 1.0 - p;
                data.log_probabilities[base + g] = std::log(p);
                data.log_complements[base + g] = std::log(1.0 - p);
            }
        });
    }
    trap.rethrow();
}

double pattern_posterior(const estimation_data& data, int l, double* out) {
    const int g_count = data.node_count;
    const int items = data.item_count;
    const signed char* x = data.patterns.rows[l].data();
    const double* w = data.weights.data();

    // Blocks of 16 nodes, then 8, 4, 2 and 1 for the rest.
    int g0 = 0;
    while (g_count - g0 >= 16) {
        multiply_block<16>(data, x, g0, out);
        g0 += 16;
    }
    if (g_count - g0 >= 8) {
        multiply_block<8>(data, x, g0, out);
        g0 += 8;
    }
    if (g_count - g0 >= 4) {
        multiply_block<4>(data, x, g0, out);
        g0 += 4;
    }
    if (g_count - g0 >= 2) {
        multiply_block<2>(data, x, g0, out);
        g0 += 2;
    }
    if (g_count - g0 >= 1) multiply_block<1>(data, x, g0, out);

    double sum = 0.0;
    for (int g = 0; g < g_count; ++g) sum += out[g];

    if (!underflows(sum)) {
        for (int g = 0; g < g_count; ++g) out[g] = out[g] / sum;
        return std::log(sum);
    }

    // Log space: the same products as sums of logarithms.
    for (int g = 0; g < g_count; ++g) out[g] = std::log(w[g]);
    for (int j = 0; j < items; ++j) {
        const double* term =
            (x[j] != 0 ? data.log_probabilities.data() : data.log_complements.data()) +
            static_cast<std::size_t>(j) * g_count;
        for (int g = 0; g < g_count; ++g) out[g] += term[g];
    }
    return normalise_log_terms(out, g_count);
}

void e_step(estimation_data& data, int slot) {
    const int g_count = data.node_count;
    const int s = data.pattern_count;

    std::fill(data.f.begin(), data.f.end(), 0.0);
    std::fill(data.r.begin(), data.r.end(), 0.0);

    compute_probabilities(data, slot);
    if (g_count <= 0) return;

    // Neighbouring patterns in one chunk also keep threads from writing the
    // two ends of one cache line of node_posterior.
    const long products = static_cast<long>(g_count) * std::max(data.item_count, 1);
    const int chunk = static_cast<int>(std::max(1L, posterior_chunk_products / products));
    const bool parallel = worth_a_team(static_cast<double>(s) * static_cast<double>(products));
    exception_trap trap;
    QUENMIRE_OMP(omp parallel for schedule(dynamic, chunk) if(parallel))
    for (int l = 0; l < s; ++l) {
        trap.run([&] {
            pattern_posterior(data, l,
                              data.node_posterior.data() + static_cast<std::size_t>(l) * g_count);
        });
    }
    trap.rethrow();

    // Expected counts, by blocks of nodes, so that no two threads write the
    // same element; within a node the patterns are added in order, so the
    // sums do not depend on the block width or the number of threads.
    const int width = node_block_width(g_count);
    const int blocks = (g_count + width - 1) / width;
    QUENMIRE_OMP(omp parallel if(parallel))
    {
        std::vector<double> acc;
        QUENMIRE_OMP(omp for schedule(dynamic, 1))
        for (int b = 0; b < blocks; ++b) {
            trap.run([&] {
                const int g0 = b * width;
                const int n = std::min(width, g_count - g0);
                if (width == max_node_block)
                    count_block<max_node_block>(data, g0, n, acc);
                else
                    count_block<max_node_block / 2>(data, g0, n, acc);
            });
        }
    }
    trap.rethrow();
}

}  // namespace dichotomous
}  // namespace quenmire
