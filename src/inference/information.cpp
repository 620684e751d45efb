#include "inference/information.h"

#include "engine/bifactor.h"
#include "numeric/vector_kernels.h"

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

// out[k] = sum over the nodes of w[g] * b_k[g] for the `count` vectors b_k
// from first, `stride` apart: four sums at a time, so that the additions of
// one do not wait for another's; each adds its nodes in order, as a sum of
// its own would. With w = a * c this is triple_sum(a, c, b_k) to the bit.
void node_dots(const double* w, const double* first, std::size_t stride, long count, int n, double* out) {
    long k = 0;
    for (; k + 4 <= count; k += 4) {
        const double* b0 = first + static_cast<std::size_t>(k) * stride;
        const double* b1 = b0 + stride;
        const double* b2 = b1 + stride;
        const double* b3 = b2 + stride;
        double t0 = 0.0, t1 = 0.0, t2 = 0.0, t3 = 0.0;
        for (int g = 0; g < n; ++g) {
            const double x = w[g];
            t0 += x * b0[g];
            t1 += x * b1[g];
            t2 += x * b2[g];
            t3 += x * b3[g];
        }
        out[k] = t0;
        out[k + 1] = t1;
        out[k + 2] = t2;
        out[k + 3] = t3;
    }
    for (; k < count; ++k) {
        const double* b = first + static_cast<std::size_t>(k) * stride;
        double t = 0.0;
        for (int g = 0; g < n; ++g) t += w[g] * b[g];
        out[k] = t;
    }
}

}  // namespace

// Gives each free item entry its index in the matrices, in order of item and then of position in
// the item's vector. item_first has one element more than there are items, so item i owns the
// indices from item_first[i] up to item_first[i + 1]. With three items of two entries each and
// item 1 fixed, it holds 0, 2, 2, 4.
parameter_layout free_item_parameters(const engine::state& s,
                                      const std::vector<column_vector>& zeta) {
    parameter_layout layout;
    const int items = s.item_count;
    layout.item_first.assign(static_cast<std::size_t>(items) + 1, 0);
    for (int i = 0; i < items; ++i) {
        layout.item_first[static_cast<std::size_t>(i)] = layout.entries.size();
        // The start was stored before this skip, so a fixed item gets an empty range rather than
        // an unset one.
        if (s.fixed_items.count(i)) continue;
        const long n = zeta.at(static_cast<std::size_t>(i)).size();
        for (long k = 0; k < n; ++k) {
            // An empty free_entries means that everything is free. Otherwise it must have a list
            // for each item that is not fixed, and a position beyond the end of that list counts
            // as fixed.
            const bool free =
                s.free_entries.empty() ||
                (static_cast<std::size_t>(k) < s.free_entries[static_cast<std::size_t>(i)].size() &&
                 s.free_entries[static_cast<std::size_t>(i)][static_cast<std::size_t>(k)]);
            if (free) layout.entries.push_back(parameter{block_kind::item_parameters, i, k});
        }
    }
    // Closes the last item's range. It is set before any latent entry is appended, so it also
    // marks where the item entries end.
    layout.item_first[static_cast<std::size_t>(items)] = layout.entries.size();
    return layout;
}

parameter_layout every_item_parameter(const engine::state& s, const std::vector<column_vector>& zeta) {
    parameter_layout layout;
    const int items = s.item_count;
    layout.item_first.assign(static_cast<std::size_t>(items) + 1, 0);
    for (int i = 0; i < items; ++i) {
        layout.item_first[static_cast<std::size_t>(i)] = layout.entries.size();
        const long n = zeta.at(static_cast<std::size_t>(i)).size();
        for (long k = 0; k < n; ++k) layout.entries.push_back(parameter{block_kind::item_parameters, i, k});
    }
    layout.item_first[static_cast<std::size_t>(items)] = layout.entries.size();
    return layout;
}

// For these entries the parameter's item field holds the group number and its entry field the
// position in the group's vector. Groups are appended in ascending order, which group_first needs
// for its single pass.
void add_free_latent_parameters(parameter_layout& layout, const engine::latent_distribution& latent) {
    for (int k = 0; k < latent.groups(); ++k) {
        const std::vector<char>& f = latent.free[static_cast<std::size_t>(k)];
        for (std::size_t e = 0; e < f.size(); ++e)
            if (f[e]) layout.entries.push_back(parameter{block_kind::latent_distribution, k, static_cast<long>(e)});
    }
}

