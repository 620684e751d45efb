#include "polytomous/e_step.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <stdexcept>
#include <string>

#include "numeric/log_space.h"
#include "numeric/parallel.h"

namespace quenmire {
namespace polytomous {

namespace {

int block_count(int nodes) { return (nodes + node_block - 1) / node_block; }

void require(bool condition, const char* what) {
    if (!condition) throw std::invalid_argument(std::string("polytomous estimation: ") + what);
}

// The per-node loops below are element-wise: every node keeps its own order
// of operations, so vectorising across nodes does not change any result.

// out[g] *= row[g].
inline void multiply_into(double* out, const double* row, int n) {
    QUENMIRE_OMP(omp simd)
    for (int g = 0; g < n; ++g) out[g] *= row[g];
}

// out[g] += row[g].
inline void add_into(double* out, const double* row, int n) {
    QUENMIRE_OMP(omp simd)
    for (int g = 0; g < n; ++g) out[g] += row[g];
}

// out[g] += factor * row[g].
inline void add_scaled_into(double* out, const double* row, double factor, int n) {
    QUENMIRE_OMP(omp simd)
    for (int g = 0; g < n; ++g) out[g] += factor * row[g];
}

// Node posteriors of one pattern whose direct products underflow:
// exp(lp_g) / sum_h exp(lp_h), lp_g = log w_g + sum_i log P_{g,i,c_li}, shifted
// by the largest term before exponentiation.
void log_space_posterior(const estimation_data& data, int pattern, double* out) {
    const int nodes = data.node_count;
    log_node_products(data, pattern, out);
    normalise_log_terms(out, nodes);
}

}  // namespace

void check_tables(const estimation_data& data, int slot) {
    require(slot >= 0 && slot <= 2, "zeta slot must be 0, 1 or 2");
    require(static_cast<bool>(data.model), "no item model");
    require(data.item_count >= 0 && data.node_count >= 0 && data.pattern_count >= 0,
            "negative table size");
    const std::size_t items = static_cast<std::size_t>(data.item_count);
    const std::size_t nodes = static_cast<std::size_t>(data.node_count);
    const std::size_t patterns = static_cast<std::size_t>(data.pattern_count);
    require(data.zeta[slot].size() == items, "the zeta slot must hold one vector per item");
    require(data.categories.size() == items && data.category_offset.size() == items + 1,
            "category tables do not match the item count");
    const std::size_t table = static_cast<std::size_t>(data.category_offset[items]) * nodes;
    require(data.probabilities.size() == table && data.expected_counts.size() == table &&
                data.r.size() == nodes,
            "work tables not sized (allocate_work)");
    require(data.node_posterior.size() == patterns * nodes &&
                data.underflowing.size() == patterns && data.frequencies.size() == patterns &&
                data.patterns.rows.size() == patterns,
            "pattern tables do not match the pattern count");
    require(data.nodes.rows.size() == nodes && data.weights.size() == nodes,
            "nodes and weights do not match the node count");
    for (const auto& row : data.patterns.rows)
        require(row.size() == items, "a pattern does not have one response per item");
}

void compute_probabilities(estimation_data& data, int slot) {
    check_tables(data, slot);
    const int items = data.item_count;
    const int nodes = data.node_count;
    const int blocks = block_count(nodes);
    const long tasks = static_cast<long>(items) * blocks;
    const model& item_model = *data.model;
    const std::vector<column_vector>& zeta = data.zeta[slot];
    double* table = data.probabilities.data();

    exception_trap trap;
    QUENMIRE_OMP(omp parallel for schedule(dynamic, 1))
    for (long t = 0; t < tasks; ++t) {
        trap.run([&] {
            const int i = static_cast<int>(t / blocks);
            const int first = static_cast<int>(t % blocks) * node_block;
            const int last = std::min(nodes, first + node_block);
            if (data.categories[i] <= 0) return;
            double* base = table + data.row_offset(i, 0);
            for (int g = first; g < last; ++g)
                item_model.category_probabilities(data.nodes.rows[g], zeta[i], i, base + g, nodes);
        });
    }
    trap.rethrow();
}

void compute_log_probabilities(estimation_data& data) {
    const std::size_t size = data.probabilities.size();
    if (data.log_probabilities.size() != size) data.log_probabilities.assign(size, 0.0);
    const std::size_t nodes = static_cast<std::size_t>(data.node_count);
    const long rows = nodes == 0 ? 0 : static_cast<long>(size / nodes);
    const double* p = data.probabilities.data();
    double* lp = data.log_probabilities.data();

    exception_trap trap;
    QUENMIRE_OMP(omp parallel for schedule(dynamic, 1))
    for (long row = 0; row < rows; ++row) {
        trap.run([&] {
            const std::size_t first = static_cast<std::size_t>(row) * nodes;
            for (std::size_t e = first; e < first + nodes; ++e) lp[e] = std::log(p[e]);
        });
    }
    trap.rethrow();
}

double node_products(const estimation_data& data, int pattern, double* out) {
    const int nodes = data.node_count;
    const int items = data.item_count;
    const double* w = data.weights.data();
    for (int g = 0; g < nodes; ++g) out[g] = w[g];
    const signed char* x = data.patterns.rows[pattern].data();
    const double* table = data.probabilities.data();
    for (int i = 0; i < items; ++i) multiply_into(out, table + data.row_offset(i, x[i] - 1), nodes);
    double sum = 0.0;
    for (int g = 0; g < nodes; ++g) sum += out[g];
    return sum;
}

void log_node_products(const estimation_data& data, int pattern, double* out) {
    const int nodes = data.node_count;
    const int items = data.item_count;
    for (int g = 0; g < nodes; ++g) out[g] = std::log(data.weights[g]);
    const signed char* x = data.patterns.rows[pattern].data();
    const double* table = data.log_probabilities.data();
    for (int i = 0; i < items; ++i) add_into(out, table + data.row_offset(i, x[i] - 1), nodes);
}

void e_step(estimation_data& data, int slot) {
    compute_probabilities(data, slot);

    const int items = data.item_count;
    const int nodes = data.node_count;
    const int patterns = data.pattern_count;
    double* posterior = data.node_posterior.data();

    // Node posteriors from the direct products; patterns whose sum over
    // nodes underflows are flagged for the log-space pass.
    exception_trap trap;
    QUENMIRE_OMP(omp parallel for schedule(dynamic, 1))
    for (int l = 0; l < patterns; ++l) {
        trap.run([&] {
            double* out = posterior + static_cast<std::size_t>(l) * nodes;
            const double sum = node_products(data, l, out);
            const bool lost = underflows(sum);
            data.underflowing[l] = lost ? 1 : 0;
            if (lost) return;
            QUENMIRE_OMP(omp simd)
            for (int g = 0; g < nodes; ++g) out[g] = out[g] / sum;
        });
    }
    trap.rethrow();

    if (std::find(data.underflowing.begin(), data.underflowing.end(), 1) !=
        data.underflowing.end()) {
        compute_log_probabilities(data);
        QUENMIRE_OMP(omp parallel for schedule(dynamic, 1))
        for (int l = 0; l < patterns; ++l) {
            trap.run([&] {
                if (data.underflowing[l])
                    log_space_posterior(data, l, posterior + static_cast<std::size_t>(l) * nodes);
            });
        }
        trap.rethrow();
    }

    // Expected counts, per item and block of nodes; every entry sums its
    // patterns in pattern order.
    const int blocks = block_count(nodes);
    const long tasks = static_cast<long>(items) * blocks;
    double* counts = data.expected_counts.data();
    QUENMIRE_OMP(omp parallel for schedule(dynamic, 1))
    for (long t = 0; t < tasks; ++t) {
        trap.run([&] {
            const int i = static_cast<int>(t / blocks);
            const int first = static_cast<int>(t % blocks) * node_block;
            const int length = std::min(nodes, first + node_block) - first;
            const int k = data.categories[i];
            double* base = counts + data.row_offset(i, 0);
            for (int c = 0; c < k; ++c)
                std::fill_n(base + static_cast<std::size_t>(c) * nodes + first, length, 0.0);
            for (int l = 0; l < patterns; ++l) {
                const int c = data.patterns.rows[l][i] - 1;
                add_scaled_into(base + static_cast<std::size_t>(c) * nodes + first,
                                posterior + static_cast<std::size_t>(l) * nodes + first,
                                data.frequencies[l], length);
            }
        });
    }
    trap.rethrow();

    // Published copy in the shape r[g](i, c).
    QUENMIRE_OMP(omp parallel for schedule(dynamic, 1))
    for (int g = 0; g < nodes; ++g) {
        trap.run([&] {
            std::vector<std::vector<double>>& rows = data.r[g].rows;
            if (rows.size() != static_cast<std::size_t>(items))
                throw std::invalid_argument("polytomous estimation: r is not sized");
            for (int i = 0; i < items; ++i) {
                const int k = data.categories[i];
                std::vector<double>& row = rows[i];
                if (row.size() != static_cast<std::size_t>(k))
                    throw std::invalid_argument("polytomous estimation: r is not sized");
                for (int c = 0; c < k; ++c) row[c] = counts[data.row_offset(i, c) + g];
            }
        });
    }
    trap.rethrow();
}

}  // namespace polytomous
}  // namespace quenmire
