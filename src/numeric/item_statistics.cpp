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

void mean_scaled_scores(const integer_columns& x, const std::vector<int>& divisors,
                        std::vector<double>& means) {
    const std::size_t n = x.rows;
    means.assign(n, 0.0);
    std::vector<long double> sums(n, 0.0L);
    std::vector<int> observed(n, 0);
    bool unit = true;
    for (int d : divisors) unit = unit && d == 1;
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
                if (unit)
                    sums[r] += v;
                else
                    sums[r] += static_cast<double>(v) / divisor;
                ++observed[r];
            }
        }
        for (std::size_t r = first; r < last; ++r)
            means[r] = static_cast<double>(sums[r] / observed[r]);
    });
}

void pairwise_correlations(const integer_columns& x, const std::vector<double>& scores,
                           std::vector<double>& correlations, std::vector<char>& undefined) {
    const std::size_t n = x.rows;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    correlations.assign(static_cast<std::size_t>(x.columns), nan);
    undefined.assign(static_cast<std::size_t>(x.columns), 1);
    // One column per thread at a time: within a column the sums run over
    // the rows in order, so the result does not depend on the threads.
    run_tasks(x.columns, team_for(static_cast<double>(n) * x.columns, minimum_parallel_work), [&](int j) {
        const int* column = x.column(j);
        long nobs = 0;
        long double xmean = 0.0L, ymean = 0.0L;
        for (std::size_t r = 0; r < n; ++r) {
            if (column[r] == x.missing || std::isnan(scores[r])) continue;
            ++nobs;
            xmean += column[r];
            ymean += scores[r];
        }
        if (nobs < 2) return;
        xmean /= nobs;
        ymean /= nobs;
        long double sum = 0.0L, xsd = 0.0L, ysd = 0.0L;
        for (std::size_t r = 0; r < n; ++r) {
            if (column[r] == x.missing || std::isnan(scores[r])) continue;
            const long double xm = column[r] - xmean;
            const long double ym = scores[r] - ymean;
            sum += xm * ym;
            xsd += xm * xm;
            ysd += ym * ym;
        }
        if (xsd == 0.0L || ysd == 0.0L) return;
        const long n1 = nobs - 1;
        xsd /= n1;
        ysd /= n1;
        sum /= n1;
        sum /= std::sqrt(xsd) * std::sqrt(ysd);
        if (sum > 1.0L) sum = 1.0L;
        correlations[static_cast<std::size_t>(j)] = static_cast<double>(sum);
        undefined[static_cast<std::size_t>(j)] = 0;
    });
}

void code_counts(const integer_columns& x, const std::vector<int>& bins,
                 std::vector<std::vector<double>>& counts) {
    counts.assign(static_cast<std::size_t>(x.columns), std::vector<double>());
    for (int j = 0; j < x.columns; ++j)
        counts[static_cast<std::size_t>(j)].assign(static_cast<std::size_t>(bins[static_cast<std::size_t>(j)]), 0.0);
    run_tasks(x.columns, team_for(static_cast<double>(x.rows) * x.columns, minimum_parallel_work), [&](int j) {
        const int* column = x.column(j);
        std::vector<double>& out = counts[static_cast<std::size_t>(j)];
        const int k = bins[static_cast<std::size_t>(j)];
        // Whole numbers below 2^53: adding them in any order gives the same.
        if (k == 2) {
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
            if (v != x.missing && v >= 0 && v < k) out[static_cast<std::size_t>(v)] += 1.0;
        }
    });
}

}  // namespace quenmire
