// Log-space helpers for patterns whose likelihood underflows.
#ifndef QUENMIRE_NUMERIC_LOG_SPACE_H
#define QUENMIRE_NUMERIC_LOG_SPACE_H

#include <cfloat>
#include <cmath>

namespace quenmire {

// A pattern's sum over nodes of its direct products is trusted when it is a
// normal double. Zero or subnormal sums have lost their precision (or all of
// it), and that pattern is recomputed in log space.
inline bool underflows(double sum) { return !(sum >= DBL_MIN) && !std::isnan(sum); }

// log(sum_g exp(t[g])) for g < n, scaled by the largest term so that no
// exponential overflows or underflows needlessly. All terms -inf (or n = 0)
// give -inf; a NaN term gives NaN.
inline double log_sum_exp(const double* t, int n) {
    double top = -INFINITY;
    for (int g = 0; g < n; ++g) {
        if (std::isnan(t[g])) return t[g];
        if (t[g] > top) top = t[g];
    }
    if (top == -INFINITY) return -INFINITY;
    double sum = 0.0;
    for (int g = 0; g < n; ++g) sum += std::exp(t[g] - top);
    return top + std::log(sum);
}

// Turns log terms t[0..n-1] into normalised weights exp(t[g]) / sum_h exp(t[h])
// in place and returns log(sum_h exp(t[h])). The terms are shifted by the
// largest one before exponentiation, so terms that are equal give equal
// weights to the last bit. Needs n > 0; all terms -inf give NaN weights and
// -inf.
inline double normalise_log_terms(double* t, int n) {
    double top = -INFINITY;
    for (int g = 0; g < n; ++g)
        if (t[g] > top || std::isnan(t[g])) top = t[g];
    double sum = 0.0;
    for (int g = 0; g < n; ++g) {
        t[g] = std::exp(t[g] - top);
        sum += t[g];
    }
    for (int g = 0; g < n; ++g) t[g] = t[g] / sum;
    return top + std::log(sum);
}

}  // namespace quenmire

#endif
