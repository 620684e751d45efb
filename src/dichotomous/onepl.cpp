/*
 * Answers the virtual call through the inline evaluate(), so both routes share one formula.
 */
#include "dichotomous/onepl.h"

namespace quenmire {
namespace dichotomous {

double onepl::probability(const std::vector<double>& theta, const column_vector& zeta,
                          int) const {
    return evaluate(theta, zeta);
}

}  // namespace dichotomous
}  // namespace quenmire
