#include "dichotomous/e_step.h"

#include <algorithm>
#include <cmath>

#include "numeric/log_space.h"
#include "numeric/parallel.h"

namespace quenmire {
namespace dichotomous {

namespace {

// Nodes handled together in the expected-count step: one cache line of doubles.
constexpr int node_block = 8;

}  // namespace

void compute_probabilities(estimation_data& data, int slot) {
    const int items = data.item_count;
    const int g_count = data.node_count;
    const std::vector<column_vector>& zeta = data.zeta[slot];
    const model& m = *data.model;
    exception_trap trap;
    QUENMIRE_OMP(omp parallel for schedule(dynamic, 1))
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

    for (int g = 0; g < g_count; ++g) out[g] = w[g];
    for (int j = 0; j < items; ++j) {
        const double* factor =
            (x[j] != 0 ? data.probabilities.data() : data.complements.data()) +
            static_cast<std::size_t>(j) * g_count;
        for (int g = 0; g < g_count; ++g) out[g] *= factor[g];
    }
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

    exception_trap trap;
    QUENMIRE_OMP(omp parallel for schedule(dynamic, 1))
    for (int l = 0; l < s; ++l) {
        trap.run([&] {
            pattern_posterior(data, l,
                              data.node_posterior.data() + static_cast<std::size_t>(l) * g_count);
        });
    }
    trap.rethrow();

    // Expected counts, by blocks of nodes so that no two threads write the
    // same element; within a node the patterns are added in order.
    const int blocks = (g_count + node_block - 1) / node_block;
    QUENMIRE_OMP(omp parallel for schedule(dynamic, 1))
    for (int b = 0; b < blocks; ++b) {
        trap.run([&] {
            const int g0 = b * node_block;
            const int width = std::min(node_block, g_count - g0);
            double c[node_block];
            double* f = data.f.data() + g0;
            for (int l = 0; l < s; ++l) {
                const double n_l = data.frequencies[l];
                const double* post =
                    data.node_posterior.data() + static_cast<std::size_t>(l) * g_count + g0;
                for (int k = 0; k < width; ++k) {
                    c[k] = n_l * post[k];
                    f[k] += c[k];
                }
                for (int j : data.correct_items.rows[l]) {
                    double* r = data.r.data() + static_cast<std::size_t>(j) * g_count + g0;
                    for (int k = 0; k < width; ++k) r[k] += c[k];
                }
            }
        });
    }
    trap.rethrow();
}

}  // namespace dichotomous
}  // namespace quenmire