namespace {

// Group k's posterior node totals (G values).
const double* group_totals(const engine::state& s, int k) {
    // The totals lie behind the item rows in the same table, one row per group. With 6 item rows
    // and 21 nodes, group 1 starts at (6 + 1) * 21 = 147.
    return s.expected_counts.data() +
           (s.table_rows() + static_cast<std::size_t>(k)) * static_cast<std::size_t>(s.node_count);
}

// The latent entries of each group: the layout's latent entries j (from 0)
// of group k are first[k] ... first[k + 1] - 1.
std::vector<std::size_t> group_first(const parameter_layout& layout, int groups) {
    // Latent entries belonging to groups 0, 0, 1 give first = 0, 2, 3. A group without free
    // entries gets two equal neighbours and thus an empty range.
    std::vector<std::size_t> first(static_cast<std::size_t>(groups) + 1);
    std::size_t j = 0;
    for (int k = 0; k <= groups; ++k) {
        while (j < layout.latent_size() && layout.entries[layout.latent_first() + j].item < k) ++j;
        first[static_cast<std::size_t>(k)] = j;
    }
    return first;
}

// The entries of group k's vector that are free, in layout order.
std::vector<long> group_entries(const parameter_layout& layout, const std::vector<std::size_t>& first, int k) {
    // These are positions in the group's own parameter vector, not indices in the layout.
    std::vector<long> out;
    for (std::size_t j = first[static_cast<std::size_t>(k)]; j < first[static_cast<std::size_t>(k) + 1]; ++j)
        out.push_back(layout.entries[layout.latent_first() + j].entry);
    return out;
}

}  // namespace

// Fills one row of node values per latent entry with the central difference of the group's log
// node weights. Each entry starts from a fresh copy of its group's vector, so one coordinate is
// displaced at a time.
void log_weight_derivatives(const engine::state& s, const engine::latent_distribution& latent,
                            const parameter_layout& layout, latent_scores& out) {
    const std::size_t g_count = static_cast<std::size_t>(s.node_count);
    out.values.assign(layout.latent_size() * g_count, 0.0);
    std::vector<double> plus(g_count), minus(g_count);
    for (std::size_t j = 0; j < layout.latent_size(); ++j) {
        const parameter& q = layout.entries[layout.latent_first() + j];
        column_vector z = latent.parameters[static_cast<std::size_t>(q.item)];
        const double x = z(q.entry);
        const double h = step_at(log_probability_step, x);
        z(q.entry) = x + h;
        // The displaced value is read back because x + h is rounded. Dividing by the distance
        // between the two points really used, rather than by 2h, keeps that rounding out of the
        // derivative.
        const double up = z(q.entry);
        latent.log_node_weights(z, s.nodes, plus.data());
        z(q.entry) = x - h;
        const double width = up - z(q.entry);
        latent.log_node_weights(z, s.nodes, minus.data());
        double* row = out.values.data() + j * g_count;
        for (std::size_t g = 0; g < g_count; ++g) row[g] = (plus[g] - minus[g]) / width;
    }
}

namespace {

// Group k's latent objective, sum_g n_kg log w_kg(z), at the totals now in
// the state; `work` holds G values.
double latent_objective(const engine::state& s, const engine::latent_distribution& latent, int k,
                        const column_vector& z, std::vector<double>& work) {
    if (s.reduced) return engine::reduced_latent_objective(s, k, z);
    latent.log_node_weights(z, s.nodes, work.data());
    const double* n = group_totals(s, k);
    double sum = 0.0;
    for (int g = 0; g < s.node_count; ++g) sum += n[g] * work[static_cast<std::size_t>(g)];
    return sum;
}

}  // namespace

// Writes the latent part of g and leaves the item part alone. Values are assigned, not added,
// unlike in add_latent_hessians.
void latent_gradient(const engine::state& s, const engine::latent_distribution& latent,
                     const parameter_layout& layout, double* g) {
    std::vector<double> work(static_cast<std::size_t>(s.node_count));
    for (std::size_t j = 0; j < layout.latent_size(); ++j) {
        const parameter& q = layout.entries[layout.latent_first() + j];
        const auto objective = [&](const column_vector& z) { return latent_objective(s, latent, q.item, z, work); };
        column_vector z = latent.parameters[static_cast<std::size_t>(q.item)];
        // The objective at the undisplaced point is computed here and passed along with the
        // function to be differentiated.
        g[layout.latent_first() + j] = objective_derivative(objective, z, q.entry, objective(z));
    }
}

