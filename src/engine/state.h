// The state that the estimation engine works on, whatever the item family:
// the pattern table, the quadrature grid, the category tables and the
// parameter history.
#ifndef QUENMIRE_ENGINE_STATE_H
#define QUENMIRE_ENGINE_STATE_H

#include <cstddef>
#include <memory>
#include <new>
#include <set>
#include <utility>
#include <vector>

#include "matrix.h"
#include "numeric/parallel.h"
#include "numeric/task_team.h"
#include "numeric/pattern_table.h"
#include "numeric/types.h"

namespace quenmire {
namespace engine {

struct reduction;  // engine/bifactor.h

// An allocator whose containers leave new elements of a trivial type
// uninitialised (vector::resize(n) allocates without writing).
template <typename T>
struct uninitialised_allocator : std::allocator<T> {
    template <typename U>
    struct rebind {
        using other = uninitialised_allocator<U>;
    };
    uninitialised_allocator() = default;
    template <typename U>
    uninitialised_allocator(const uninitialised_allocator<U>&) noexcept {}
    template <typename U>
    void construct(U* p) noexcept {
        ::new (static_cast<void*>(p)) U;
    }
    template <typename U, typename... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
};

// The value of `loglik` while the log-likelihood has not been computed:
// -(2^31 - 1), a value a computed log-likelihood practically never equals.
// Any other value, NaN included, is a cached result.
constexpr double loglik_not_computed = -2147483647.0;

// A response left out of the likelihood (missing) in `pattern_categories`.
constexpr signed char missing_category = -1;

// Which expected counts the E-step accumulates.
enum class count_scheme {
    // One row per item and category; no totals.
    every_category,
    // The totals f_g over all patterns and, per item, every category but the
    // first, which is then f_g minus the others. This is the dichotomous
    // layout (f and the correct responses r); with no response missing it
    // adds about half as many counts as every_category.
    totals_and_upper_categories,
};

// Notation: N response rows, I items, d dimensions, G nodes, s patterns,
// K_i table rows (categories) of item i, R = K_0 + ... + K_{I-1}.
//
// The flat tables are laid out for the E-step's inner loops: the
// (item i, category c) pair owns one row of G contiguous node values that
// starts at row_offset(i, c). No table holds the posteriors of all
// patterns: the E-step forms them a tile of patterns at a time.
class state {
public:
    int dims = 0;
    int examinees = 0;       // N
    int pattern_count = 0;   // s
    int item_count = 0;      // I
    int node_count = 0;      // G

    matrix<signed char> patterns;  // s x I distinct response rows, in pattern_rows order
    std::vector<double> frequencies;  // s: sum of 1 / w over each pattern's rows
    pattern_row_lists pattern_rows;   // the 0-based rows of each distinct row
    // s x I, contiguous: the table category of every response of every
    // pattern, or missing_category for a response left out.
    std::vector<signed char> pattern_categories;

    matrix<double> nodes;          // G x d
    std::vector<double> weights;   // G
    // Several groups of examinees: each pattern's group (s), and each
    // group's node weights (groups x G, group k from k * G on). Empty: one
    // group, whose node weights are `weights`.
    std::vector<int> pattern_group;
    std::vector<double> group_weights;
    // A latent regression: every pattern (one examinee) has node weights of
    // its own (s x G, pattern l from l * G on), which take the place of the
    // group's. Empty: the group's weights.
    std::vector<double> pattern_weights;
    // A latent regression's posterior moments from the chunked E-step: per
    // pattern its posterior mean (d) and E[theta theta'] (d x d), filled by
    // the E-step when sized (s x (d + d^2)); `moments_current` says whether
    // they belong to the probability table of the last E-step.
    std::vector<double> posterior_moments;
    bool moments_current = false;
    // With pattern_weights: each pattern's prior mean (d) and E[theta
    // theta'] (d x d) on the grid, s x (d + d^2), written with the weights.
    std::vector<double> prior_moments;

    std::vector<int> categories;       // I: K_i
    std::vector<int> category_offset;  // I + 1: K_0 + ... + K_{i-1}

