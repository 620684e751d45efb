// Argument checks that every driver runs before it builds an estimation.
// Each failure throws std::invalid_argument whose message names the R
// argument and counts positions from 1, as R users do.
#ifndef QUENMIRE_VALIDATION_H
#define QUENMIRE_VALIDATION_H

#include <cstddef>
#include <string>
#include <vector>

#include "matrix.h"

namespace quenmire {
namespace validation {

// dims read as a double before it is truncated to an unsigned integer.
void check_dims(double dims);
// At least one row and one column.
void check_responses(const matrix<signed char>& responses);
// Polytomous codes: no value below 0 once narrowed to a signed byte.
void check_category_codes(const matrix<signed char>& responses);
// nodes: at least one row, exactly `dims` columns, finite; weights: one per
// node, finite, non-negative, not all zero.
void check_grid(const matrix<double>& nodes, const std::vector<double>& weights, int dims);
// Empty, or one finite positive value per response row.
void check_row_weights(const std::vector<double>& row_weights, std::size_t rows);
// Checked only where they are used (dims >= 2 and exactly dims entries):
// each number in 1 ... items.
void check_fixed_item_numbers(const std::vector<int>& numbers, int dims, int items);
// At least `rows` rows, each with at least `columns` entries.
void check_parameter_matrix(const matrix<double>& parameters, const std::string& name,
                            std::size_t rows, std::size_t columns);

// The Bayesian model needs a model code of 1, 2 or 3 (other codes would
// give parameter vectors of nonsensical or negative length).
void check_bayesian_model_code(int model_code);

// The checks shared by both calibration drivers, before any estimation:
// responses, grid, row weights and the fixed item numbers.
void check_calibration(const matrix<signed char>& responses, int dims,
                       const matrix<double>& nodes, const std::vector<double>& weights,
                       const std::vector<double>& row_weights,
                       const std::vector<int>& fixed_item_numbers);

}  // namespace validation
}  // namespace quenmire

#endif
