#include "inference/information.h"

namespace quenmire {
namespace inference {

namespace {

// Patterns per batch of the pattern passes, whose posteriors are held at
// most batch_doubles at a time (16 MB); the interrupt hook is asked between
// batches.
constexpr int batch_patterns = 20000;
constexpr long batch_doubles = 1L << 21;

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

namespace {

// Counts of pairs of responses at every node: pair (a, b), a < b, of the
// active items (those with free parameters) owns K_a x K_b rows of G
// counts, the frequency-weighted posterior mass at each node of the
// patterns with response c_a to item a and c_b to item b.
struct pair_counts {
    std::vector<int> active;
    std::vector<std::size_t> start;  // active x active: first count of pair (a, b)
    std::vector<double> values;

    // With every response observed, only pairs of categories above the
    // first are counted; complete_first_categories derives the others.
    bool upper_only = false;

    pair_counts() = default;
    pair_counts(const engine::state& s, const parameter_layout& layout) {
        for (int i = 0; i < s.item_count; ++i)
            if (layout.item_size(i) > 0) active.push_back(i);
        const std::size_t count = active.size();
        start.assign(count * count, 0);
        std::size_t total = 0;
        for (std::size_t a = 0; a < count; ++a)
            for (std::size_t b = a + 1; b < count; ++b) {
                start[a * count + b] = total;
                total += categories(s, a) * categories(s, b) * static_cast<std::size_t>(s.node_count);
            }
        values.assign(total, 0.0);
        upper_only = s.factor_start.empty();
    }
    std::size_t categories(const engine::state& s, std::size_t a) const {
        return static_cast<std::size_t>(s.categories[static_cast<std::size_t>(active[a])]);
    }
};

// Patterns l0 ... l1 - 1: their posteriors into `posteriors` (G values each).
void batch_posteriors(engine::state& s, int l0, int l1, std::vector<double>& posteriors) {
    const std::size_t g_count = static_cast<std::size_t>(s.node_count);
    exception_trap trap;
    QUENMIRE_OMP(omp parallel for schedule(dynamic, 64) if(worth_a_team(static_cast<double>(l1 - l0) * g_count * std::max(s.item_count, 1))))
    for (int l = l0; l < l1; ++l)
        trap.run([&] { engine::pattern_posterior(s, l, posteriors.data() + static_cast<std::size_t>(l - l0) * g_count); });
    trap.rethrow();
}

// Adds the batch's sum_l f_l s_l s_l' to `products` (upper triangle), with
// `scores` (batch x P) as work space.
void add_batch_cross_products(const engine::state& s, const parameter_layout& layout,
                              const score_tables& d, int l0, int l1,
                              const std::vector<double>& posteriors, std::vector<double>& scores,
                              double* products) {
    const std::size_t p = layout.size();
    const int g_count = s.node_count;
    [[maybe_unused]] const double score_work = static_cast<double>(l1 - l0) * static_cast<double>(p) * g_count;
    [[maybe_unused]] const double product_work = static_cast<double>(l1 - l0) * static_cast<double>(p) * p / 2.0;
    exception_trap trap;
    QUENMIRE_OMP(omp parallel for schedule(dynamic, 64) if(worth_a_team(score_work)))
    for (int l = l0; l < l1; ++l) {
        trap.run([&] {
            double* row = scores.data() + static_cast<std::size_t>(l - l0) * p;
            std::fill(row, row + p, 0.0);
            const double* post = posteriors.data() + static_cast<std::size_t>(l - l0) * g_count;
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

// Adds the batch's patterns to the pair counts. Each task owns the pairs
// (a, b > a) of one item a, so that no two threads write one count and
// every count adds its patterns in order; the adds run over all nodes.
void add_batch_pairs(const engine::state& s, int l0, int l1, const std::vector<double>& posteriors,
                     pair_counts& pairs) {
    const std::size_t g_count = static_cast<std::size_t>(s.node_count);
    const std::size_t count = pairs.active.size();
    const long tasks = static_cast<long>(count);
    [[maybe_unused]] const double work = static_cast<double>(l1 - l0) * static_cast<double>(count) * count / 2.0 * g_count;
    exception_trap trap;
    QUENMIRE_OMP(omp parallel if(worth_a_team(work)))
    {
        std::vector<double> w;
        trap.run([&] { w.assign(g_count, 0.0); });
        QUENMIRE_OMP(omp for schedule(dynamic, 1))
        for (long a = 0; a < tasks; ++a) {
            trap.run([&] {
                if (w.empty()) return;  // the allocation failure is in the trap
                const std::size_t* row = pairs.start.data() + static_cast<std::size_t>(a) * count;
                const int item = pairs.active[static_cast<std::size_t>(a)];
                for (int l = l0; l < l1; ++l) {
                    const signed char* c = s.categories_of(l);
                    const signed char ca = c[item];
                    if (ca == engine::missing_category || (pairs.upper_only && ca == 0)) continue;
                    const double f = s.frequencies[static_cast<std::size_t>(l)];
                    const double* post = posteriors.data() + static_cast<std::size_t>(l - l0) * g_count;
                    for (std::size_t g = 0; g < g_count; ++g) w[g] = f * post[g];
                    for (std::size_t b = static_cast<std::size_t>(a) + 1; b < count; ++b) {
                        const signed char cb = c[pairs.active[b]];
                        if (cb == engine::missing_category || (pairs.upper_only && cb == 0)) continue;
                        double* cell = pairs.values.data() + row[b] +
                                       (static_cast<std::size_t>(ca) * pairs.categories(s, b) +
                                        static_cast<std::size_t>(cb)) * g_count;
                        QUENMIRE_OMP(omp simd)
                        for (std::size_t g = 0; g < g_count; ++g) cell[g] += w[g];
                    }
                }
            });
        }
    }
    trap.rethrow();
}

// The pair counts with a first category, from the others and the expected
// counts: every pattern with response c to item a has a response to item b,
// so N(c, 0) = r_a(c) - sum_{c' > 0} N(c, c'), N(0, c') likewise, and
// N(0, 0) = r_a(0) - sum_{c' > 0} N(0, c').
void complete_first_categories(const engine::state& s, pair_counts& pairs) {
    const std::size_t g_count = static_cast<std::size_t>(s.node_count);
    const std::size_t count = pairs.active.size();
    const long pair_cells = static_cast<long>(count * count);
    exception_trap trap;
    QUENMIRE_OMP(omp parallel for schedule(dynamic, 1) if(worth_a_team(static_cast<double>(pairs.values.size()) * 2)))
    for (long x = 0; x < pair_cells; ++x) {
        trap.run([&] {
            const std::size_t a = static_cast<std::size_t>(x) / count;
            const std::size_t b = static_cast<std::size_t>(x) % count;
            if (b <= a) return;
            const std::size_t ka = pairs.categories(s, a);
            const std::size_t kb = pairs.categories(s, b);
            double* base = pairs.values.data() + pairs.start[a * count + b];
            const auto cell = [&](std::size_t ca, std::size_t cb) { return base + (ca * kb + cb) * g_count; };
            const auto counts = [&](std::size_t item, std::size_t c) {
                return s.expected_counts.data() + s.row_offset(pairs.active[item], static_cast<int>(c));
            };
            for (std::size_t ca = 1; ca < ka; ++ca) {
                double* out = cell(ca, 0);
                const double* r = counts(a, ca);
                for (std::size_t g = 0; g < g_count; ++g) out[g] = r[g];
                for (std::size_t cb = 1; cb < kb; ++cb) {
                    const double* n = cell(ca, cb);
                    for (std::size_t g = 0; g < g_count; ++g) out[g] -= n[g];
                }
            }
            for (std::size_t cb = 1; cb < kb; ++cb) {
                double* out = cell(0, cb);
                const double* r = counts(b, cb);
                for (std::size_t g = 0; g < g_count; ++g) out[g] = r[g];
                for (std::size_t ca = 1; ca < ka; ++ca) {
                    const double* n = cell(ca, cb);
                    for (std::size_t g = 0; g < g_count; ++g) out[g] -= n[g];
                }
            }
            double* out = cell(0, 0);
            const double* r = counts(a, 0);
            for (std::size_t g = 0; g < g_count; ++g) out[g] = r[g];
            for (std::size_t cb = 1; cb < kb; ++cb) {
                const double* n = cell(0, cb);
                for (std::size_t g = 0; g < g_count; ++g) out[g] -= n[g];
            }
        });
    }
    trap.rethrow();
}

// sum_g sum_c r_gic D_ic(g) D_ic(g)' into the diagonal item blocks of h.
void add_diagonal_blocks(const engine::state& s, const parameter_layout& layout,
                         const score_tables& d, double* h) {
    const std::size_t p = layout.size();
    const int g_count = s.node_count;
    exception_trap trap;
    QUENMIRE_OMP(omp parallel for schedule(dynamic, 1) if(worth_a_team(static_cast<double>(p) * p * g_count)))
    for (int i = 0; i < s.item_count; ++i) {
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
}

// The off-diagonal item blocks of h from the pair counts; each pair writes
// its own two blocks.
void add_pair_blocks(const engine::state& s, const parameter_layout& layout,
                     const score_tables& d, const pair_counts& pairs, double* h) {
    const std::size_t p = layout.size();
    const int g_count = s.node_count;
    const std::size_t count = pairs.active.size();
    const long pair_cells = static_cast<long>(count * count);
    exception_trap trap;
    QUENMIRE_OMP(omp parallel for schedule(dynamic, 1) if(worth_a_team(static_cast<double>(pairs.values.size()) * 4)))
    for (long x = 0; x < pair_cells; ++x) {
        trap.run([&] {
            const std::size_t a = static_cast<std::size_t>(x) / count;
            const std::size_t b = static_cast<std::size_t>(x) % count;
            if (b <= a) return;
            const int ia = pairs.active[a];
            const int ib = pairs.active[b];
            const long na = layout.item_size(ia);
            const long nb = layout.item_size(ib);
            const std::size_t fa = layout.item_first[static_cast<std::size_t>(ia)];
            const std::size_t fb = layout.item_first[static_cast<std::size_t>(ib)];
            const std::size_t kb = pairs.categories(s, b);
            for (std::size_t ca = 0; ca < pairs.categories(s, a); ++ca)
                for (std::size_t cb = 0; cb < kb; ++cb) {
                    const double* cell = pairs.values.data() + pairs.start[a * count + b] +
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

}  // namespace

void add_pattern_terms(engine::state& s, const parameter_layout& layout, const score_tables& d,
                       double* products, double* score_products,
                       const std::function<bool()>& interrupted) {
    const std::size_t p = layout.size();
    const int patterns = s.pattern_count;
    const int g_count = s.node_count;
    if (p == 0 || patterns == 0 || g_count == 0) return;
    if (score_products) add_diagonal_blocks(s, layout, d, score_products);
    pair_counts pairs;
    if (score_products) pairs = pair_counts(s, layout);
    const bool with_pairs = score_products && pairs.active.size() >= 2;

    const int batch = static_cast<int>(std::max(1L, std::min(static_cast<long>(std::min(patterns, batch_patterns)),
                                                             batch_doubles / g_count)));
    std::vector<double> posteriors(static_cast<std::size_t>(batch) * static_cast<std::size_t>(g_count), 0.0);
    std::vector<double> scores(products ? static_cast<std::size_t>(batch) * p : 0, 0.0);
    for (int l0 = 0; l0 < patterns; l0 += batch) {
        if (interrupted()) throw interrupted_error();
        const int l1 = std::min(patterns, l0 + batch);
        batch_posteriors(s, l0, l1, posteriors);
        if (products) add_batch_cross_products(s, layout, d, l0, l1, posteriors, scores, products);
        if (with_pairs) add_batch_pairs(s, l0, l1, posteriors, pairs);
    }
    if (!with_pairs) return;
    if (pairs.upper_only) complete_first_categories(s, pairs);
    add_pair_blocks(s, layout, d, pairs, score_products);
}

}  // namespace inference
}  // namespace quenmire