    std::vector<double> probabilities;      // R x G: P_gic at the current parameters
    std::vector<double> log_probabilities;  // R x G: their logarithms, filled when needed
    bool logs_current = false;              // whether log_probabilities matches probabilities
    std::vector<char> underflowing;         // s: 1 where the direct products underflow
    std::vector<double> pattern_loglik;     // s: log L_l of the last posterior pass
    double posterior_loglik = 0.0;          // sum_l f_l log L_l of the last posterior pass
    std::vector<double> expected_counts;    // (R + group_rows) x G: r_gic, then the group totals
    // Groups whose posterior node totals the E-step adds up, as rows of
    // expected_counts after the R table rows: group k's totals are row
    // R + k (pattern_group's groups, or the one group). 0: none. Set before
    // lay_out_tables.
    int group_rows = 0;
    std::vector<double> totals;             // G: f_g (totals_and_upper_categories only)
    // Work buffers of the E-step, sized by its first call: two tiles of
    // pattern posteriors and the count sums of every block of nodes.
    std::vector<double> tile_products;
    std::vector<double> block_counts;
    // Work buffer of the chunked E-step: the totals and count rows of every
    // chunk of patterns.
    std::vector<double> chunk_counts;

    // Per pattern, the table rows its expected count is added to (CSR:
    // count_rows[count_start[l] .. count_start[l + 1]) ).
    count_scheme counting = count_scheme::every_category;
    std::vector<int> count_start;
    // Left uninitialised when sized: every entry is written once, on the
    // team, which then also takes the pages' first faults.
    std::vector<int, uninitialised_allocator<int>> count_rows;
    // Where some response is missing: per pattern, the table offsets of its
    // observed responses, items in order (CSR, like the count rows); empty
    // when every response is observed.
    std::vector<std::size_t> factor_start;
    std::vector<std::size_t> factor_offsets;
    // The sparse layout (lay_out_sparse_tables): every pattern is one
    // examinee, `patterns`, `pattern_rows` and `pattern_categories` stay
    // empty, and the observed responses are the item and table category of
    // each entry of factor_offsets. Memory follows the number of responses.
    bool sparse_layout = false;
    std::vector<int> observed_items;
    std::vector<signed char> observed_categories;

    std::set<int> fixed_items;  // 0-based items held at their current values
    // Per item, one flag per parameter entry that may change (empty: all may).
    std::vector<std::vector<char>> free_entries;
    // Groups of items whose parameters are updated together (they share
    // parameters); empty: every item on its own. The family then provides
    // update_linked(group, current, updated).
    std::vector<std::vector<int>> linked_items;
    // The bifactor reduction of the nodes (engine/bifactor.h); null: the
    // nodes are a product grid.
    std::shared_ptr<const reduction> reduced;
    // Under the reduction with a latent distribution: every group's node
    // weights in the reduction's layout (engine/bifactor.h,
    // reduced_weights_stride), and the posterior totals of the E-step in
    // the same layout when it adds them up (group_rows > 0). Empty: the
    // reduction's own weights, no totals.
    std::vector<double> reduced_weights;
    std::vector<double> reduced_totals;
    parameter_history zeta;     // three slots of I parameter vectors
    std::vector<column_vector> latent_traits;  // per pattern, or per row after expansion
    double loglik = loglik_not_computed;

    state() = default;
    explicit state(int dims) : dims(dims) {}
    virtual ~state() = default;

    std::size_t row_offset(int item, int category) const {
        return (static_cast<std::size_t>(category_offset[static_cast<std::size_t>(item)]) +
                static_cast<std::size_t>(category)) *
               static_cast<std::size_t>(node_count);
    }
    const signed char* categories_of(int pattern) const {
        return pattern_categories.data() +
               static_cast<std::size_t>(pattern) * static_cast<std::size_t>(item_count);
    }
    // The node weights (G) that pattern l's posterior starts from.
    const double* node_weights(int pattern) const {
        if (!pattern_weights.empty())
            return pattern_weights.data() + static_cast<std::size_t>(pattern) * static_cast<std::size_t>(node_count);
        if (pattern_group.empty()) return weights.data();
        return group_weights.data() + static_cast<std::size_t>(pattern_group[static_cast<std::size_t>(pattern)]) *
                                          static_cast<std::size_t>(node_count);
    }
    std::size_t table_rows() const {
        return category_offset.empty() ? 0 : static_cast<std::size_t>(category_offset.back());
    }
    // Rows of expected_counts: the table rows and the group totals.
    std::size_t count_table_rows() const { return table_rows() + static_cast<std::size_t>(group_rows); }