// Adds to h, which has to be a p x p matrix that the caller has initialised. Entries between
// different groups get nothing, because a group's objective depends on that group's parameters
// alone.
void add_latent_hessians(const engine::state& s, const engine::latent_distribution& latent,
                         const parameter_layout& layout, double* h) {
    const std::size_t p = layout.size();
    const std::vector<std::size_t> first = group_first(layout, latent.groups());
    std::vector<double> work(static_cast<std::size_t>(s.node_count)), block;
    for (int k = 0; k < latent.groups(); ++k) {
        const std::vector<long> entries = group_entries(layout, first, k);
        if (entries.empty()) continue;
        objective_hessian_block([&](const column_vector& z) { return latent_objective(s, latent, k, z, work); },
                                latent.parameters[static_cast<std::size_t>(k)], entries, block);
        const std::size_t n = entries.size();
        // A group's free entries are neighbours in the layout, so its dense n x n block can be
        // placed by one offset, used for both rows and columns. With 10 item entries and a first
        // latent index of 2 for the group, the block starts at row and column 12.
        const std::size_t base = layout.latent_first() + first[static_cast<std::size_t>(k)];
        for (std::size_t a = 0; a < n; ++a)
            for (std::size_t b = 0; b < n; ++b) h[(base + a) * p + base + b] += block[a * n + b];
    }
}

// Overwrites the lower triangle with the upper one. The products of add_pattern_terms need this,
// since they are summed in the upper triangle only; its score_products are already written on both
// sides.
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
    // Item numbers in ascending order. The a and b of a pair are positions in this list, not item
    // numbers.
    std::vector<int> active;
    std::vector<std::size_t> start;  // active x active: first count of pair (a, b)
    std::vector<double> values;

    // With every response observed, only pairs of categories above the
    // first are counted; complete_first_categories derives the others.
    bool upper_only = false;

    pair_counts() = default;
    pair_counts(const engine::state& s, const parameter_layout& layout) {
        // An item without free parameters has no rows or columns in the matrices, so pairs with it
        // are left out.
        for (int i = 0; i < s.item_count; ++i)
            if (layout.item_size(i) > 0) active.push_back(i);
        const std::size_t count = active.size();
        start.assign(count * count, 0);
        std::size_t total = 0;
        for (std::size_t a = 0; a < count; ++a)
            for (std::size_t b = a + 1; b < count; ++b) {
                // Each pair gets a block of K_a * K_b * G values. Three active items with 2, 3 and
                // 2 categories take 6, 4 and 6 rows, so pairs (0,1), (0,2) and (1,2) start at 0,
                // 6G and 10G. Cells of `start` with b <= a keep 0 and must not be used.
                start[a * count + b] = total;
                total += categories(s, a) * categories(s, b) * static_cast<std::size_t>(s.node_count);
            }
        values.assign(total, 0.0);
        // An empty factor_start is taken to mean that no response is missing. The shortcut depends
        // on this, because its subtraction needs a response to both items in every pattern.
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
    for_each_index(l0, l1, static_cast<double>(l1 - l0) * g_count * std::max(s.item_count, 1), 64, [&](int l) {
        trap.run([&] { engine::pattern_posterior(s, l, posteriors.data() + static_cast<std::size_t>(l - l0) * g_count); });
    });
    trap.rethrow();
}

// Without a group list, all patterns belong to group 0.
int group_of(const engine::state& s, int l) {
    return s.pattern_group.empty() ? 0 : s.pattern_group[static_cast<std::size_t>(l)];
}

// What the pattern passes need of the latent entries: their scores, the
// entries of each group (group_first) and, for the complete-data terms,
// each group's expected counts (groups x R x G, group k's table from
// k * R * G in the layout of expected_counts).
struct latent_pass {
    // Null when no latent entries take part; `first` and `counts` then stay empty.
    const latent_scores* scores = nullptr;
    std::vector<std::size_t> first;
    std::vector<double> counts;
};

// Patterns per run of the cross products, and the rows and columns of a
// tile of their entries.
constexpr int product_run = 128;
constexpr std::size_t product_tile = 4;

