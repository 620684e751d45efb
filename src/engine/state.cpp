/*
 * Reduces response rows to distinct patterns with frequencies and sizes the tables that the
 * estimation steps share, all inside one state object. On the dense path a build function forms
 * the patterns, then lay_out_tables fills the table categories and ends in allocate_tables. On the
 * sparse path lay_out_sparse_tables takes the responses as they are and calls allocate_tables
 * itself. Both paths need node_count set beforehand, because table sizes and stored factor offsets
 * are multiples of it; a new grid size or new categories mean allocating again.
 */
#include "engine/state.h"

#include <cstring>

namespace quenmire {
namespace engine {

void build_patterns(state& s, const matrix<signed char>& responses,
                    std::vector<double>& row_weights) {
    build_pattern_table(responses, row_weights, s.pattern_rows, s.patterns, s.frequencies);
    s.examinees = static_cast<int>(responses.rows.size());
    s.pattern_count = static_cast<int>(s.patterns.rows.size());
    s.item_count = s.pattern_count > 0 ? static_cast<int>(s.patterns.rows.front().size()) : 0;
}

void build_weighted_patterns(state& s, const matrix<signed char>& responses,
                             const std::vector<double>& case_weights) {
    // Divisors of 1.0 make each frequency the plain number of rows, which is already the result
    // wanted when case_weights is empty.
    std::vector<double> ones(responses.rows.size(), 1.0);
    build_patterns(s, responses, ones);
    if (!case_weights.empty()) weigh_patterns(s, case_weights);
}

void weigh_patterns(state& s, const std::vector<double>& case_weights) {
    // Each pattern adds its rows' weights in row order, whichever thread
    // takes it.
    const long patterns = static_cast<long>(s.pattern_rows.size());
    s.frequencies.resize(static_cast<std::size_t>(patterns));
    exception_trap trap;
    parallel_for(patterns, static_cast<double>(s.examinees), [&](long l) {
        trap.run([&] {
            double total = 0.0;
            // Rows with weights 0.5 and 2 give the pattern 2.5. A weight vector that is too short
            // makes at() throw inside the loop, and rethrow() raises that after the loop has
            // ended.
            for (int row : s.pattern_rows.rows_of(static_cast<std::size_t>(l)))
                total += case_weights.empty() ? 1.0 : case_weights.at(static_cast<std::size_t>(row));
            s.frequencies[static_cast<std::size_t>(l)] = total;
        });
    });
    trap.rethrow();
}

void build_grouped_patterns(state& s, const matrix<signed char>& responses,
                            const std::vector<double>& case_weights,
                            const std::vector<int>& row_groups, int groups) {
    // The group goes into the pattern key as one more column, which is
    // taken off again once the patterns are formed.
    matrix<signed char> keyed = responses;
    // Equal answers from different groups must not merge: rows (1, 0) in groups 0 and 1 become (1,
    // 0, 0) and (1, 0, 1), two patterns. The cast to signed char is what limits the group number
    // to 127.
    for (std::size_t n = 0; n < keyed.rows.size(); ++n)
        keyed.rows[n].push_back(static_cast<signed char>(row_groups.at(n)));
    build_weighted_patterns(s, keyed, case_weights);
    s.item_count -= 1;
    s.pattern_group.assign(static_cast<std::size_t>(s.pattern_count), 0);
    for (std::size_t l = 0; l < s.patterns.rows.size(); ++l) {
        s.pattern_group[l] = s.patterns.rows[l].back();
        s.patterns.rows[l].pop_back();
    }
    s.group_weights.clear();
    for (int k = 0; k < groups; ++k) s.group_weights.insert(s.group_weights.end(), s.weights.begin(), s.weights.end());
}

namespace {

// A ragged table of `patterns` rows: start (patterns + 1 offsets) from
// count(l), the number of entries of row l, then fill(l, first entry)
// writes row l. Rows are counted and filled on the team; the offsets are
// summed in order, so the table is the same for any number of threads.
template <typename Index, typename Entries, typename Count, typename Fill>
void fill_ragged(std::size_t patterns, std::vector<Index>& start, Entries& entries, Count count,
                 Fill fill) {
    const long n = static_cast<long>(patterns);
    start.assign(patterns + 1, 0);
    // Row l's count goes to slot l + 1, so the running sum below turns counts into offsets in
    // place: counts 2, 0, 3 give 0, 2, 0, 3 and then 0, 2, 2, 5.
    parallel_for(n, static_cast<double>(n) * 10,
                 [&](long l) { start[static_cast<std::size_t>(l) + 1] = count(static_cast<std::size_t>(l)); });
    for (std::size_t l = 0; l < patterns; ++l) start[l + 1] += start[l];
    // Clearing first spares copying old entries if resize has to reallocate. count and fill must
    // agree on each row's length, since a longer row would run into the next one's range.
    entries.clear();
    entries.resize(static_cast<std::size_t>(start[patterns]));
    parallel_for(n, static_cast<double>(n) * 10,
                 [&](long l) { fill(static_cast<std::size_t>(l), entries.data() + start[static_cast<std::size_t>(l)]); });
}

}  // namespace

void allocate_tables(state& s, count_scheme scheme) {
    const int items = s.item_count;
    // Categories 2, 3, 2 give offsets 0, 2, 5, 7. The last is the number of table rows, which
    // table_rows() reads, so this comes before the tables are sized.
    s.category_offset.assign(static_cast<std::size_t>(items) + 1, 0);
    for (int i = 0; i < items; ++i)
        s.category_offset[static_cast<std::size_t>(i) + 1] =
            s.category_offset[static_cast<std::size_t>(i)] + s.categories[static_cast<std::size_t>(i)];

    const std::size_t g = static_cast<std::size_t>(s.node_count);
    const std::size_t table = s.table_rows() * g;
    const std::size_t patterns = static_cast<std::size_t>(s.pattern_count);
    s.probabilities.assign(table, 0.0);
    // Logarithms of an earlier table are dropped along with their flag, so that they are not taken
    // for those of the new probabilities.
    s.log_probabilities.clear();
    s.logs_current = false;
    s.expected_counts.assign(s.count_table_rows() * g, 0.0);
    s.tile_products.clear();
    s.block_counts.clear();
    s.chunk_counts.clear();
    s.underflowing.assign(patterns, 0);
    s.pattern_loglik.assign(patterns, 0.0);

    s.counting = scheme;
    const bool totals = scheme == count_scheme::totals_and_upper_categories;
    s.totals.assign(totals ? g : 0, 0.0);
    // Counted first, then filled, so that the rows (tens of MB for a
    // million patterns) are allocated once and at their size. With group
    // totals, every pattern also adds to its group's row.
    const auto counted = [&](int c) { return !(totals && c == 0); };
    const int group_row = s.group_rows > 0 ? 1 : 0;
    fill_ragged(patterns, s.count_start, s.count_rows,
                [&](std::size_t l) {
                    int n = group_row;
                    s.for_each_response(static_cast<int>(l), [&](int, int c) { n += counted(c) ? 1 : 0; });
                    return n;
                },
                [&](std::size_t l, int* out) {
                    s.for_each_response(static_cast<int>(l), [&](int i, int c) {
                        if (counted(c)) *out++ = s.category_offset[static_cast<std::size_t>(i)] + c;
                    });
                    // Group rows follow the R table rows: with R = 7, group 1 goes to row 8.
                    // Without pattern_group every pattern adds to row R.
                    if (group_row)
                        *out++ = static_cast<int>(s.table_rows()) + (s.pattern_group.empty() ? 0 : s.pattern_group[l]);
                });

    if (s.sparse_layout) {
        // factor_start holds the response offsets already.
        const std::size_t responses = s.observed_items.size();
        s.factor_offsets.resize(responses);
        // Entries keep the order of observed_items, so factor_start serves both. With category
        // offsets 0, 2, 5 and 10 nodes, item 1 in category 2 is row 4 and gets offset 40.
        for (std::size_t e = 0; e < responses; ++e)
            s.factor_offsets[e] = s.row_offset(s.observed_items[e], s.observed_categories[e]);
        return;
    }
    s.factor_start.clear();
    s.factor_offsets.clear();
    // memchr compares bytes and converts -1 to the same byte that a signed char -1 is stored as,
    // so one pass finds whether a response is missing. If none is, both factor arrays stay empty,
    // which marks complete data.
    if (s.pattern_categories.empty() ||
        !std::memchr(s.pattern_categories.data(), missing_category, s.pattern_categories.size()))
        return;
    fill_ragged(patterns, s.factor_start, s.factor_offsets,
                [&](std::size_t l) {
                    const signed char* c = s.categories_of(static_cast<int>(l));
                    std::size_t n = 0;
                    for (int i = 0; i < items; ++i) n += c[i] != missing_category;
                    return n;
                },
                [&](std::size_t l, std::size_t* out) {
                    const signed char* c = s.categories_of(static_cast<int>(l));
                    for (int i = 0; i < items; ++i)
                        if (c[i] != missing_category) *out++ = s.row_offset(i, c[i]);
                });
}

void lay_out_sparse_tables(state& s, sparse_responses responses, std::vector<int> categories) {
    const std::size_t examinees = responses.start.empty() ? 0 : responses.start.size() - 1;
    // Set before allocate_tables, whose for_each_response calls choose their source by this flag.
    s.sparse_layout = true;
    s.examinees = static_cast<int>(examinees);
    s.pattern_count = static_cast<int>(examinees);
    s.item_count = responses.item_count;
    s.patterns.rows.clear();
    s.pattern_rows.clear();
    s.pattern_categories.clear();
    s.frequencies = std::move(responses.frequencies);
    if (s.frequencies.empty()) s.frequencies.assign(examinees, 1.0);
    s.factor_start = std::move(responses.start);
    if (s.factor_start.empty()) s.factor_start.assign(1, 0);
    s.observed_items = std::move(responses.items);
    s.observed_categories = std::move(responses.categories);
    s.categories = std::move(categories);
    allocate_tables(s, count_scheme::every_category);
}

}  // namespace engine
}  // namespace quenmire
