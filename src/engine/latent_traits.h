// MAP latent trait estimates: the log posterior of one pattern under a
// standard normal prior, maximised pattern by pattern.
#ifndef QUENMIRE_ENGINE_LATENT_TRAITS_H
#define QUENMIRE_ENGINE_LATENT_TRAITS_H

#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/state.h"
#include "numeric/optimizer.h"

namespace quenmire {
namespace engine {

// log(2 pi), the constant of the normal density.
const double log_two_pi = std::log(6.283185307179586);

// log of the standard normal density in d dimensions at a point whose
// squared coordinates sum to `squares`; finite everywhere.
inline double log_standard_normal_density(double squares, int dims) {
    return -0.5 * squares - 0.5 * static_cast<double>(dims) * log_two_pi;
}

// Log posterior of pattern `pattern` at theta: the standard normal prior plus
// family.log_probability(i, theta, zeta_i, category) over its observed responses.
template <typename Family>
class log_posterior {
public:
    log_posterior(const state& s, const Family& family, int pattern, int slot)
        : s_(&s), family_(&family), pattern_(pattern), slot_(slot) {}

    // Throws: std::invalid_argument when theta does not have d entries.
    double operator()(const column_vector& theta) const {
        const int d = s_->dims;
        if (theta.size() != d)
            throw std::invalid_argument("latent trait vector has " +
                                        std::to_string(theta.size()) +
                                        " entries, but must have dims (" + std::to_string(d) + ")");
        const std::vector<double> point(theta.begin(), theta.end());
        double squares = 0.0;
        for (double t : point) squares += t * t;
        const double prior = log_standard_normal_density(squares, d);
        const std::vector<column_vector>& zeta = s_->zeta[static_cast<std::size_t>(slot_)];
        double sum = 0.0;
        s_->for_each_response(pattern_, [&](int i, int c) {
            sum += family_->log_probability(i, point, zeta[static_cast<std::size_t>(i)], c);
        });
        return prior + sum;
    }

private:
    const state* s_;
    const Family* family_;
    int pattern_;
    int slot_;
};

// MAP estimate of every pattern, each search starting from latent_traits[l],
// one pattern after the other on the calling thread.
// Requires: latent_traits holds s vectors of d entries.
// Throws: dlib::error when the posterior is not finite at a visited point.
template <typename Family>
void map_search(state& s, const Family& family, int slot) {
    for (int l = 0; l < s.pattern_count; ++l)
        maximise(log_posterior<Family>(s, family, l, slot),
                 s.latent_traits[static_cast<std::size_t>(l)]);
}

}  // namespace engine
}  // namespace quenmire

#endif
