/*
 * Computes the three-parameter probability with its own copy of the formula in evaluate(), so a
 * change must be made in both.
 */
#include "dichotomous/threepl.h"

namespace quenmire {
namespace dichotomous {

double threepl::probability(const std::vector<double>& theta, const column_vector& zeta,
                            int) const {
    const long last = zeta.size() - 1;
    const double c = logistic(zeta(last));
    double eta = zeta(last - 1);
    const std::size_t d = theta.size();
    for (std::size_t k = 0; k < d; ++k) eta += zeta(k) * theta[k];
    // With c = 0.2 and logistic(eta) = 0.5 this gives 0.2 + 0.8 * 0.5 = 0.6.
    return clamp_probability(c + (1.0 - c) * logistic(eta));
}

}  // namespace dichotomous
}  // namespace quenmire
