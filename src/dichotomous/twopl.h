#ifndef QUENMIRE_DICHOTOMOUS_TWOPL_H
#define QUENMIRE_DICHOTOMOUS_TWOPL_H

#include "dichotomous/model.h"

namespace quenmire {
namespace dichotomous {

// Two-parameter logistic model: zeta = [a_1 ... a_d, b],
// P = logistic(b + sum_k a_k theta_k).
class twopl : public model {
public:
    twopl() : model(model_kind::twopl, 2) {}
    using model::probability;
    double probability(const std::vector<double>& theta, const column_vector& zeta,
                       int item) const override;

    // The formula itself, for callers that know the model: the same numbers
    // as probability() without the virtual call.
    static double evaluate(const std::vector<double>& theta, const column_vector& zeta) {
        return logistic_probability(theta, zeta);
    }
};

}  // namespace dichotomous
}  // namespace quenmire

#endif
