#include "inference/information.h"

namespace quenmire {
namespace inference {

namespace {

// Patterns per batch of the pattern passes; the interrupt hook is asked
// between batches.
constexpr int batch_patterns = 20000;

// Nodes per task of the pair counts: one cache line of doubles.
constexpr int node_block = 8;

// Sum over the nodes of a[g] * b[g] * c[g].
double triple_sum(const double* a, const double* b, const double* c, int n) {
    double t = 0.0;
    for (int g = 0; g < n; ++g) t += a[g] * b[g] * c[g];
    return t;
}

}  // namespace

parameter_layout free_item_parameters(const engine::state& s,
                                      const std::vector<column_vector>& zeta) {
    parameter_layout layout;
    const int items = s.item_count;
    layout.item_first.assign(static_cast<std::size_t>(items) + 1, 0);
    for (int i = 0; i < items; ++i) {
        layout.item_first[static_cast<std::size_t>(i)] = layout.entries.size();
        if (s.fixed_items.count(i)) continue;
        const long n = zeta.at(static_cast<std::size_t>(i)).size();
        for (long k = 0; k < n; ++k) {
            const bool free =
                s.free_entries.empty() ||
                (static_cast<std::size_t>(k) < s.free_entries[static_cast<std::size_t>(i)].size() &&
                 s.free_entries[static_cast<std::size_t>(i)][static_cast<std::size_t>(k)]);
            if (free) layout.entries.push_back(parameter{block_kind::item_parameters, i, k});
        }
    }
    layout.item_first[static_cast<std::size_t>(items)] = layout.entries.size();
    return layout;
}

void mirror_upper(std::vector<double>& m, std::size_t p) {
    for (std::size_t a = 0; a < p; ++a)
        for (std::size_t b = a + 1; b < p; ++b) m[b * p + a] = m[a * p + b];
}

void add_cross_products(const engine::state& s, const parameter_layout& layout,
                        const score_tables& d, double* products,
                        const std::function<bool()>& interrupted) {
    const std::size_t p = layout.size();
    const int patterns = s.pattern_count;
    const int g_count = s.node_count;
    if (p == 0 || patterns == 0) return;
    const int batch = std::min(patterns, batch_patterns);
    std::vector<double> scores(static_cast<std::size_t>(batch) * p, 0.0);
    [[maybe_unused]] const double score_work = static_cast<double>(batch) * static_cast<double>(p) * g_count;
    [[maybe_unused]] const double product_work = static_cast<double>(batch) * static_cast<double>(p) * p / 2.0;
    for (int l0 = 0; l0 < patterns; l0 += batch) {
        if (interrupted()) throw interrupted_error();
        const int l1 = std::min(patterns, l0 + batch);
        exception_trap trap;
        QUENMIRE_OMP(omp parallel for schedule(dynamic, 64) if(worth_a_team(score_work)))
        for (int l = l0; l < l1; ++l) {
            trap.run([&] {
                double* row = scores.data() + static_cast<std::size_t>(l - l0) * p;
                std::fill(row, row + p, 0.0);
                const double* post = s.node_posterior.data() + static_cast<std::size_t>(l) * g_count;
                const signed char* c = s.categories_of(l);
                for (int i = 0; i < s.item_count; ++i) {
                    const long n = layout.item_size(i);
                    if (n == 0 || c[i] == engine::missing_category) continue;
                    const std::size_t first = layout.item_first[static_cast<std::size_t>(i)];
                    for (long e = 0; e < n; ++e) {
                        const double* de = d.at(s, i, e, c[i]);
                        double t = 0.0;
                        for (int g = 0; g < g_count; ++g) t += post[g] * de[g];
                        row[first + static_cast<std::size_t>(e)] = t;
                    }
                }
            });
        }
        trap.rethrow();
        // Each row of the upper triangle adds the batch's patterns in order.
        const long rows = static_cast<long>(p);
        QUENMIRE_OMP(omp parallel for schedule(dynamic, 1) if(worth_a_team(product_work)))
        for (long a = 0; a < rows; ++a) {
            double* out = products + static_cast<std::size_t>(a) * p;
            for (int l = l0; l < l1; ++l) {
                const double* row = scores.data() + static_cast<std::size_t>(l - l0) * p;
                const double fa = s.frequencies[static_cast<std::size_t>(l)] * row[a];
                if (fa == 0.0) continue;
                for (std::size_t b = static_cast<std::size_t>(a); b < p; ++b) out[b] += fa * row[b];
            }
        }
    }
}

void add_complete_score_products(const engine::state& s, const parameter_layout& layout,
                                 const score_tables& d, double* h,
                                 const std::function<bool()>& interrupted) {
    const std::size_t p = layout.size();
    const int g_count = s.node_count;
    const int items = s.item_count;
    if (p == 0 || g_count == 0) return;

    // Diagonal blocks: sum_g sum_c r_gic D_ic(g) D_ic(g)'.
    exception_trap trap;
    QUENMIRE_OMP(omp parallel for schedule(dynamic, 1) if(worth_a_team(static_cast<double>(p) * p * g_count)))
    for (int i = 0; i < items; ++i) {
        trap.run([&] {
            const long n = layout.item_size(i);
            const std::size_t first = layout.item_first[static_cast<std::size_t>(i)];
            for (int c = 0; c < s.categories[static_cast<std::size_t>(i)]; ++c) {
                const double* r = s.expected_counts.data() + s.row_offset(i, c);
                for (long a = 0; a < n; ++a)
                    for (long b = a; b < n; ++b) {
                        const double t = triple_sum(r, d.at(s, i, a, c), d.at(s, i, b, c), g_count);
                        h[(first + static_cast<std::size_t>(a)) * p + first + static_cast<std::size_t>(b)] += t;
                        if (b != a)
                            h[(first + static_cast<std::size_t>(b)) * p + first + static_cast<std::size_t>(a)] += t;
                    }
            }
        });
    }
    trap.rethrow();

    std::vector<int> active;
    for (int i = 0; i < items; ++i)
        if (layout.item_size(i) > 0) active.push_back(i);
    const std::size_t count = active.size();
    if (count < 2) return;
    const auto categories = [&](std::size_t a) {
        return static_cast<std::size_t>(s.categories[static_cast<std::size_t>(active[a])]);
    };
    // Pair (a, b), a < b, of active items owns K_a x K_b rows of G counts:
    // the frequency-weighted posterior mass at each node of the patterns
    // with response c_a to item a and c_b to item b.
    std::vector<std::size_t> pair_start(count * count, 0);
    std::size_t total = 0;
    for (std::size_t a = 0; a < count; ++a)
        for (std::size_t b = a + 1; b < count; ++b) {
            pair_start[a * count + b] = total;
            total += categories(a) * categories(b) * static_cast<std::size_t>(g_count);
        }
    std::vector<double> pairs(total, 0.0);

    const int patterns = s.pattern_count;
    const int blocks = (g_count + node_block - 1) / node_block;
    [[maybe_unused]] const double pair_work = static_cast<double>(std::min(patterns, batch_patterns)) *
                             static_cast<double>(count) * count / 2.0 * g_count;
    for (int l0 = 0; l0 < patterns; l0 += batch_patterns) {
        if (interrupted()) throw interrupted_error();
        const int l1 = std::min(patterns, l0 + batch_patterns);
        QUENMIRE_OMP(omp parallel if(worth_a_team(pair_work)))
        {
            std::vector<std::size_t> seen_item, seen_category;
            trap.run([&] {
                seen_item.reserve(count);
                seen_category.reserve(count);
            });
            QUENMIRE_OMP(omp for schedule(dynamic, 1))
            for (int block = 0; block < blocks; ++block) {
                trap.run([&] {
                    const int g0 = block * node_block;
                    const int n = std::min(node_block, g_count - g0);
                    double w[node_block] = {};
                    for (int l = l0; l < l1; ++l) {
                        const double f = s.frequencies[static_cast<std::size_t>(l)];
                        const double* post =
                            s.node_posterior.data() + static_cast<std::size_t>(l) * g_count + g0;
                        for (int k = 0; k < n; ++k) w[k] = f * post[k];
                        const signed char* c = s.categories_of(l);
                        seen_item.clear();
                        seen_category.clear();
                        for (std::size_t a = 0; a < count; ++a) {
                            const signed char x = c[active[a]];
                            if (x == engine::missing_category) continue;
                            seen_item.push_back(a);
                            seen_category.push_back(static_cast<std::size_t>(x));
                        }
                        const std::size_t seen = seen_item.size();
                        for (std::size_t u = 0; u < seen; ++u) {
                            const std::size_t a = seen_item[u];
                            const std::size_t* row = pair_start.data() + a * count;
                            for (std::size_t v = u + 1; v < seen; ++v) {
                                const std::size_t b = seen_item[v];
                                double* cell = pairs.data() + row[b] +
                                               (seen_category[u] * categories(b) + seen_category[v]) *
                                                   static_cast<std::size_t>(g_count) +
                                               static_cast<std::size_t>(g0);
                                if (n == node_block) {
#pragma GCC unroll 8
                                    for (int k = 0; k < node_block; ++k) cell[k] += w[k];
                                } else {
                                    for (int k = 0; k < n; ++k) cell[k] += w[k];
                                }
                            }
                        }
                    }
                });
            }
        }
        trap.rethrow();
    }

    // Off-diagonal blocks; each pair writes its own two blocks of h.
    const long pair_cells = static_cast<long>(count * count);
    QUENMIRE_OMP(omp parallel for schedule(dynamic, 1) if(worth_a_team(static_cast<double>(total) * 4)))
    for (long x = 0; x < pair_cells; ++x) {
        trap.run([&] {
            const std::size_t a = static_cast<std::size_t>(x) / count;
            const std::size_t b = static_cast<std::size_t>(x) % count;
            if (b <= a) return;
            const int ia = active[a];
            const int ib = active[b];
            const long na = layout.item_size(ia);
            const long nb = layout.item_size(ib);
            const std::size_t fa = layout.item_first[static_cast<std::size_t>(ia)];
            const std::size_t fb = layout.item_first[static_cast<std::size_t>(ib)];
            const std::size_t kb = categories(b);
            for (std::size_t ca = 0; ca < categories(a); ++ca)
                for (std::size_t cb = 0; cb < kb; ++cb) {
                    const double* cell = pairs.data() + pair_start[a * count + b] +
                                         (ca * kb + cb) * static_cast<std::size_t>(g_count);
                    for (long e = 0; e < na; ++e) {
                        const double* de = d.at(s, ia, e, static_cast<int>(ca));
                        for (long f = 0; f < nb; ++f) {
                            const double t = triple_sum(cell, de, d.at(s, ib, f, static_cast<int>(cb)), g_count);
                            h[(fa + static_cast<std::size_t>(e)) * p + fb + static_cast<std::size_t>(f)] += t;
                            h[(fb + static_cast<std::size_t>(f)) * p + fa + static_cast<std::size_t>(e)] += t;
                        }
                    }
                }
        });
    }
    trap.rethrow();
}

}  // namespace inference
}  // namespace quenmire
