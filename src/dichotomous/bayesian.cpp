/*
 * Evaluates the Bayesian mode's response probability and installs the guessing values behind it.
 * With 1 or 2 parameters probability() needs theta and zeta alone; otherwise it also reads
 * fixed_zetas, which a constructor or set_fixed_zetas() must have filled first.
 */
#include "dichotomous/bayesian.h"

namespace quenmire {
namespace dichotomous {

double bayesian::probability(const std::vector<double>& theta, const column_vector& zeta,
                             int item) const {
    const long last = zeta.size() - 1;
    double eta = zeta(last);
    const std::size_t d = theta.size();
    if (parameters == 1) {
        eta = zeta(0);
        for (double t : theta) eta += t;
        return clamp_probability(logistic(eta));
    }
    for (std::size_t k = 0; k < d; ++k) eta += zeta(k) * theta[k];
    if (parameters == 2) return clamp_probability(logistic(eta));

    const std::vector<double>& row = fixed_zetas.rows.at(static_cast<std::size_t>(item));
    // An empty row asks for index 0, so at() throws instead of size() - 1 wrapping round.
    double c = row.at(row.empty() ? 0 : row.size() - 1);
    // A stored -2.19 becomes c = 0.1006; at eta = 0 the result is 0.1006 + 0.8994 * 0.5 = 0.5503.
    if (c < 0.0 || c > 1.0) c = logistic(c);
    return clamp_probability(c + (1.0 - c) * logistic(eta));
}

void bayesian::set_fixed_zetas(std::vector<column_vector> list) {
    const std::size_t width = list.empty() ? 0 : static_cast<std::size_t>(list.front().size());
    fixed_zetas = matrix<double>(static_cast<int>(list.size()), static_cast<int>(width));
    for (std::size_t i = 0; i < list.size(); ++i)
        for (long k = 0; k < list[i].size(); ++k)
            fixed_zetas.rows[i].at(static_cast<std::size_t>(k)) = list[i](k);
}

}  // namespace dichotomous
}  // namespace quenmire
