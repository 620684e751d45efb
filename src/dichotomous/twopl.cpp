#include "dichotomous/twopl.h"

namespace quenmire {
namespace dichotomous {

double twopl::probability(const std::vector<double>& theta, const column_vector& zeta,
                          int) const {
    double eta = zeta(zeta.size() - 1);
    const std::size_t d = theta.size();
    for (std::size_t k = 0; k < d; ++k) eta += zeta(k) * theta[k];
    return clamp_probability(logistic(eta));
}

}  // namespace dichotomous
}  // namespace quenmire
