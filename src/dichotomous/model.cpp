/*
 * Accepts theta as a dlib vector by copying it into a std::vector and calling the model's virtual
 * overload.
 */
#include "dichotomous/model.h"

namespace quenmire {
namespace dichotomous {

double model::probability(const column_vector& theta, const column_vector& zeta,
                          int item) const {
    std::vector<double> coordinates(theta.begin(), theta.end());
    return probability(coordinates, zeta, item);
}

}  // namespace dichotomous
}  // namespace quenmire
