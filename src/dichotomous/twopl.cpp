/*
 * Forwards the virtual call to the inline evaluate(), which holds the only copy of the formula.
 */
#include "dichotomous/twopl.h"

namespace quenmire {
namespace dichotomous {

double twopl::probability(const std::vector<double>& theta, const column_vector& zeta,
                          int) const {
    return evaluate(theta, zeta);
}

}  // namespace dichotomous
}  // namespace quenmire