    // Calls f(item, category) for each observed response of pattern l,
    // items in increasing order.
    template <typename F>
    void for_each_response(int l, F f) const {
        if (sparse_layout) {
            const std::size_t last = factor_start[static_cast<std::size_t>(l) + 1];
            for (std::size_t e = factor_start[static_cast<std::size_t>(l)]; e < last; ++e)
                f(observed_items[e], static_cast<int>(observed_categories[e]));
            return;
        }
        const signed char* c = categories_of(l);
        for (int i = 0; i < item_count; ++i)
            if (c[i] != missing_category) f(i, static_cast<int>(c[i]));
    }
};

// Responses in long form: per examinee its observed responses as (item,
// table category), items in increasing order within an examinee.
struct sparse_responses {
    int item_count = 0;
    std::vector<std::size_t> start;       // examinees + 1: CSR offsets into items
    std::vector<int> items;               // 0-based
    std::vector<signed char> categories;  // 0 ... K_i - 1
    std::vector<double> frequencies;      // per examinee; empty: every one counts once
};

// Lays out the sparse layout: one pattern per examinee of `responses` (no
// pattern table is built, since nearly every sparse pattern is unique), the
// categories, the work tables and the count rows (every_category). Takes
// the response arrays over.
// Requires: items within [0, item_count) and increasing within an
// examinee; category below categories[item].
void lay_out_sparse_tables(state& s, sparse_responses responses, std::vector<int> categories);

// Builds the pattern table (patterns, frequencies, pattern_rows, counts).
// An empty row_weights is first replaced by one 1.0 per response row. A
// pattern's frequency is the sum of 1 / w over its rows (the classic
// routines' divisors).
// Requires: every row as long as the first; row_weights empty or of length N.
void build_patterns(state& s, const matrix<signed char>& responses,
                    std::vector<double>& row_weights);

// The same with case weights: a pattern's frequency is the sum of w over its
// rows; an empty `case_weights` counts every row once.
void build_weighted_patterns(state& s, const matrix<signed char>& responses,
                             const std::vector<double>& case_weights);

// Each pattern's frequency from case weights: the sum of its rows' weights
// in row order (empty: its number of rows), as build_weighted_patterns sets
// it.
// Requires: the pattern table is built; case_weights empty or one per row.
void weigh_patterns(state& s, const std::vector<double>& case_weights);

// The same with a group per response row (0 ... groups - 1): patterns of
// different groups are kept apart, pattern_group says whose each is, and
// group_weights gets `groups` copies of `weights` (set `weights` first).
// Requires: row_groups of length N with values in 0 ... groups - 1 (at
// most 127 groups).
void build_grouped_patterns(state& s, const matrix<signed char>& responses,
                            const std::vector<double>& case_weights,
                            const std::vector<int>& row_groups, int groups);

// Sets categories and their offsets, and pattern_categories from `category`,
// which maps (item, response code) to the table category (or
// missing_category; called from several threads at once). Then sizes every
// work table (zeros) and builds the count rows of `scheme`.
// Requires: build_patterns has run; category(i, x) < categories[i].
template <typename Category>
void lay_out_tables(state& s, std::vector<int> categories, count_scheme scheme,
                    Category category);

// Sizes the work tables and builds the count rows; used by lay_out_tables.
void allocate_tables(state& s, count_scheme scheme);

template <typename Category>
void lay_out_tables(state& s, std::vector<int> categories, count_scheme scheme,
                    Category category) {
    s.categories = std::move(categories);
    const int items = s.item_count;
    s.pattern_categories.assign(static_cast<std::size_t>(s.pattern_count) *
                                    static_cast<std::size_t>(items > 0 ? items : 0),
                                missing_category);
    // `category` is a pure function of its arguments, so patterns can go to
    // different threads.
    parallel_for(s.pattern_count, static_cast<double>(s.pattern_count) * items, [&](long l) {
        const std::vector<signed char>& x = s.patterns.rows[static_cast<std::size_t>(l)];
        signed char* out = s.pattern_categories.data() + static_cast<std::size_t>(l) * items;
        for (int i = 0; i < items; ++i) out[i] = category(i, x[static_cast<std::size_t>(i)]);
    });
    allocate_tables(s, scheme);
}

}  // namespace engine
}  // namespace quenmire

#endif
