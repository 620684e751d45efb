/*
 * Computes the matrix of expected products of margin pairs by summing over a grid of general nodes
 * times specific nodes. A first loop over items reduces their category probabilities to
 * conditional means of their functions and of products of two functions. A second loop takes each
 * unordered pair of margins, merges their items into at most four factors and sums over the grid.
 * The means are complete before the second loop starts and are only read from then on, so factors
 * can point into them.
 */
#include "engine/bifactor_margins.h"

#include <algorithm>
#include <cstddef>
#include <initializer_list>

#include "numeric/parallel.h"
#include "numeric/task_team.h"

namespace quenmire {
namespace engine {

namespace {

// An item's conditional means at the nodes of each of its functions and of
// each product of two of them (functions f1 <= f2 from (f1 * F + f2) * G).
struct item_means {
    int functions = 0;
    std::vector<double> single;
    std::vector<double> pairs;
    const double* of(int f) const { return single.data() + static_cast<std::size_t>(f) * g_count; }
    // Only f1 <= f2 is filled, so a reversed pair is swapped first. With 3 functions, (2, 1)
    // becomes (1, 2) and starts at (1 * 3 + 2) * g_count.
    const double* of(int f1, int f2) const {
        if (f1 > f2) return of(f2, f1);
        return pairs.data() + (static_cast<std::size_t>(f1) * functions + f2) * g_count;
    }
    std::size_t g_count = 0;
};

item_means means_of(const margin_moment_problem& p, int i, std::size_t g_count) {
    item_means m;
    const std::vector<double>& prob = p.probabilities[static_cast<std::size_t>(i)];
    const std::vector<double>& h = p.functions[static_cast<std::size_t>(i)];
    const std::size_t k = static_cast<std::size_t>(p.categories[static_cast<std::size_t>(i)]);
    m.g_count = g_count;
    // The table holds k values per function, so 6 entries with 3 categories mean 2 functions.
    m.functions = static_cast<int>(h.size() / k);
    const std::size_t f_count = static_cast<std::size_t>(m.functions);
    m.single.assign(f_count * g_count, 0.0);
    m.pairs.assign(f_count * f_count * g_count, 0.0);
    for (std::size_t c = 0; c < k; ++c) {
        const double* pc = prob.data() + c * g_count;
        for (std::size_t f1 = 0; f1 < f_count; ++f1) {
            const double a = h[f1 * k + c];
            // A zero value adds nothing to the function's mean or to its products, so the pair
            // loop is skipped too.
            if (a == 0.0) continue;
            double* out = m.single.data() + f1 * g_count;
            for (std::size_t n = 0; n < g_count; ++n) out[n] += a * pc[n];
            for (std::size_t f2 = f1; f2 < f_count; ++f2) {
                const double ab = a * h[f2 * k + c];
                if (ab == 0.0) continue;
                double* both = m.pairs.data() + (f1 * f_count + f2) * g_count;
                for (std::size_t n = 0; n < g_count; ++n) both[n] += ab * pc[n];
            }
        }
    }
    return m;
}

// One item's factor of a product: its node values and its dimension.
struct factor {
    int item = -1;
    int block = -1;
    int f1 = -1, f2 = -1;  // f2 >= 0 where both margins take the item
    // Borrowed from the item's means, not owned.
    const double* values = nullptr;
};

}  // namespace

std::vector<double> margin_second_moments(const margin_moment_problem& p) {
    const int gg = p.general_nodes;
    const int q = p.specific_nodes;
    const std::size_t g_count = static_cast<std::size_t>(gg) * static_cast<std::size_t>(q);
    const int items = static_cast<int>(p.probabilities.size());
    std::vector<item_means> means(static_cast<std::size_t>(items));
    exception_trap trap;
    for_each_index(0, items, static_cast<double>(items) * g_count * 16, 1, [&](int i) {
        trap.run([&] { means[static_cast<std::size_t>(i)] = means_of(p, i, g_count); });
    });
    // Rethrown here so that the pairs are not formed from means that failed to build.
    trap.rethrow();
    const long m = static_cast<long>(p.margins.size());
    std::vector<double> out(static_cast<std::size_t>(m) * static_cast<std::size_t>(m), 0.0);
    const double* w = p.general_weights.data();
    // Task a handles the pairs with b >= a and writes each with its mirror cell, so no two tasks
    // write the same cell.
    for_each_index(0L, m, static_cast<double>(m) * m * gg * q * 2.0, 1, [&](long a) { trap.run([&] {
        factor f[4];
        std::vector<double> block_sum(static_cast<std::size_t>(gg));
        for (long b = a; b < m; ++b) {
            // The items of the two margins, one factor per item.
            int count = 0;
            const auto add = [&](int item, int fn) {
                for (int k = 0; k < count; ++k)
                    if (f[k].item == item) {
                        // f2 has room for one more function, so an item may come up at most twice,
                        // once per margin.
                        f[k].f2 = fn;
                        return;
                    }
                f[count].item = item;
                f[count].block = p.item_specific[static_cast<std::size_t>(item)];
                f[count].f1 = fn;
                // f is reused for every b, so a product left from the previous pair must be
                // cleared.
                f[count].f2 = -1;
                ++count;
            };
            for (const std::array<int, 4>* margin : {&p.margins[static_cast<std::size_t>(a)], &p.margins[static_cast<std::size_t>(b)]}) {
                add((*margin)[0], (*margin)[1]);
                if ((*margin)[2] >= 0) add((*margin)[2], (*margin)[3]);
            }
            for (int k = 0; k < count; ++k) {
                const item_means& im = means[static_cast<std::size_t>(f[k].item)];
                // A shared item needs the mean of the product, not the product of means: for a 0/1
                // score with probability 0.3 of 1, its square has mean 0.3, not 0.09.
                f[k].values = f[k].f2 < 0 ? im.of(f[k].f1) : im.of(f[k].f1, f[k].f2);
            }
            // Per general node the product of the general-only items'
            // means and of each specific dimension's sum over its points.
            std::fill(block_sum.begin(), block_sum.end(), 1.0);
            bool done[4] = {false, false, false, false};
            for (int k = 0; k < count; ++k) {
                if (done[k]) continue;
                done[k] = true;
                if (f[k].block < 0) {
                    // A general-only item does not depend on the specific node, so the first entry
                    // of each general node's run of q serves.
                    for (int g = 0; g < gg; ++g) block_sum[static_cast<std::size_t>(g)] *= f[k].values[static_cast<std::size_t>(g) * q];
                    continue;
                }
                const double* together[4];
                int n = 0;
                together[n++] = f[k].values;
                // Items on one dimension share its trait and must be multiplied inside the same
                // sum. With blocks 0, -1, 0 the first factor takes the third along, and done keeps
                // the third from being counted again.
                for (int j = k + 1; j < count; ++j)
                    if (!done[j] && f[j].block == f[k].block) {
                        done[j] = true;
                        together[n++] = f[j].values;
                    }
                const double* v = p.specific_weights.data() + static_cast<std::size_t>(f[k].block) * q;
                for (int g = 0; g < gg; ++g) {
                    const std::size_t at = static_cast<std::size_t>(g) * q;
                    double sum = 0.0;
                    for (int t = 0; t < q; ++t) {
                        double product = v[t];
                        for (int j = 0; j < n; ++j) product *= together[j][at + t];
                        sum += product;
                    }
                    block_sum[static_cast<std::size_t>(g)] *= sum;
                }
            }
            double total = 0.0;
            for (int g = 0; g < gg; ++g) total += w[g] * block_sum[static_cast<std::size_t>(g)];
            out[static_cast<std::size_t>(a) * m + b] = total;
            out[static_cast<std::size_t>(b) * m + a] = total;
        }
    }); });
    trap.rethrow();
    return out;
}

}  // namespace engine
}  // namespace quenmire
