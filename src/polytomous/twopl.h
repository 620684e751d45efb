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
        return boundary_curve(theta, zeta, dims, k);
    }

public:
    // logistic(zeta[dims + k] + zeta[0] theta_0 + zeta[1] theta_1 + ...).
    static double boundary_curve(const std::vector<double>& theta, const column_vector& zeta,
                                 int dims, int k) {
        double x = zeta(dims + k);
        const std::size_t n = theta.size();
        for (std::size_t j = 0; j < n; ++j) x += zeta(static_cast<long>(j)) * theta[j];
        return logistic(x);
    }

    // The formulas of category_probabilities for an item with `categories`
    // categories, without the checks of the category table.
    // Requires: zeta has dims + categories - 1 entries, theta at most dims.
    static void graded_probabilities(const std::vector<double>& theta, const column_vector& zeta,
                                     int dims, int categories, double* out, std::ptrdiff_t stride) {
        double upper = 1.0;
        for (int c = 0; c < categories; ++c) {
            // Intercepts out of order would make a boundary curve rise above the
            // one before it, a negative category probability and a total above
            // 1 that the M-step could exploit. Each boundary is therefore capped
            // by the previous one; with ordered intercepts nothing changes, and
            // the probabilities of an item always sum to 1 before the clamp.
            const double lower =
                c == categories - 1 ? 0.0 : capped_boundary(upper, boundary_curve(theta, zeta, dims, c));
            out[c * stride] = clamp_probability(upper - lower);
            upper = lower;
        }
    }
};

}  // namespace polytomous
}  // namespace quenmire

#endif