// Adds sum_l f_l s_la s_lb, over the `count` patterns of `scores` (count x
// p, with frequencies f), to the entries (a, b >= a) of products (p x p,
// row major) in the rows a0 ... a0 + 3; each entry adds its patterns in
// order, as (f_l s_la) s_lb. Entries below the diagonal of a tile on it
// are changed too (the caller mirrors the upper triangle over them).
void generic_product_tiles(const double* scores, const double* f, int count, std::size_t p, std::size_t a0,
                           double* products) {
    const std::size_t a1 = std::min(p, a0 + product_tile);
    for (std::size_t b0 = a0; b0 < p; b0 += product_tile) {
        const std::size_t b1 = std::min(p, b0 + product_tile);
        if (a1 - a0 == product_tile && b1 - b0 == product_tile) {
            double acc[product_tile][product_tile];
            for (std::size_t r = 0; r < product_tile; ++r)
                for (std::size_t c = 0; c < product_tile; ++c) acc[r][c] = products[(a0 + r) * p + b0 + c];
            for (int l = 0; l < count; ++l) {
                const double* row = scores + static_cast<std::size_t>(l) * p;
                for (std::size_t r = 0; r < product_tile; ++r) {
                    const double fa = f[l] * row[a0 + r];
                    for (std::size_t c = 0; c < product_tile; ++c) acc[r][c] += fa * row[b0 + c];
                }
            }
            for (std::size_t r = 0; r < product_tile; ++r)
                for (std::size_t c = 0; c < product_tile; ++c) products[(a0 + r) * p + b0 + c] = acc[r][c];
            continue;
        }
        for (std::size_t a = a0; a < a1; ++a)
            for (std::size_t b = std::max(a, b0); b < b1; ++b) {
                double t = products[a * p + b];
                for (int l = 0; l < count; ++l) {
                    const double* row = scores + static_cast<std::size_t>(l) * p;
                    t += f[l] * row[a] * row[b];
                }
                products[a * p + b] = t;
            }
    }
}

#ifdef QUENMIRE_WIDE_KERNELS
QUENMIRE_AVX2_KERNEL void wide_product_tiles(const double* scores, const double* f, int count, std::size_t p,
                                             std::size_t a0, double* products) {
    generic_product_tiles(scores, f, count, p, a0, products);
}
#endif

void add_product_tiles(const double* scores, const double* f, int count, std::size_t p, std::size_t a0,
                       double* products) {
#ifdef QUENMIRE_WIDE_KERNELS
    if (wide_kernels()) {
        wide_product_tiles(scores, f, count, p, a0, products);
        return;
    }
#endif
    generic_product_tiles(scores, f, count, p, a0, products);
}

// Parameters of an item whose scores take one vector of sums.
constexpr std::size_t score_lanes = 8;

// out[e] = sum over the nodes of w[g] * t[g * score_lanes + e], every lane
// adding its nodes in order (as node_dots does, to the bit).
void generic_lane_dots(const double* w, const double* t, int n, double* out) {
    double acc[score_lanes] = {};
    for (int g = 0; g < n; ++g) {
        const double x = w[g];
        const double* tg = t + static_cast<std::size_t>(g) * score_lanes;
        for (std::size_t e = 0; e < score_lanes; ++e) acc[e] += x * tg[e];
    }
    for (std::size_t e = 0; e < score_lanes; ++e) out[e] = acc[e];
}

#ifdef QUENMIRE_WIDE_KERNELS
QUENMIRE_AVX2_KERNEL void wide_lane_dots(const double* w, const double* t, int n, double* out) {
    generic_lane_dots(w, t, n, out);
}
#endif

void lane_dots(const double* w, const double* t, int n, double* out) {
#ifdef QUENMIRE_WIDE_KERNELS
    if (wide_kernels()) {
        wide_lane_dots(w, t, n, out);
        return;
    }
#endif
    generic_lane_dots(w, t, n, out);
}

