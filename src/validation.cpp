/*
 * Checks the arguments of a calibration and throws std::invalid_argument at the first broken rule,
 * with the rule in the message. check_calibration runs five of the checks in an order where later
 * ones rely on what earlier ones have established. The checks of category codes, parameter
 * matrices and the Bayesian model code are not part of that sequence, so a caller that needs them
 * must call them itself. Positions in messages count from 1, as in R. Nothing is stored or
 * altered.
 */
#include "validation.h"

#include <cmath>
#include <cstdint>
#include <sstream>
#include <stdexcept>

namespace quenmire {
namespace validation {

namespace {

// Stream formatting keeps small values readable: 1e-9 prints as 1e-09, where std::to_string would
// give 0.000000.
std::string number(double value) {
    std::ostringstream text;
    text << value;
    return text.str();
}

[[noreturn]] void fail(const std::string& message) { throw std::invalid_argument(message); }

}  // namespace

// The comparisons are negated so that NaN, which compares false with everything, is rejected. The
// upper bound is 2^31, so 2147483647 is the largest whole number that passes.
void check_dims(double dims) {
    if (!(dims >= 1.0) || !(dims < 2147483648.0))
        fail("dims is " + number(dims) + ", but must be a whole number of at least 1");
}

void check_responses(const matrix<signed char>& responses) {
    if (responses.rows.empty())
        fail("responses has no rows, but must have one row per examinee");
    // front() is undefined on an empty vector, so the row test has to come first. Only the first
    // row's length is looked at.
    if (responses.rows.front().empty())
        fail("responses has no columns, but must have one column per item");
}

// A signed byte holds at most 127, so a larger code that was narrowed to a byte shows up as
// negative: 200 becomes -56.
void check_category_codes(const matrix<signed char>& responses) {
    for (std::size_t i = 0; i < responses.rows.size(); ++i)
        for (std::size_t j = 0; j < responses.rows[i].size(); ++j)
            if (responses.rows[i][j] < 0)
                fail("responses[" + std::to_string(i + 1) + ", " + std::to_string(j + 1) +
                     "] (item " + std::to_string(j + 1) + ") is coded " +
                     std::to_string(responses.rows[i][j]) +
                     " as a byte, but ordered categories must be coded 0 ... 127");
}

void check_grid(const matrix<double>& nodes, const std::vector<double>& weights, int dims) {
    const std::size_t g = nodes.rows.size();
    if (g == 0) fail("nodes has no rows, but must have one row per quadrature node");
    if (nodes.column_count() != static_cast<std::size_t>(dims))
        fail("nodes has " + std::to_string(nodes.column_count()) +
             " columns, but must have dims = " + std::to_string(dims));
    for (std::size_t i = 0; i < g; ++i)
        for (std::size_t k = 0; k < nodes.rows[i].size(); ++k)
            if (!std::isfinite(nodes.rows[i][k]))
                fail("nodes[" + std::to_string(i + 1) + ", " + std::to_string(k + 1) + "] is " +
                     number(nodes.rows[i][k]) + ", but must be finite");
    // The loop below indexes weights up to g, so the lengths must agree first.
    if (weights.size() != g)
        fail("weights has " + std::to_string(weights.size()) +
             " values, but must have one per row of nodes (" + std::to_string(g) + ")");
    double total = 0.0;
    for (std::size_t i = 0; i < g; ++i) {
        // NaN < 0.0 is false, so isfinite is what catches NaN.
        if (!std::isfinite(weights[i]) || weights[i] < 0.0)
            fail("weights[" + std::to_string(i + 1) + "] is " + number(weights[i]) +
                 ", but must be finite and not negative");
        total += weights[i];
    }
    // The weights need not sum to 1. As none is negative, the total is 0 only if all are: {0, 0.5}
    // passes, {0, 0} fails.
    if (!(total > 0.0)) fail("weights are all 0, but must have a positive sum");
}

void check_row_weights(const std::vector<double>& row_weights, std::size_t rows) {
    // An empty vector is valid and means that no row weights were supplied.
    if (row_weights.empty()) return;
    if (row_weights.size() != rows)
        fail("row_weights has " + std::to_string(row_weights.size()) +
             " values, but must be empty or have one per row of responses (" +
             std::to_string(rows) + ")");
    // Unlike a quadrature weight, a row weight of 0 is rejected.
    for (std::size_t i = 0; i < rows; ++i)
        if (!std::isfinite(row_weights[i]) || !(row_weights[i] > 0.0))
            fail("row_weights[" + std::to_string(i + 1) + "] is " + number(row_weights[i]) +
                 ", but must be positive and finite");
}

void check_fixed_item_numbers(const std::vector<int>& numbers, int dims, int items) {
    if (dims < 2 || numbers.size() != static_cast<std::size_t>(dims)) return;
    // R's integer NA is INT32_MIN, so the range test already catches it and only the message
    // treats it separately.
    for (std::size_t k = 0; k < numbers.size(); ++k)
        if (numbers[k] < 1 || numbers[k] > items)
            fail("fixed_item_numbers[" + std::to_string(k + 1) + "] is " +
                 (numbers[k] == INT32_MIN ? std::string("NA") : std::to_string(numbers[k])) +
                 ", but must be an item number in 1 ... " + std::to_string(items));
}

// rows and columns are minimum sizes, so a larger matrix passes.
void check_parameter_matrix(const matrix<double>& parameters, const std::string& name,
                            std::size_t rows, std::size_t columns) {
    if (parameters.rows.size() < rows)
        fail(name + " has " + std::to_string(parameters.rows.size()) +
             " rows, but must have one per item (" + std::to_string(rows) + ")");
    if (parameters.column_count() < columns)
        fail(name + " has " + std::to_string(parameters.column_count()) +
             " columns, but the model needs at least " + std::to_string(columns));
}

void check_bayesian_model_code(int model_code) {
    if (model_code < 1 || model_code > 3)
        fail("model_code is " +
             (model_code == INT32_MIN ? std::string("NA") : std::to_string(model_code)) +
             ", but the Bayesian mode needs 1, 2 or 3");
}

void check_calibration(const matrix<signed char>& responses, int dims,
                       const matrix<double>& nodes, const std::vector<double>& weights,
                       const std::vector<double>& row_weights,
                       const std::vector<int>& fixed_item_numbers) {
    // Must precede check_grid, which casts dims to size_t: a negative value would wrap to a huge
    // column count.
    check_dims(dims);
    check_responses(responses);
    check_grid(nodes, weights, dims);
    check_row_weights(row_weights, responses.rows.size());
    // front() is valid here because check_responses has ruled out an empty matrix.
    check_fixed_item_numbers(fixed_item_numbers, dims,
                             static_cast<int>(responses.rows.front().size()));
}

}  // namespace validation
}  // namespace quenmire
