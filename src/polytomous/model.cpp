/*
 * Holds what the graded models share: a column-vector form of probability that forwards to the
 * virtual one, and the parameter count per item.
 */
#include "polytomous/model.h"

namespace quenmire {
namespace polytomous {

model::model(model_kind kind_, int parameters_, int dims_, const std::vector<int>& categories_)
    : kind(kind_), parameters(parameters_), categories(categories_), dims(dims_) {}

model::~model() = default;

double model::probability(const column_vector& theta, const column_vector& zeta, int item,
                          int category) const {
    const std::vector<double> point(theta.begin(), theta.end());
    return probability(point, zeta, item, category);
}

int model::zeta_length(int item) const {
    // With dims = 2 and K = 4 this gives 3 entries when parameters is 1, else 5.
    const int intercepts = category_count(item) - 1;
    return parameters == 1 ? intercepts : dims + intercepts;
}

}  // namespace polytomous
}  // namespace quenmire
