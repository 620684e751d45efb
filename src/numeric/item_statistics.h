// Classical item statistics of a response matrix, for starting values:
// each item's correlation with the mean scaled score, and the responses in
// each category. The arithmetic is R's: rowMeans(x / divisors, na.rm =
// TRUE) and cor(x, total, use = "pairwise.complete.obs") accumulate in long
// double in a fixed order, and so does this, so that the numbers are the
// same to the last bit however many threads share the work.
#ifndef QUENMIRE_NUMERIC_ITEM_STATISTICS_H
#define QUENMIRE_NUMERIC_ITEM_STATISTICS_H

#include <cstddef>
#include <vector>

namespace quenmire {

// A column-major integer matrix (element (r, j) at r + j * rows) in which
// `missing` marks a missing response.
struct integer_columns {
    const int* values = nullptr;
    std::size_t rows = 0;
    int columns = 0;
    int missing = 0;
    const int* column(int j) const { return values + static_cast<std::size_t>(j) * rows; }
};

// Long-format responses: row r (an examinee) owns entries start[r] ...
// start[r + 1] - 1 of `item` (item_base ... item_base + columns - 1,
// increasing within a row) and `code` (0 or more).
struct long_columns {
    const int* start = nullptr;
    const int* item = nullptr;
    const int* code = nullptr;
    std::size_t rows = 0;
    int columns = 0;
    int item_base = 0;
};

// What one response adds to its row's mean scaled score: the code, or the
// code over the column's divisor as a double division first (R's `/`).
inline void add_scaled(long double& sum, int v, double divisor, bool unit) {
    if (unit)
        sum += v;
    else
        sum += static_cast<double>(v) / divisor;
}

// The sums of cor(x, y, use = "pairwise.complete.obs") for one column x and
// the scores y over the rows where both are observed, in row order: the
// count and sums of a first pass, then the centred cross products of a
// second pass about the means.
struct pairwise_sums {
    long nobs = 0;
    long double x = 0.0L, y = 0.0L;
    long double x_mean = 0.0L, y_mean = 0.0L;
    long double xy = 0.0L, xx = 0.0L, yy = 0.0L;

    void first(int v, double t) {
        ++nobs;
        x += v;
        y += t;
    }
    // The means of the first pass' sums (the centres of the second).
    void centre() {
        x_mean = nobs > 0 ? x / nobs : 0.0L;
        y_mean = nobs > 0 ? y / nobs : 0.0L;
    }
    void second(int v, double t) {
        const long double xm = v - x_mean;
        const long double ym = t - y_mean;
        xy += xm * ym;
        xx += xm * xm;
        yy += ym * ym;
    }
    // The correlation; false (and r untouched) where it is undefined: fewer
    // than two rows or a standard deviation of 0.
    bool correlation(double& r) const;
};

// Row means of x[r, j] / divisors[j] over the observed responses of each
// row, in column order (NaN for a row without any), as rowMeans() of the
// scaled matrix gives them.
// Requires: one positive divisor per column.
void mean_scaled_scores(const integer_columns& x, const std::vector<int>& divisors,
                        std::vector<double>& means);

// Pearson correlation of each column with `scores` over the rows where
// both are observed (scores NaN where missing), as cor(..., use =
// "pairwise.complete.obs") computes it: two passes, means and then centred
// cross products. `undefined` is set where a column has fewer than two
// such rows or either standard deviation is 0, and the value is NaN there.
// Requires: scores of length x.rows.
void pairwise_correlations(const integer_columns& x, const std::vector<double>& scores,
                           std::vector<double>& correlations, std::vector<char>& undefined);

// Per column the number of responses of each code 0 ... bins[j] - 1 (other
// codes and missing responses are not counted).
// Requires: one bin count (at least 1) per column.
void code_counts(const integer_columns& x, const std::vector<int>& bins,
                 std::vector<std::vector<double>>& counts);

// The same three statistics of long-format responses, with the numbers of
// the response matrix that has NA where a row lacks a column: the rows'
// responses are in column order and each column's in row order, as the
// matrix routines add them.
// Requires: x as long_columns describes it; one positive divisor and bin
// count per column.
void mean_scaled_scores(const long_columns& x, const std::vector<int>& divisors,
                        std::vector<double>& means);
void pairwise_correlations(const long_columns& x, const std::vector<double>& scores,
                           std::vector<double>& correlations, std::vector<char>& undefined);
void code_counts(const long_columns& x, const std::vector<int>& bins,
                 std::vector<std::vector<double>>& counts);

// The passes of pairwise_correlations on a part of the rows, for data held
// in parts (the shards of a cluster) whose sums the caller adds up: with
// `centres` null, the first pass into each column's nobs, x and y; with
// the means of the whole data (x and y per column), the second pass into
// xy, xx and yy about them. Every column gets an entry.
void pairwise_pass(const long_columns& x, const std::vector<double>& scores,
                   const std::vector<double>* x_centres, const std::vector<double>* y_centres,
                   std::vector<pairwise_sums>& sums);

}  // namespace quenmire

#endif
