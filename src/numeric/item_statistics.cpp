/*
 * Computes row means of scaled scores, the correlation of each column with a score vector, and
 * counts of codes per column. Each comes in two layouts: full columns with a missing marker, and
 * rows that list their responses one after another. A correlation takes two passes over the data,
 * with centre() between them. Threads share out whole rows or whole columns, so each
 * floating-point sum is built by one thread in a fixed order.
 */
#include "numeric/item_statistics.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "numeric/parallel.h"
#include "numeric/task_team.h"

namespace quenmire {

namespace {

// Rows per block of the row means: the block's sums stay in cache while
// every column adds to them.
constexpr std::size_t mean_block_rows = 4096;

}  // namespace

// Divides each row's sum by the number of its observed responses. Responses 1, missing, 2 with
// divisors 1, 1, 2 give (1 + 1) / 2 = 1. A row with nothing observed gives 0 / 0, a NaN, which the
// correlations below skip.
void mean_scaled_scores(const integer_columns& x, const std::vector<int>& divisors,
                        std::vector<double>& means) {
    const std::size_t n = x.rows;
    means.assign(n, 0.0);
    std::vector<long double> sums(n, 0.0L);
    std::vector<int> observed(n, 0);
    bool unit = true;
    for (int d : divisors) unit = unit && d == 1;
    // Rounds up so that a partial last block is kept: 10000 rows make 3 blocks, the last holding
    // rows 8192 to 9999. No rows make no blocks.
    const long blocks = static_cast<long>((n + mean_block_rows - 1) / mean_block_rows);
    // Each row adds its columns in column order, as rowMeans() does; rows
    // are independent, so blocks of them can go to different threads.
    parallel_for(blocks, static_cast<double>(n) * x.columns, [&](long b) {
        const std::size_t first = static_cast<std::size_t>(b) * mean_block_rows;
        const std::size_t last = std::min(n, first + mean_block_rows);
        for (int j = 0; j < x.columns; ++j) {
            const int* column = x.column(j);
            // x / divisor is a double division first, as R's `/` gives it.
            const double divisor = static_cast<double>(divisors[static_cast<std::size_t>(j)]);
            for (std::size_t r = first; r < last; ++r) {
                const int v = column[r];
                if (v == x.missing) continue;
                add_scaled(sums[r], v, divisor, unit);
                ++observed[r];
            }
        }
        // Runs after the column loop, when the block's sums and counts are complete; each sum is
        // rounded to double only here.
        for (std::size_t r = first; r < last; ++r)
            means[r] = static_cast<double>(sums[r] / observed[r]);
    });
}

// Returns false and leaves r alone with fewer than two pairs or when either side has no spread,
// which would mean dividing by zero. With nobs = 3, xx = yy = 2 and xy = 1, the result is 0.5 / (1
// * 1) = 0.5.
bool pairwise_sums::correlation(double& r) const {
    if (nobs < 2 || xx == 0.0L || yy == 0.0L) return false;
    const long n1 = nobs - 1;
    const long double xsd = xx / n1;
    const long double ysd = yy / n1;
    long double sum = xy / n1;
    sum /= std::sqrt(xsd) * std::sqrt(ysd);
    // Rounding can carry a perfect positive correlation just above 1.
    if (sum > 1.0L) sum = 1.0L;
    r = static_cast<double>(sum);
    return true;
}

void pairwise_correlations(const integer_columns& x, const std::vector<double>& scores,
                           std::vector<double>& correlations, std::vector<char>& undefined) {
    const std::size_t n = x.rows;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    correlations.assign(static_cast<std::size_t>(x.columns), nan);
    // Every column starts as undefined with a NaN value, and both entries change together at the
    // end of its task, so an early return leaves them in agreement. Elements of char, unlike the
    // packed bits of vector<bool>, can be written by different threads at once.
    undefined.assign(static_cast<std::size_t>(x.columns), 1);
    // One column per thread at a time: within a column the sums run over
    // the rows in order, so the result does not depend on the threads.
    run_tasks(x.columns, team_for(static_cast<double>(n) * x.columns, minimum_parallel_work), [&](int j) {
        const int* column = x.column(j);
        pairwise_sums sums;
        for (std::size_t r = 0; r < n; ++r)
            if (column[r] != x.missing && !std::isnan(scores[r])) sums.first(column[r], scores[r]);
        // correlation() would refuse such a column anyway, so the second pass is spared.
        if (sums.nobs < 2) return;
        sums.centre();
        // Must skip the same rows as the first pass, or the sums would include pairs that the
        // centring never saw.
        for (std::size_t r = 0; r < n; ++r)
            if (column[r] != x.missing && !std::isnan(scores[r])) sums.second(column[r], scores[r]);
        double value = nan;
        if (!sums.correlation(value)) return;
        correlations[static_cast<std::size_t>(j)] = value;
        undefined[static_cast<std::size_t>(j)] = 0;
    });
}

void code_counts(const integer_columns& x, const std::vector<int>& bins,
                 std::vector<std::vector<double>>& counts) {
    // All vectors get their size before the tasks start; each task then writes only to its own
    // column's vector.
    counts.assign(static_cast<std::size_t>(x.columns), std::vector<double>());
    for (int j = 0; j < x.columns; ++j)
        counts[static_cast<std::size_t>(j)].assign(static_cast<std::size_t>(bins[static_cast<std::size_t>(j)]), 0.0);
    run_tasks(x.columns, team_for(static_cast<double>(x.rows) * x.columns, minimum_parallel_work), [&](int j) {
        const int* column = x.column(j);
        std::vector<double>& out = counts[static_cast<std::size_t>(j)];
        const int k = bins[static_cast<std::size_t>(j)];
        // Whole numbers below 2^53: adding them in any order gives the same.
        if (k == 2) {
            // With two bins the comparisons themselves are added as 0 or 1. Codes 0, 1, 1, 3 give
            // one zero and two ones; the 3 adds to neither.
            std::size_t zeros = 0, ones = 0;
            for (std::size_t r = 0; r < x.rows; ++r) {
                zeros += column[r] == 0;
                ones += column[r] == 1;
            }
            out[0] = static_cast<double>(zeros);
            out[1] = static_cast<double>(ones);
            return;
        }
        for (std::size_t r = 0; r < x.rows; ++r) {
            const int v = column[r];
            // The range test guards the index: a code outside 0 to k - 1 is dropped, not counted
            // elsewhere.
            if (v != x.missing && v >= 0 && v < k) out[static_cast<std::size_t>(v)] += 1.0;
        }
    });
}

namespace {

// Calls scan(first, last) for groups of columns [first, last), one group
// per task: each task reads every row and keeps the responses of its
// columns, so that every column adds its rows in order on one thread.
template <typename Scan>
void column_groups(const long_columns& x, Scan&& scan) {
    const double responses = x.rows ? static_cast<double>(x.start[x.rows]) : 0.0;
    const int team = std::min(x.columns, team_for(responses, minimum_parallel_work));
    // At least one group, so that the divisions below are valid even without columns.
    const int groups = std::max(team, 1);
    run_tasks(groups, team, [&](int k) {
        // Each group ends where the next begins, so no column is lost or read twice: 10 columns in
        // 3 groups give [0, 3), [3, 6) and [6, 10).
        const int first = static_cast<int>(static_cast<long>(x.columns) * k / groups);
        const int last = static_cast<int>(static_cast<long>(x.columns) * (k + 1) / groups);
        if (first < last) scan(first, last);
    });
}

// Calls f(column, code, row) for the responses of columns [first, last),
// rows in order.
template <typename F>
void each_response_of(const long_columns& x, int first, int last, F&& f) {
    // Row r owns entries start[r] up to but not including start[r + 1], so start needs one element
    // more than there are rows. With start = 0, 2, 2, 5, row 1 is empty and row 2 holds entries 2
    // to 4.
    for (std::size_t r = 0; r < x.rows; ++r)
        for (int e = x.start[r]; e < x.start[r + 1]; ++e) {
            // Item numbers count from item_base: with a base of 1, item 5 is column 4.
            const int j = x.item[e] - x.item_base;
            if (j >= first && j < last) f(j, x.code[e], r);
        }
}

}  // namespace

void mean_scaled_scores(const long_columns& x, const std::vector<int>& divisors,
                        std::vector<double>& means) {
    means.assign(x.rows, 0.0);
    bool unit = true;
    for (int d : divisors) unit = unit && d == 1;
    const double work = x.rows ? static_cast<double>(x.start[x.rows]) : 0.0;
    parallel_for(static_cast<long>(x.rows), work, [&](long row) {
        const std::size_t r = static_cast<std::size_t>(row);
        long double sum = 0.0L;
        int observed = 0;
        for (int e = x.start[r]; e < x.start[r + 1]; ++e) {
            const double divisor = static_cast<double>(divisors[static_cast<std::size_t>(x.item[e] - x.item_base)]);
            add_scaled(sum, x.code[e], divisor, unit);
            ++observed;
        }
        // A row without entries gives NaN here too.
        means[r] = static_cast<double>(sum / observed);
    });
}

// Makes just one of the two passes and leaves centring and the final correlation to the caller.
// Without x_centres it gathers the first sums; with them it sums around the given centres.
// y_centres must come with x_centres, since only the latter is tested. Sums from an earlier call
// are discarded.
void pairwise_pass(const long_columns& x, const std::vector<double>& scores,
                   const std::vector<double>* x_centres, const std::vector<double>* y_centres,
                   std::vector<pairwise_sums>& sums) {
    sums.assign(static_cast<std::size_t>(x.columns), pairwise_sums());
    if (x_centres)
        for (int j = 0; j < x.columns; ++j) {
            sums[static_cast<std::size_t>(j)].x_mean = (*x_centres)[static_cast<std::size_t>(j)];
            sums[static_cast<std::size_t>(j)].y_mean = (*y_centres)[static_cast<std::size_t>(j)];
        }
    column_groups(x, [&](int first, int last) {
        each_response_of(x, first, last, [&](int j, int v, std::size_t r) {
            if (std::isnan(scores[r])) return;
            if (x_centres)
                sums[static_cast<std::size_t>(j)].second(v, scores[r]);
            else
                sums[static_cast<std::size_t>(j)].first(v, scores[r]);
        });
    });
}

void pairwise_correlations(const long_columns& x, const std::vector<double>& scores,
                           std::vector<double>& correlations, std::vector<char>& undefined) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    correlations.assign(static_cast<std::size_t>(x.columns), nan);
    undefined.assign(static_cast<std::size_t>(x.columns), 1);
    std::vector<pairwise_sums> sums(static_cast<std::size_t>(x.columns));
    column_groups(x, [&](int first, int last) {
        each_response_of(x, first, last, [&](int j, int v, std::size_t r) {
            if (!std::isnan(scores[r])) sums[static_cast<std::size_t>(j)].first(v, scores[r]);
        });
        // Needs the whole first pass of the group, and must precede the second. Groups do not wait
        // for each other, as each touches only its own columns.
        for (int j = first; j < last; ++j) sums[static_cast<std::size_t>(j)].centre();
        each_response_of(x, first, last, [&](int j, int v, std::size_t r) {
            if (!std::isnan(scores[r])) sums[static_cast<std::size_t>(j)].second(v, scores[r]);
        });
        for (int j = first; j < last; ++j) {
            double value = nan;
            // A refused column keeps the NaN and the flag set at the start.
            if (!sums[static_cast<std::size_t>(j)].correlation(value)) continue;
            correlations[static_cast<std::size_t>(j)] = value;
            undefined[static_cast<std::size_t>(j)] = 0;
        }
    });
}

void code_counts(const long_columns& x, const std::vector<int>& bins,
                 std::vector<std::vector<double>>& counts) {
    counts.assign(static_cast<std::size_t>(x.columns), std::vector<double>());
    for (int j = 0; j < x.columns; ++j)
        counts[static_cast<std::size_t>(j)].assign(static_cast<std::size_t>(bins[static_cast<std::size_t>(j)]), 0.0);
    // Whole numbers below 2^53: adding them in any order gives the same.
    column_groups(x, [&](int first, int last) {
        each_response_of(x, first, last, [&](int j, int v, std::size_t) {
            // bins may differ by column, so each code is tested against its own column's number
            // before it is used as an index.
            if (v >= 0 && v < bins[static_cast<std::size_t>(j)]) counts[static_cast<std::size_t>(j)][static_cast<std::size_t>(v)] += 1.0;
        });
    });
}

}  // namespace quenmire