// Adds the batch's sum_l f_l s_l s_l' to `products` (upper triangle), with
// `scores` (batch x P) as work space.
void add_batch_cross_products(const engine::state& s, const parameter_layout& layout,
                              const score_tables& d, const latent_pass& latent, int l0, int l1,
                              const std::vector<double>& posteriors, std::vector<double>& scores,
                              double* products) {
    const std::size_t p = layout.size();
    const int g_count = s.node_count;
    const double score_work = static_cast<double>(l1 - l0) * static_cast<double>(p) * g_count;
    // The tables of items with at most score_lanes parameters, node by
    // node: category c of item i at lanes[i] + (c * G + g) * score_lanes,
    // one lane per parameter (zeros beyond the item's).
    std::vector<std::vector<double>> lanes(static_cast<std::size_t>(s.item_count));
    for (int i = 0; i < s.item_count; ++i) {
        const long n = layout.item_size(i);
        if (n == 0 || n > static_cast<long>(score_lanes)) continue;
        const int k = s.categories[static_cast<std::size_t>(i)];
        std::vector<double>& t = lanes[static_cast<std::size_t>(i)];
        t.assign(static_cast<std::size_t>(k) * static_cast<std::size_t>(g_count) * score_lanes, 0.0);
        for (int c = 0; c < k; ++c)
            for (long e = 0; e < n; ++e) {
                const double* de = d.at(s, i, e, c);
                for (int g = 0; g < g_count; ++g)
                    t[(static_cast<std::size_t>(c) * static_cast<std::size_t>(g_count) + static_cast<std::size_t>(g)) * score_lanes +
                      static_cast<std::size_t>(e)] = de[g];
            }
    }
    exception_trap trap;
    for_each_index(l0, l1, score_work, 64, [&](int l) {
        trap.run([&] {
            double* row = scores.data() + static_cast<std::size_t>(l - l0) * p;
            std::fill(row, row + p, 0.0);
            const double* post = posteriors.data() + static_cast<std::size_t>(l - l0) * g_count;
            s.for_each_response(l, [&](int i, int c) {
                const long n = layout.item_size(i);
                if (n == 0) return;
                const std::size_t first = layout.item_first[static_cast<std::size_t>(i)];
                if (n <= static_cast<long>(score_lanes)) {
                    double sums[score_lanes];
                    lane_dots(post, lanes[static_cast<std::size_t>(i)].data() +
                                        static_cast<std::size_t>(c) * static_cast<std::size_t>(g_count) * score_lanes,
                              g_count, sums);
                    std::copy(sums, sums + n, row + first);
                    return;
                }
                // The item's parameters' tables of one category lie K_i x G apart.
                node_dots(post, d.at(s, i, 0, c),
                          static_cast<std::size_t>(s.categories[static_cast<std::size_t>(i)]) * static_cast<std::size_t>(g_count),
                          n, g_count, row + first);
            });
            if (!latent.scores) return;
            const std::size_t k = static_cast<std::size_t>(group_of(s, l));
            for (std::size_t j = latent.first[k]; j < latent.first[k + 1]; ++j) {
                const double* dj = latent.scores->at(s, j);
                double t = 0.0;
                for (int g = 0; g < g_count; ++g) t += post[g] * dj[g];
                row[layout.latent_first() + j] = t;
            }
        });
    });
    trap.rethrow();
    // Every entry of the upper triangle adds the batch's patterns in order,
    // (f_l s_la) s_lb one after the other; the patterns go in runs that stay
    // in cache while every tile of entries takes them.
    const long tiles = static_cast<long>((p + product_tile - 1) / product_tile);
    for (int r0 = l0; r0 < l1; r0 += product_run) {
        const int r1 = std::min(l1, r0 + product_run);
        const double run_work = static_cast<double>(r1 - r0) * static_cast<double>(p) * p / 2.0;
        for_each_index(0L, tiles, run_work, 1, [&](long t) {
            add_product_tiles(scores.data() + static_cast<std::size_t>(r0 - l0) * p, s.frequencies.data() + r0, r1 - r0, p,
                              static_cast<std::size_t>(t) * product_tile, products);
        });
    }
}

// The responses of a batch of patterns item by item, for the passes whose
// tasks own an item: per item the patterns (in order) that answered it and
// their categories. Patterns laid out as rows read their own cells; the
// sparse layout's are gathered once per batch.
struct batch_items {
    bool sparse = false;
    std::vector<std::size_t> start;  // items + 1 (sparse only)
    std::vector<int> pattern;
    std::vector<signed char> category;

