// Starting slopes and intercepts from classical test statistics.
#ifndef QUENMIRE_NUMERIC_START_VALUES_H
#define QUENMIRE_NUMERIC_START_VALUES_H

#include <vector>

#include "matrix.h"

namespace quenmire {

// Slope and intercept per item (column) of a 0/1 response matrix: the slope
// from the point-biserial correlation r with the total score,
// a = (r^2 + |r| sqrt(r^2 + 4)) / 2, the intercept a z / r with z the normal
// quantile of the proportion of ones. Only the value 1 counts as 1.
// Degenerate items (all or no responses equal to 1, or a test in which every
// total score is equal) have no finite correlation; they get the fallback
// slope 1 and the intercept logit((n1 + 0.5) / (N + 1)), n1 the number of
// ones, so that no NaN reaches the estimation.
// Requires: every row has at least as many entries as row 0.
// Throws: std::bad_alloc for an empty matrix; std::out_of_range for a short row.
void start_values(const matrix<signed char>& responses, std::vector<double>& slopes,
                  std::vector<double>& intercepts);

// Point-biserial correlation of each item with the total score.
void point_biserial(const matrix<signed char>& responses, std::vector<double>& correlations);

// Slope per correlation c: half the larger of c^2 - c sqrt(c^2 + 4) and
// c^2 + c sqrt(c^2 + 4).
void slopes_from_correlations(const std::vector<double>& correlations,
                              std::vector<double>& slopes);

// Intercept slope * z / correlation per item. When the quantile fails
// (proportion 0 or 1) it prints "Error trying to get quantile" and uses z = 0.
void intercepts_from_proportions(const matrix<signed char>& responses,
                                 const std::vector<double>& slopes,
                                 const std::vector<double>& correlations,
                                 std::vector<double>& intercepts);

// Arithmetic mean; NaN for an empty vector.
double mean(const std::vector<double>& values);

}  // namespace quenmire

#endif
