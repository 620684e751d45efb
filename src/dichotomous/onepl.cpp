#include "dichotomous/onepl.h"

namespace quenmire {
namespace dichotomous {

double onepl::probability(const std::vector<double>& theta, const column_vector& zeta,
                          int) const {
    double eta = zeta(0);
    for (double t : theta) eta += t;
    return clamp_probability(logistic(eta));
}

}  // namespace dichotomous
}  // namespace quenmire
