// Two-parameter graded response model: one free slope per dimension.
#ifndef QUENMIRE_POLYTOMOUS_TWOPL_H
#define QUENMIRE_POLYTOMOUS_TWOPL_H

#include "polytomous/model.h"

namespace quenmire {
namespace polytomous {

// zeta = (a_0, ..., a_{dims-1}, d_0, ..., d_{K-2}); boundary k has the
// predictor d_k + a_0 theta_0 + a_1 theta_1 + ... (coordinates in order).
class twopl final : public model {
public:
    // type 2, parameters 2.
    twopl(int dims, const std::vector<int>& categories);

    // See model::probability. theta may have at most dims coordinates.
    double probability(const std::vector<double>& theta, const column_vector& zeta, int item,
                       int category) const override;
    using model::probability;

    // See model::category_probabilities.
    void category_probabilities(const std::vector<double>& theta, const column_vector& zeta,
                                int item, double* out, std::ptrdiff_t stride) const override;

    // Probability of a category above boundary k: 1 for k = -1, 0 for
    // k = K - 1, else logistic(d_k + sum_j a_j theta_j).
    // Throws: std::out_of_range for an item outside the category table;
    // std::invalid_argument for k outside [-1, K - 1], a zeta shorter than
    // dims + K - 1 or a theta with more than dims coordinates.
    double cumulative_probability(const std::vector<double>& theta, const column_vector& zeta,
                                  int item, int k) const;

private:
    // K_i after checking the lengths of zeta and theta.
    int checked_categories(const std::vector<double>& theta, const column_vector& zeta,
                           int item) const;
    double boundary(const std::vector<double>& theta, const column_vector& zeta, int k) const {
        return graded_boundary(theta, zeta, dims, k);
    }
};

}  // namespace polytomous
}  // namespace quenmire

#endif
