// The item response formulas that the classic families (src/dichotomous,
// src/polytomous) and the standard kinds (src/standard) share, beneath
// both: the probability clamp, the logistic curve, the 2PL and 3PL curves,
// graded boundary curves capped by the one before, the ordered scale of
// graded intercepts, and the starting guessing parameter.
#ifndef QUENMIRE_NUMERIC_ITEM_FORMULAS_H
#define QUENMIRE_NUMERIC_ITEM_FORMULAS_H

#include <cmath>
#include <cstddef>
#include <vector>

#include "numeric/types.h"

namespace quenmire {

// Every category probability is kept inside [1e-10, 0.9999999999]: the
// lower bound keeps every logarithm finite (log 1e-10 is about -23), so the
// M-step objective and the posterior stay finite even for extreme
// predictors or intercepts out of order; the upper bound mirrors it, so no
// category is ever certain.
constexpr double minimum_probability = 1e-10;
constexpr double maximum_probability = 0.9999999999;

// The largest number of categories an item can have: responses are signed
// bytes, so the largest response (and category count) is 127.
constexpr int max_categories = 127;

// Starting guessing parameter on the logit scale: logistic(-2.19) ~ 0.1006.
constexpr double start_guessing_logit = -2.19;

// Clamps p into [minimum_probability, maximum_probability]; NaN passes through.
inline double clamp_probability(double p) {
    if (p < minimum_probability) return minimum_probability;
    if (p > maximum_probability) return maximum_probability;
    return p;
}

// The logistic function 1 / (1 + exp(-x)).
inline double logistic(double x) { return 1.0 / (1.0 + std::exp(-x)); }

// P = logistic(a'theta + d), zeta = (a_1 ... a_d, d), clamped; theta may
// have fewer coordinates than zeta has slopes.
inline double logistic_probability(const std::vector<double>& theta, const column_vector& zeta) {
    double eta = zeta(zeta.size() - 1);
    const std::size_t d = theta.size();
    for (std::size_t k = 0; k < d; ++k) eta += zeta(k) * theta[k];
    return clamp_probability(logistic(eta));
}

// P = c + (1 - c) logistic(a'theta + d), zeta = (a_1 ... a_d, d, logit c),
// clamped.
inline double guessing_probability(const std::vector<double>& theta, const column_vector& zeta) {
    const long last = zeta.size() - 1;
    const double c = logistic(zeta(last));
    double eta = zeta(last - 1);
    const std::size_t d = theta.size();
    for (std::size_t k = 0; k < d; ++k) eta += zeta(k) * theta[k];
    return clamp_probability(c + (1.0 - c) * logistic(eta));
}

// A boundary curve capped by the one before it: `previous` where `boundary`
// rises above it (intercepts out of order), else `boundary`; NaN passes.
inline double capped_boundary(double previous, double boundary) {
    return boundary > previous ? previous : boundary;
}

// Graded boundary k: logistic(zeta[dims + k] + zeta[0] theta_0 + ...).
inline double graded_boundary(const std::vector<double>& theta, const column_vector& zeta, int dims,
                              int k) {
    double x = zeta(dims + k);
    const std::size_t n = theta.size();
    for (std::size_t j = 0; j < n; ++j) x += zeta(static_cast<long>(j)) * theta[j];
    return logistic(x);
}

// The K category probabilities of a graded item from its boundary curves
// boundary(0) ... boundary(K - 2), to out[c * stride]. Intercepts out of
// order would make a boundary curve rise above the one before it, a
// negative category probability and a total above 1 that the M-step could
// exploit. Each boundary is therefore capped by the previous one; with
// ordered intercepts nothing changes, and the probabilities of an item
// always sum to 1 before the clamp.
template <typename Boundary>
void capped_category_probabilities(int categories, const Boundary& boundary, double* out,
                                   std::ptrdiff_t stride) {
    double upper = 1.0;
    for (int c = 0; c < categories; ++c) {
        const double lower = c == categories - 1 ? 0.0 : capped_boundary(upper, boundary(c));
        out[c * stride] = clamp_probability(upper - lower);
        upper = lower;
    }
}

// Category `category` alone, as capped_category_probabilities gives it:
// boundary(-1) = 1 and boundary(K - 1) = 0 are the boundary callback's.
template <typename Boundary>
double capped_category_probability(int category, const Boundary& boundary) {
    double upper = 1.0;
    for (int k = 0; k < category; ++k) upper = capped_boundary(upper, boundary(k));
    const double lower = capped_boundary(upper, boundary(category));
    return clamp_probability(upper - lower);
}

// The graded item with slopes: zeta = (a_1 ... a_d, d_1 ... d_{K-1}).
inline void graded_probabilities(const std::vector<double>& theta, const column_vector& zeta, int dims,
                                 int categories, double* out, std::ptrdiff_t stride) {
    capped_category_probabilities(
        categories, [&](int k) { return graded_boundary(theta, zeta, dims, k); }, out, stride);
}

// The smallest gap between consecutive intercepts that a search starts from:
// intercepts that arrive equal or out of order (given as starting values)
// are first spread this far apart.
constexpr double minimum_start_gap = 1e-3;

// Intercepts d_0 > d_1 > ... from entry `first` on as (d_0, log(d_0 - d_1),
// log(d_1 - d_2), ...); entries before `first` (the slopes) are copied.
inline void to_ordered_scale(const column_vector& x, long first, column_vector& u) {
    for (long k = 0; k <= first && k < x.size(); ++k) u(k) = x(k);
    double previous = x(first);
    for (long k = first + 1; k < x.size(); ++k) {
        const double gap = previous - x(k);
        const double kept = gap > minimum_start_gap ? gap : minimum_start_gap;
        u(k) = std::log(kept);
        previous -= kept;
    }
}

// The inverse of to_ordered_scale.
inline void from_ordered_scale(const column_vector& u, long first, column_vector& x) {
    for (long k = 0; k <= first && k < u.size(); ++k) x(k) = u(k);
    for (long k = first + 1; k < u.size(); ++k) x(k) = x(k - 1) - std::exp(u(k));
}

}  // namespace quenmire

#endif
