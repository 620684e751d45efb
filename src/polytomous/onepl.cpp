/*
 * Computes graded category probabilities with unit slopes from an item's intercepts and a trait
 * point. A single category goes through cumulative_probability, which checks its inputs again for
 * each boundary requested, while the full row is checked once and then evaluates boundary
 * directly. Neither path changes the object's state.
 */
#include "polytomous/onepl.h"

#include <stdexcept>
#include <string>

namespace quenmire {
namespace polytomous {

// visit_family casts on this kind, and parameters 1 makes the M-step search treat the whole vector
// as intercepts.
onepl::onepl(int dims_, const std::vector<int>& categories_) : model(model_kind::onepl, 1, dims_, categories_) {}

int onepl::checked_categories(const column_vector& zeta, int item) const {
    const int k = category_count(item);
    // Extra entries are accepted, and a one-category item needs none, so an empty zeta passes for
    // it.
    if (zeta.size() < k - 1)
        throw std::invalid_argument("onepl: zeta of item " + std::to_string(item + 1) + " has " +
                                    std::to_string(zeta.size()) + " entries, needs " +
                                    std::to_string(k - 1));
    return k;
}

double onepl::cumulative_probability(const std::vector<double>& theta, const column_vector& zeta,
                                     int item, int k) const {
    const int categories_i = checked_categories(zeta, item);
    if (k < -1 || k > categories_i - 1)
        throw std::invalid_argument("onepl: boundary " + std::to_string(k) +
                                    " outside -1.." + std::to_string(categories_i - 1));
    // The two end curves have no intercept in zeta. With K = 1 they give category 0 the value 1 -
    // 0 = 1 before clamping.
    if (k == -1) return 1.0;
    if (k == categories_i - 1) return 0.0;
    return boundary(theta, zeta, k);
}

double onepl::probability(const std::vector<double>& theta, const column_vector& zeta, int item,
                          int category) const {
    const int categories_i = category_count(item);
    if (category < 0 || category >= categories_i)
        throw std::invalid_argument("onepl: category " + std::to_string(category) + " outside 0.." +
                                    std::to_string(categories_i - 1));
    // The boundary curves are taken as their running minimum (see
    // category_probabilities), so that no difference is negative.
    return capped_category_probability(
        category, [&](int k) { return cumulative_probability(theta, zeta, item, k); });
}

void onepl::category_probabilities(const std::vector<double>& theta, const column_vector& zeta,
                                   int item, double* out, std::ptrdiff_t stride) const {
    // The check runs while the arguments are evaluated, so a short zeta throws before out is
    // written.
    capped_category_probabilities(
        checked_categories(zeta, item), [&](int k) { return boundary(theta, zeta, k); }, out, stride);
}

}  // namespace polytomous
}  // namespace quenmire
