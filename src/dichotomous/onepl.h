#ifndef QUENMIRE_DICHOTOMOUS_ONEPL_H
#define QUENMIRE_DICHOTOMOUS_ONEPL_H

#include "dichotomous/model.h"

namespace quenmire {
namespace dichotomous {

// One-parameter logistic model: zeta = [b], every slope fixed at 1,
// P = logistic(b + theta_1 + ... + theta_d).
class onepl : public model {
public:
    onepl() : model(model_kind::onepl, 1) {}
    using model::probability;
    double probability(const std::vector<double>& theta, const column_vector& zeta,
                       int item) const override;

    // The formula itself, for callers that know the model: the same numbers
    // as probability() without the virtual call.
    static double evaluate(const std::vector<double>& theta, const column_vector& zeta) {
        double eta = zeta(0);
        for (double t : theta) eta += t;
        return clamp_probability(logistic(eta));
    }
};

}  // namespace dichotomous
}  // namespace quenmire

#endif
