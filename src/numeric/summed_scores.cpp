/*
 * Builds the observed and model-implied summed-score tables of each item and thins them to groups
 * and cells with large enough expected counts. item_score_tables calls summed_score_likelihood
 * once per item with that item left out, so a total score splits into the item's own points and
 * the rest. merged_score_table then takes one item's pair of tables, scales the joint weights to
 * counts, has merge_score_groups join adjacent scores, and uses category_cells to join categories
 * inside the surviving groups. Likelihoods keep the node index fastest, tables the score index
 * fastest, and the index arithmetic throughout depends on this.
 */
#include "numeric/summed_scores.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>

#include "numeric/task_team.h"

namespace quenmire {

void summed_score_likelihood(const item_score_probabilities& p, const std::vector<int>& items,
                             std::vector<double>& out) {
    const std::size_t g_count = static_cast<std::size_t>(p.nodes);
    std::size_t scores = 1;
    for (int i : items) scores += static_cast<std::size_t>(p.categories[static_cast<std::size_t>(i)] - 1);
    // Sized for the final number of scores at once; during the loop only the first reached *
    // g_count entries carry meaning.
    out.assign(scores * g_count, 0.0);
    std::vector<double> next(out.size());
    // With no items added, score 0 has likelihood 1 at every node, so an empty item list returns
    // this single row of ones.
    for (std::size_t g = 0; g < g_count; ++g) out[g] = 1.0;
    std::size_t reached = 1;  // scores 0 .. reached - 1 so far
    for (int i : items) {
        const int k = p.categories[static_cast<std::size_t>(i)];
        const double* prob = p.probabilities[static_cast<std::size_t>(i)];
        // Items with 3 and 2 categories take reached from 1 to 3 and then to 4, that is, scores 0
        // to 3.
        const std::size_t grown = reached + static_cast<std::size_t>(k - 1);
        // The loop below adds into next, which still holds the previous item's terms, so the part
        // about to be used has to be cleared first.
        std::fill(next.begin(), next.begin() + static_cast<long>(grown * g_count), 0.0);
        for (int c = 0; c < k; ++c) {
            const double* pc = prob + static_cast<std::size_t>(c) * g_count;
            for (std::size_t s = 0; s < reached; ++s) {
                const double* from = out.data() + s * g_count;
                double* to = next.data() + (s + static_cast<std::size_t>(c)) * g_count;
                // Several pairs reach the same target: score 1 collects s = 0 with c = 1 and s = 1
                // with c = 0, hence the addition instead of an assignment.
                for (std::size_t g = 0; g < g_count; ++g) to[g] += from[g] * pc[g];
            }
        }
        std::copy(next.begin(), next.begin() + static_cast<long>(grown * g_count), out.begin());
        reached = grown;
    }
}

score_tables item_score_tables(const item_score_probabilities& p, const double* density,
                               const int* scores, long rows, const double* weights) {
    const int items = static_cast<int>(p.categories.size());
    const std::size_t g_count = static_cast<std::size_t>(p.nodes);
    score_tables t;
    for (int k : p.categories) t.top += k - 1;
    const std::size_t lines = static_cast<std::size_t>(t.top) + 1;
    // The outer vectors get their full length before the tasks start. Each task then fills only
    // element i, so no lock is needed.
    t.joint.resize(static_cast<std::size_t>(items));
    t.observed.resize(static_cast<std::size_t>(items));

    // Every row's total score, then each item's observed cells.
    std::vector<int> total(static_cast<std::size_t>(rows), 0);
    for (int i = 0; i < items; ++i) {
        const int* column = scores + static_cast<std::size_t>(i) * static_cast<std::size_t>(rows);
        for (long n = 0; n < rows; ++n) total[static_cast<std::size_t>(n)] += column[n];
    }
    // Estimated cost of the recursions, each task going through nearly all items. It is kept in
    // double because the product of these sizes could overflow an integer.
    double work = 0.0;
    for (int k : p.categories) work += static_cast<double>(k) * static_cast<double>(lines) * static_cast<double>(g_count);
    work *= items;
    // The lambda captures locals by reference, which holds because run_tasks returns only after
    // every task has finished; total is only read from here on.
    run_tasks(items, team_for(work + static_cast<double>(rows) * items, minimum_parallel_work), [&](int i) {
        const std::size_t k = static_cast<std::size_t>(p.categories[static_cast<std::size_t>(i)]);
        std::vector<double>& observed = t.observed[static_cast<std::size_t>(i)];
        observed.assign(lines * k, 0.0);
        const int* column = scores + static_cast<std::size_t>(i) * static_cast<std::size_t>(rows);
        for (long n = 0; n < rows; ++n)
            observed[static_cast<std::size_t>(column[n]) * lines + static_cast<std::size_t>(total[static_cast<std::size_t>(n)])] +=
                weights[n];

        std::vector<int> others;
        for (int j = 0; j < items; ++j)
            if (j != i) others.push_back(j);
        std::vector<double> rest;
        summed_score_likelihood(p, others, rest);
        // Equals top - (k - 1) + 1: three items of 3 categories give top 6 and rest scores 0 to 4.
        // The guard avoids dividing by zero when there are no nodes; the count is then 0 and joint
        // stays all zero.
        const std::size_t rest_scores = rest.size() / (g_count > 0 ? g_count : 1);
        std::vector<double>& joint = t.joint[static_cast<std::size_t>(i)];
        joint.assign(lines * k, 0.0);
        std::vector<double> weighted(g_count);
        const double* prob = p.probabilities[static_cast<std::size_t>(i)];
        for (std::size_t c = 0; c < k; ++c) {
            // The factor that does not depend on the rest score is formed once per category and
            // reused for every r.
            for (std::size_t g = 0; g < g_count; ++g) weighted[g] = density[g] * prob[c * g_count + g];
            for (std::size_t r = 0; r < rest_scores; ++r) {
                const double* l = rest.data() + r * g_count;
                double sum = 0.0;
                for (std::size_t g = 0; g < g_count; ++g) sum += weighted[g] * l[g];
                // The row is the total score c + r, at most (k - 1) + top - (k - 1) = top, so a
                // write stays in column c. With lines = 7, c = 2 and r = 3 the index is 14 + 5 =
                // 19. Cells not reached keep the 0 from assign.
                joint[c * lines + c + r] = sum;
            }
        }
    });
    return t;
}

namespace {

double row_sum(const std::vector<double>& v) {
    long double t = 0.0L;
    for (double x : v) t += x;
    return static_cast<double>(t);
}

// Whether group r falls short (see merge_score_groups). Cells of at least
// min_expected are never merged with each other, so two of them already
// make two cells.
bool falls_short(const score_groups& g, std::size_t r, double min_expected) {
    std::vector<double> e;
    int large = 0;
    for (std::size_t c = 0; c < g.possible[r].size(); ++c)
        if (g.possible[r][c]) {
            e.push_back(g.expected[r][c]);
            if (g.expected[r][c] >= min_expected) ++large;
        }
    // The count of large cells settles most of the answer without merging. Otherwise the merge
    // decides: expected counts 0.4, 0.7 and 3 with a minimum of 1 have one large cell, but 0.4 and
    // 0.7 join to 1.1, leaving two cells, so the group is not short.
    return large < 2 && category_cells(e, min_expected).size() < 2;
}

}  // namespace

// Each pass removes one cell, so the loop ends, at the latest with a single cell that may still be
// below the minimum. With a minimum of 1, the counts 5, 0.3, 0.6, 4 become 5, 0.9, 4 and then 5,
// 4.9, giving the cells {0} and {1, 2, 3}.
std::vector<std::vector<int>> category_cells(const std::vector<double>& expected, double min_expected) {
    std::vector<std::vector<int>> cells;
    for (std::size_t c = 0; c < expected.size(); ++c) cells.push_back({static_cast<int>(c)});
    std::vector<double> sums = expected;
    const auto any_below = [&] {
        for (double x : sums)
            if (x < min_expected) return true;
        return false;
    };
    while (sums.size() > 1 && any_below()) {
        std::size_t s = sums.size();
        // s equal to the size means nothing chosen yet. NaN sums are passed over because a
        // comparison with NaN is false, and one in first place would otherwise never be replaced.
        for (std::size_t j = 0; j < sums.size(); ++j)
            if (!std::isnan(sums[j]) && (s == sums.size() || sums[j] < sums[s])) s = j;
        if (s == sums.size()) break;
        const std::size_t n = sums.size();
        const std::size_t into = s == 0 ? 1 : s == n - 1 ? s - 1 : (sums[s - 1] <= sums[s + 1] ? s - 1 : s + 1);
        // The lower cell's indices go first, which keeps every cell ascending; merged_score_table
        // relies on front() being the lowest category.
        std::vector<int> joined = into < s ? cells[into] : cells[s];
        const std::vector<int>& second = into < s ? cells[s] : cells[into];
        joined.insert(joined.end(), second.begin(), second.end());
        cells[into] = joined;
        sums[into] = sums[into] + sums[s];
        cells.erase(cells.begin() + static_cast<long>(s));
        sums.erase(sums.begin() + static_cast<long>(s));
    }
    return cells;
}

void merge_score_groups(score_groups& g, double min_expected, bool tails) {
    // Runs parallel to the groups and caches falls_short, so a merge re-evaluates only the group
    // that changed.
    std::vector<char> short_of;
    for (std::size_t r = 0; r < g.count(); ++r) short_of.push_back(falls_short(g, r, min_expected));
    // Adds group from to group into and then removes from. Everything that uses into comes before
    // the erasures, since they shift it down by one when from is the lower group. All seven
    // vectors must lose the same position to stay aligned.
    const auto join = [&](std::size_t from, std::size_t into) {
        for (std::size_t c = 0; c < g.observed[into].size(); ++c) {
            g.observed[into][c] = g.observed[into][c] + g.observed[from][c];
            g.expected[into][c] = g.expected[into][c] + g.expected[from][c];
            g.possible[into][c] = g.possible[into][c] || g.possible[from][c];
        }
        g.low[into] = std::min(g.low[into], g.low[from]);
        g.high[into] = std::max(g.high[into], g.high[from]);
        g.size[into] += g.size[from];
        short_of[into] = falls_short(g, into, min_expected);
        const long at = static_cast<long>(from);
        g.observed.erase(g.observed.begin() + at);
        g.expected.erase(g.expected.begin() + at);
        g.possible.erase(g.possible.begin() + at);
        g.low.erase(g.low.begin() + at);
        g.high.erase(g.high.begin() + at);
        g.size.erase(g.size.begin() + at);
        short_of.erase(short_of.begin() + at);
    };
    if (tails) {
        while (g.count() > 1 && short_of.front()) join(0, 1);
        while (g.count() > 1 && short_of.back()) join(g.count() - 1, g.count() - 2);
    }
    // Every pass removes a group, so this ends; the last remaining group may still fall short.
    while (g.count() >= 2) {
        const std::size_t n = g.count();
        std::size_t r = 0;
        while (r < n && !short_of[r]) ++r;
        if (r == n) break;
        // With observed totals of 12 and 8 on either side, the short group joins the 8.
        const std::size_t into = r == 0 ? 1 : r == n - 1 ? n - 2
                                 : (row_sum(g.observed[r + 1]) < row_sum(g.observed[r - 1]) ? r + 1 : r - 1);
        join(r, into);
    }
}

score_groups merged_score_table(const double* joint, const double* observed, int lines, int k,
                                double min_expected, bool tails) {
    const int top = lines - 1;
    const std::size_t ln = static_cast<std::size_t>(lines);
    score_groups g;
    for (int s = 0; s < lines; ++s) {
        std::vector<double> o(static_cast<std::size_t>(k)), j(static_cast<std::size_t>(k));
        std::vector<char> possible(static_cast<std::size_t>(k));
        int count = 0;
        for (int c = 0; c < k; ++c) {
            o[static_cast<std::size_t>(c)] = observed[static_cast<std::size_t>(c) * ln + static_cast<std::size_t>(s)];
            j[static_cast<std::size_t>(c)] = joint[static_cast<std::size_t>(c) * ln + static_cast<std::size_t>(s)];
            // Category c can occur at score s only if the other items can supply s - c points,
            // between 0 and top - (k - 1). With 7 lines and k = 3, score 1 allows categories 0 and
            // 1, while scores 0 and 6 allow one category each and are skipped below.
            possible[static_cast<std::size_t>(c)] = s >= c && s - c <= top - (k - 1);
            count += possible[static_cast<std::size_t>(c)];
        }
        const double examinees = row_sum(o);
        if (count < 2 || (tails && !(examinees > 0.0))) continue;
        const double total = row_sum(j);
        std::vector<double> e(static_cast<std::size_t>(k));
        // Splits the score's examinees by the model's share of each category: 20 examinees with
        // joint weights 0.01 and 0.03 give 5 and 15.
        for (std::size_t c = 0; c < e.size(); ++c) e[c] = examinees * j[c] / total;
        g.observed.push_back(o);
        g.expected.push_back(e);
        g.possible.push_back(possible);
        g.low.push_back(s);
        g.high.push_back(s);
        g.size.push_back(1);
    }
    merge_score_groups(g, min_expected, tails);
    score_groups out;
    const double missing = std::numeric_limits<double>::quiet_NaN();
    for (std::size_t r = 0; r < g.count(); ++r) {
        // Under the sequential rule, scores without examinees entered the merging, so a group can
        // still be empty here.
        if (!(row_sum(g.observed[r]) > 0.0)) continue;
        // Maps positions in the compacted e back to categories. If only categories 1 and 2 are
        // possible, position 0 of a cell means category 1.
        std::vector<int> columns;
        std::vector<double> e;
        bool all_large = true;
        for (int c = 0; c < k; ++c)
            if (g.possible[r][static_cast<std::size_t>(c)]) {
                columns.push_back(c);
                e.push_back(g.expected[r][static_cast<std::size_t>(c)]);
                // Written as a negated comparison so that a NaN count also clears the flag.
                if (!(e.back() >= min_expected)) all_large = false;
            }
        // Columns that receive no cell stay NaN and not possible, which sets them apart from a
        // true count of 0.
        std::vector<double> o(static_cast<std::size_t>(k), missing), x(static_cast<std::size_t>(k), missing);
        std::vector<char> possible(static_cast<std::size_t>(k), 0);
        if (all_large) {
            for (int c : columns) {
                o[static_cast<std::size_t>(c)] = g.observed[r][static_cast<std::size_t>(c)];
                x[static_cast<std::size_t>(c)] = g.expected[r][static_cast<std::size_t>(c)];
                possible[static_cast<std::size_t>(c)] = 1;
            }
        } else {
            // category_cells returns positions in e, so both the target column and the summed
            // members go through columns.
            for (const std::vector<int>& cell : category_cells(e, min_expected)) {
                const std::size_t at = static_cast<std::size_t>(columns[static_cast<std::size_t>(cell.front())]);
                long double so = 0.0L, se = 0.0L;
                for (int m : cell) {
                    so += g.observed[r][static_cast<std::size_t>(columns[static_cast<std::size_t>(m)])];
                    se += g.expected[r][static_cast<std::size_t>(columns[static_cast<std::size_t>(m)])];
                }
                o[at] = static_cast<double>(so);
                x[at] = static_cast<double>(se);
                possible[at] = !std::isnan(x[at]);
            }
        }
        out.observed.push_back(o);
        out.expected.push_back(x);
        out.possible.push_back(possible);
        out.low.push_back(g.low[r]);
        out.high.push_back(g.high[r]);
        out.size.push_back(g.size[r]);
    }
    return out;
}

}  // namespace quenmire
