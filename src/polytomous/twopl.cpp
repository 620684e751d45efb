/*
 * Computes graded category probabilities from a vector that holds an item's slopes first and its
 * intercepts after them. Single-category requests reach the shared boundary formula through
 * cumulative_probability, which validates on every call; full rows are validated once and handed
 * to graded_probabilities. Both paths take the split between slopes and intercepts from dims.
 */
#include "polytomous/twopl.h"

#include <stdexcept>
#include <string>

namespace quenmire {
namespace polytomous {

// The kind must match this class because visit_family casts on it; parameters 2 makes the M-step's
// ordered search start at entry dims, leaving the slopes free of the ordering.
twopl::twopl(int dims_, const std::vector<int>& categories_) : model(model_kind::twopl, 2, dims_, categories_) {}

int twopl::checked_categories(const std::vector<double>& theta, const column_vector& zeta,
                              int item) const {
    const int k = category_count(item);
    // With dims = 2 and K = 4 the vector needs 2 + 4 - 1 = 5 entries: two slopes, then three
    // intercepts.
    if (zeta.size() < dims + k - 1)
        throw std::invalid_argument("twopl: zeta of item " + std::to_string(item + 1) + " has " +
                                    std::to_string(zeta.size()) + " entries, needs " +
                                    std::to_string(dims + k - 1));
    // A coordinate beyond dims would have no slope, since entry dims of zeta is already the first
    // intercept. A shorter theta passes.
    if (theta.size() > static_cast<std::size_t>(dims))
        throw std::invalid_argument("twopl: theta has " + std::to_string(theta.size()) +
                                    " coordinates, the model has " + std::to_string(dims) +
                                    " dimensions");
    return k;
}

double twopl::cumulative_probability(const std::vector<double>& theta, const column_vector& zeta,
                                     int item, int k) const {
    const int categories_i = checked_categories(theta, zeta, item);
    if (k < -1 || k > categories_i - 1)
        throw std::invalid_argument("twopl: boundary " + std::to_string(k) +
                                    " outside -1.." + std::to_string(categories_i - 1));
    if (k == -1) return 1.0;
    if (k == categories_i - 1) return 0.0;
    // Here k counts boundaries, not positions in zeta: intercept k sits at entry dims + k.
    return boundary(theta, zeta, k);
}

double twopl::probability(const std::vector<double>& theta, const column_vector& zeta, int item,
                          int category) const {
    const int categories_i = category_count(item);
    if (category < 0 || category >= categories_i)
        throw std::invalid_argument("twopl: category " + std::to_string(category) + " outside 0.." +
                                    std::to_string(categories_i - 1));
    // The boundary curves are taken as their running minimum (see
    // category_probabilities), so that no difference is negative.
    return capped_category_probability(
        category, [&](int k) { return cumulative_probability(theta, zeta, item, k); });
}

void twopl::category_probabilities(const std::vector<double>& theta, const column_vector& zeta,
                                   int item, double* out, std::ptrdiff_t stride) const {
    // Validation finishes before graded_probabilities is entered, so a rejected zeta or theta
    // leaves out untouched.
    quenmire::graded_probabilities(theta, zeta, dims, checked_categories(theta, zeta, item), out,
                                   stride);
}

}  // namespace polytomous
}  // namespace quenmire
