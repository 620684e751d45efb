// One-parameter graded response model: every slope is 1.
#ifndef QUENMIRE_POLYTOMOUS_ONEPL_H
#define QUENMIRE_POLYTOMOUS_ONEPL_H

#include "polytomous/model.h"

namespace quenmire {
namespace polytomous {

// zeta = (d_0, ..., d_{K-2}); boundary k has the predictor
// d_k + theta_0 + theta_1 + ... (every coordinate of theta, in order).
class onepl final : public model {
public:
    // type 1, parameters 1.
    onepl(int dims, const std::vector<int>& categories);

    // See model::probability. Any length of theta is accepted.
    double probability(const std::vector<double>& theta, const column_vector& zeta, int item,
                       int category) const override;
    using model::probability;

    // See model::category_probabilities.
    void category_probabilities(const std::vector<double>& theta, const column_vector& zeta,
                                int item, double* out, std::ptrdiff_t stride) const override;

    // Probability of a category above boundary k: 1 for k = -1, 0 for
    // k = K - 1, else logistic(d_k + sum of theta).
    // Throws: std::out_of_range for an item outside the category table;
    // std::invalid_argument for k outside [-1, K - 1] or a zeta shorter than K - 1.
    double cumulative_probability(const std::vector<double>& theta, const column_vector& zeta,
                                  int item, int k) const;

private:
    // K_i after checking that zeta holds its K_i - 1 intercepts.
    int checked_categories(const column_vector& zeta, int item) const;
    // logistic(d_k + theta_0 + theta_1 + ...), for 0 <= k <= K - 2.
    static double boundary(const std::vector<double>& theta, const column_vector& zeta, int k) {
        double x = zeta(k);
        for (double t : theta) x += t;
        return logistic(x);
    }
};

}  // namespace polytomous
}  // namespace quenmire

#endif