    void gather(const engine::state& s, int l0, int l1) {
        sparse = s.sparse_layout;
        if (!sparse) return;
        start.assign(static_cast<std::size_t>(s.item_count) + 1, 0);
        for (int l = l0; l < l1; ++l) s.for_each_response(l, [&](int i, int) { ++start[static_cast<std::size_t>(i) + 1]; });
        for (int i = 0; i < s.item_count; ++i) start[static_cast<std::size_t>(i) + 1] += start[static_cast<std::size_t>(i)];
        pattern.resize(start.back());
        category.resize(start.back());
        std::vector<std::size_t> next(start.begin(), start.end() - 1);
        for (int l = l0; l < l1; ++l)
            s.for_each_response(l, [&](int i, int c) {
                const std::size_t at = next[static_cast<std::size_t>(i)]++;
                pattern[at] = l;
                category[at] = static_cast<signed char>(c);
            });
    }
    // Calls f(l, c) for the patterns l0 ... l1 - 1 that answered item i, in
    // order, with their category c.
    template <typename F>
    void each(const engine::state& s, int i, int l0, int l1, F&& f) const {
        if (sparse) {
            for (std::size_t e = start[static_cast<std::size_t>(i)]; e < start[static_cast<std::size_t>(i) + 1]; ++e)
                f(pattern[e], static_cast<int>(category[e]));
            return;
        }
        for (int l = l0; l < l1; ++l) {
            const signed char c = s.categories_of(l)[i];
            if (c != engine::missing_category) f(l, static_cast<int>(c));
        }
    }
};

// Adds the batch's patterns to the pair counts (a, b > a) of active item
// a, pattern by pattern (`place`: each item's place among the active
// items, -1 for none); w holds G values of work space.
void generic_item_pairs(const engine::state& s, int l0, int l1, const std::vector<double>& posteriors,
                        const batch_items& by_item, const std::vector<long>& place, pair_counts& pairs, long a,
                        double* w) {
    const std::size_t g_count = static_cast<std::size_t>(s.node_count);
    const std::size_t count = pairs.active.size();
    const std::size_t* row = pairs.start.data() + static_cast<std::size_t>(a) * count;
    const int item = pairs.active[static_cast<std::size_t>(a)];
    by_item.each(s, item, l0, l1, [&](int l, int ca) {
        if (pairs.upper_only && ca == 0) return;
        const double f = s.frequencies[static_cast<std::size_t>(l)];
        const double* post = posteriors.data() + static_cast<std::size_t>(l - l0) * g_count;
        for (std::size_t g = 0; g < g_count; ++g) w[g] = f * post[g];
        s.for_each_response(l, [&](int other, int cb) {
            const long b = place[static_cast<std::size_t>(other)];
            if (b <= a || (pairs.upper_only && cb == 0)) return;
            double* cell = pairs.values.data() + row[b] +
                           (static_cast<std::size_t>(ca) * pairs.categories(s, static_cast<std::size_t>(b)) +
                            static_cast<std::size_t>(cb)) * g_count;
            QUENMIRE_OMP(omp simd)
            for (std::size_t g = 0; g < g_count; ++g) cell[g] += w[g];
        });
    });
}

#ifdef QUENMIRE_WIDE_KERNELS
QUENMIRE_AVX2_KERNEL void wide_item_pairs(const engine::state& s, int l0, int l1, const std::vector<double>& posteriors,
                                          const batch_items& by_item, const std::vector<long>& place,
                                          pair_counts& pairs, long a, double* w) {
    generic_item_pairs(s, l0, l1, posteriors, by_item, place, pairs, a, w);
}
#endif

// Adds the batch's patterns to the pair counts. Each task owns the pairs
// (a, b > a) of one item a, so that no two threads write one count and
// every count adds its patterns in order; the adds run over all nodes.
void add_batch_pairs(const engine::state& s, int l0, int l1, const std::vector<double>& posteriors,
                     const batch_items& by_item, pair_counts& pairs) {
    const std::size_t g_count = static_cast<std::size_t>(s.node_count);
    const std::size_t count = pairs.active.size();
    // Each item's place among the active items (-1: not active).
    std::vector<long> place(static_cast<std::size_t>(s.item_count), -1);
    for (std::size_t a = 0; a < count; ++a) place[static_cast<std::size_t>(pairs.active[a])] = static_cast<long>(a);
    const long tasks = static_cast<long>(count);
    const double work = static_cast<double>(l1 - l0) * static_cast<double>(count) * count / 2.0 * g_count;
    exception_trap trap;
    for_each_index(0L, tasks, work, 1, [&](long a) {
        trap.run([&] {
            std::vector<double> w(g_count);
#ifdef QUENMIRE_WIDE_KERNELS
            if (wide_kernels()) {
                wide_item_pairs(s, l0, l1, posteriors, by_item, place, pairs, a, w.data());
                return;
            }
#endif
            generic_item_pairs(s, l0, l1, posteriors, by_item, place, pairs, a, w.data());
        });
    });
    trap.rethrow();
}

