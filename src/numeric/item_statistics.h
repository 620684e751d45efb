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

}  // namespace quenmire

#endif
