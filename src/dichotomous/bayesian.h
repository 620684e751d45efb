#ifndef QUENMIRE_DICHOTOMOUS_BAYESIAN_H
#define QUENMIRE_DICHOTOMOUS_BAYESIAN_H

#include <vector>

#include "dichotomous/model.h"
#include "matrix.h"

namespace quenmire {
namespace dichotomous {

// Model of the Bayesian mode. With 1 or 2 parameters it is the onepl or
// twopl formula; otherwise each item's guessing parameter is held fixed in
// fixed_zetas (last entry of the item's row; a value outside [0, 1] is read
// as a logit) and the intercept is the last entry of zeta.
class bayesian : public model {
public:
    matrix<double> fixed_zetas;

    bayesian() : model(model_kind::bayesian, 3) {}
    explicit bayesian(int parameters) : model(model_kind::bayesian, parameters) {}
    bayesian(int parameters, const matrix<double>& fixed)
        : model(model_kind::bayesian, parameters), fixed_zetas(fixed) {}
    explicit bayesian(const matrix<double>& fixed) : model(model_kind::bayesian, 3), fixed_zetas(fixed) {}

    // Throws: std::out_of_range when the formula needs a fixed guessing value
    // and row `item` of fixed_zetas is missing or empty.
    using model::probability;
    double probability(const std::vector<double>& theta, const column_vector& zeta,
                       int item) const override;

    // Replaces fixed_zetas by one row per vector, as wide as the first vector.
    // Throws: std::out_of_range when a later vector is longer than the first.
    void set_fixed_zetas(std::vector<column_vector> list);
};

}  // namespace dichotomous
}  // namespace quenmire

#endif