// Adds the batch's patterns to each group's expected counts; each task owns
// one item's rows.
void add_batch_group_counts(const engine::state& s, int l0, int l1, const std::vector<double>& posteriors,
                            const batch_items& by_item, latent_pass& latent) {
    const std::size_t g_count = static_cast<std::size_t>(s.node_count);
    const std::size_t table = s.table_rows() * g_count;
    exception_trap trap;
    for_each_index(0, s.item_count, static_cast<double>(l1 - l0) * s.item_count * g_count, 1, [&](int i) {
        trap.run([&] {
            by_item.each(s, i, l0, l1, [&](int l, int c) {
                const double f = s.frequencies[static_cast<std::size_t>(l)];
                const double* post = posteriors.data() + static_cast<std::size_t>(l - l0) * g_count;
                double* cell = latent.counts.data() + static_cast<std::size_t>(group_of(s, l)) * table + s.row_offset(i, c);
                for (std::size_t g = 0; g < g_count; ++g) cell[g] += f * post[g];
            });
        });
    });
    trap.rethrow();
}

// The complete-data terms of the latent entries in h: per group, its totals
// times the products of its latent scores, and per item parameter and
// latent entry of a group, the group's expected counts times the item's
// and the latent scores.
void add_latent_blocks(const engine::state& s, const parameter_layout& layout, const score_tables& d,
                       const latent_pass& latent, double* h) {
    const std::size_t p = layout.size();
    const int g_count = s.node_count;
    const std::size_t lf = layout.latent_first();
    const std::size_t groups = latent.first.size() - 1;
    for (std::size_t k = 0; k < groups; ++k) {
        const double* n = group_totals(s, static_cast<int>(k));
        for (std::size_t a = latent.first[k]; a < latent.first[k + 1]; ++a)
            for (std::size_t b = a; b < latent.first[k + 1]; ++b) {
                const double t = triple_sum(n, latent.scores->at(s, a), latent.scores->at(s, b), g_count);
                h[(lf + a) * p + lf + b] += t;
                if (b != a) h[(lf + b) * p + lf + a] += t;
            }
    }
    const std::size_t table = s.table_rows() * static_cast<std::size_t>(g_count);
    exception_trap trap;
    for_each_index(0, s.item_count, static_cast<double>(p) * layout.latent_size() * g_count, 1, [&](int i) {
        trap.run([&] {
            const long n = layout.item_size(i);
            const std::size_t first = layout.item_first[static_cast<std::size_t>(i)];
            for (std::size_t k = 0; k < groups; ++k)
                for (int c = 0; c < s.categories[static_cast<std::size_t>(i)]; ++c) {
                    const double* r = latent.counts.data() + k * table + s.row_offset(i, c);
                    for (long e = 0; e < n; ++e)
                        for (std::size_t j = latent.first[k]; j < latent.first[k + 1]; ++j) {
                            const double t = triple_sum(r, d.at(s, i, e, c), latent.scores->at(s, j), g_count);
                            h[(first + static_cast<std::size_t>(e)) * p + lf + j] += t;
                            h[(lf + j) * p + first + static_cast<std::size_t>(e)] += t;
                        }
                }
        });
    });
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
    for_each_index(0L, pair_cells, static_cast<double>(pairs.values.size()) * 2, 1, [&](long x) {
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
    });
    trap.rethrow();
}

