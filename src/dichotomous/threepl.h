#ifndef QUENMIRE_DICHOTOMOUS_THREEPL_H
#define QUENMIRE_DICHOTOMOUS_THREEPL_H

#include "dichotomous/model.h"

namespace quenmire {
namespace dichotomous {

// Three-parameter logistic model: zeta = [a_1 ... a_d, b, g] with the
// guessing parameter g on the logit scale; c = logistic(g),
// P = c + (1 - c) logistic(b + sum_k a_k theta_k).
class threepl : public model {
public:
    threepl() : model(model_kind::threepl, 3) {}
    using model::probability;
    double probability(const std::vector<double>& theta, const column_vector& zeta,
                       int item) const override;

    // The formula itself, for callers that know the model: the same numbers
    // as probability() without the virtual call.
    static double evaluate(const std::vector<double>& theta, const column_vector& zeta) {
        return guessing_probability(theta, zeta);
    }
};

}  // namespace dichotomous
}  // namespace quenmire

#endif