// sum_g sum_c r_gic D_ic(g) D_ic(g)' into the diagonal item blocks of h.
void add_diagonal_blocks(const engine::state& s, const parameter_layout& layout,
                         const score_tables& d, double* h) {
    const std::size_t p = layout.size();
    const int g_count = s.node_count;
    exception_trap trap;
    for_each_index(0, s.item_count, static_cast<double>(p) * p * g_count, 1, [&](int i) {
        trap.run([&] {
            const long n = layout.item_size(i);
            const std::size_t first = layout.item_first[static_cast<std::size_t>(i)];
            const std::size_t stride = static_cast<std::size_t>(s.categories[static_cast<std::size_t>(i)]) * static_cast<std::size_t>(g_count);
            std::vector<double> w(static_cast<std::size_t>(g_count)), t(static_cast<std::size_t>(n));
            for (int c = 0; c < s.categories[static_cast<std::size_t>(i)]; ++c) {
                const double* r = s.expected_counts.data() + s.row_offset(i, c);
                for (long a = 0; a < n; ++a) {
                    const double* da = d.at(s, i, a, c);
                    for (int g = 0; g < g_count; ++g) w[static_cast<std::size_t>(g)] = r[g] * da[g];
                    node_dots(w.data(), d.at(s, i, a, c), stride, n - a, g_count, t.data());
                    for (long b = a; b < n; ++b) {
                        const double v = t[static_cast<std::size_t>(b - a)];
                        h[(first + static_cast<std::size_t>(a)) * p + first + static_cast<std::size_t>(b)] += v;
                        if (b != a)
                            h[(first + static_cast<std::size_t>(b)) * p + first + static_cast<std::size_t>(a)] += v;
                    }
                }
            }
        });
    });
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
    for_each_index(0L, pair_cells, static_cast<double>(pairs.values.size()) * 4, 1, [&](long x) {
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
            const std::size_t stride = kb * static_cast<std::size_t>(g_count);
            std::vector<double> w(static_cast<std::size_t>(g_count)), t(static_cast<std::size_t>(nb));
            for (std::size_t ca = 0; ca < pairs.categories(s, a); ++ca)
                for (std::size_t cb = 0; cb < kb; ++cb) {
                    const double* cell = pairs.values.data() + pairs.start[a * count + b] +
                                         (ca * kb + cb) * static_cast<std::size_t>(g_count);
                    for (long e = 0; e < na; ++e) {
                        const double* de = d.at(s, ia, e, static_cast<int>(ca));
                        for (int g = 0; g < g_count; ++g) w[static_cast<std::size_t>(g)] = cell[g] * de[g];
                        node_dots(w.data(), d.at(s, ib, 0, static_cast<int>(cb)), stride, nb, g_count, t.data());
                        for (long f = 0; f < nb; ++f) {
                            const double v = t[static_cast<std::size_t>(f)];
                            h[(fa + static_cast<std::size_t>(e)) * p + fb + static_cast<std::size_t>(f)] += v;
                            h[(fb + static_cast<std::size_t>(f)) * p + fa + static_cast<std::size_t>(e)] += v;
                        }
                    }
                }
        });
    });
    trap.rethrow();
}

}  // namespace

void add_pattern_terms(engine::state& s, const parameter_layout& layout, const score_tables& d,
                       const latent_scores* latent, double* products, double* score_products,
                       const std::function<bool()>& interrupted) {
    const std::size_t p = layout.size();
    const int patterns = s.pattern_count;
    const int g_count = s.node_count;
    if (p == 0 || patterns == 0 || g_count == 0) return;
    if (score_products) add_diagonal_blocks(s, layout, d, score_products);
    pair_counts pairs;
    if (score_products) pairs = pair_counts(s, layout);
    const bool with_pairs = score_products && pairs.active.size() >= 2;
    latent_pass lat;
    if (latent) {
        lat.scores = latent;
        lat.first = group_first(layout, std::max(s.group_rows, 1));
        if (score_products)
            lat.counts.assign((lat.first.size() - 1) * s.table_rows() * static_cast<std::size_t>(g_count), 0.0);
    }

    const int batch = static_cast<int>(std::max(1L, std::min(static_cast<long>(std::min(patterns, batch_patterns)),
                                                             batch_doubles / g_count)));
    std::vector<double> posteriors(static_cast<std::size_t>(batch) * static_cast<std::size_t>(g_count), 0.0);
    std::vector<double> scores(products ? static_cast<std::size_t>(batch) * p : 0, 0.0);
    batch_items by_item;
    for (int l0 = 0; l0 < patterns; l0 += batch) {
        if (interrupted()) throw interrupted_error();
        const int l1 = std::min(patterns, l0 + batch);
        batch_posteriors(s, l0, l1, posteriors);
        if (products) add_batch_cross_products(s, layout, d, lat, l0, l1, posteriors, scores, products);
        if (with_pairs || (latent && score_products)) by_item.gather(s, l0, l1);
        if (with_pairs) add_batch_pairs(s, l0, l1, posteriors, by_item, pairs);
        if (latent && score_products) add_batch_group_counts(s, l0, l1, posteriors, by_item, lat);
    }
    if (latent && score_products) add_latent_blocks(s, layout, d, lat, score_products);
    if (!with_pairs) return;
    if (pairs.upper_only) complete_first_categories(s, pairs);
    add_pair_blocks(s, layout, d, pairs, score_products);
}

}  // namespace inference
}  // namespace quenmire
