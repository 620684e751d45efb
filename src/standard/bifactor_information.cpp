/*
 * Leaves the gradient and Hessian to inference::observed_information, with its cross products
 * switched off, and builds those here on request from per-pattern scores. For every parameter of
 * the returned layout it moves a copy of the parameters to both sides, refills the part of the
 * state's table that depends on it and keeps the patterns' log-likelihoods. The table is shared by
 * all these passes, so each move is undone before the next parameter starts.
 */
#include "standard/bifactor_information.h"

#include <cstddef>
#include <stdexcept>

#include "engine/bifactor.h"
#include "engine/e_step.h"

namespace quenmire {
namespace standard {

inference::information reduced_information(engine::state& s, const family& f,
                                            const std::vector<column_vector>& zeta,
                                            inference::hessian_route route, bool cross_products,
                                            const std::function<bool()>& interrupted,
                                            const engine::latent_distribution* latent) {
    if (route == inference::hessian_route::louis)
        throw std::invalid_argument(
            "under the bifactor reduction the information comes from differences of the gradient only");
    inference::information out = inference::observed_information(s, f, zeta, route, false, interrupted, latent);
    if (!cross_products) return out;
    // The table is at zeta again: each parameter is moved in turn, its
    // item's rows refilled (a latent entry: the node weights), and every
    // pattern's log-likelihood taken on both sides.
    const std::size_t p = out.layout.size();
    const std::size_t patterns = static_cast<std::size_t>(s.pattern_count);
    std::vector<double> scores(patterns * p);
    std::vector<column_vector> moved = zeta;
    engine::latent_distribution moved_latent;
    if (latent) moved_latent = *latent;
    // Gives a reference into the moved copies, so the caller's zeta and latent distribution stay
    // as they were while the loop writes through it.
    const auto value_of = [&](const inference::parameter& q) -> double& {
        if (q.block == inference::block_kind::latent_distribution)
            return moved_latent.parameters[static_cast<std::size_t>(q.item)](q.entry);
        return moved[static_cast<std::size_t>(q.item)](q.entry);
    };
    const auto refill = [&](const inference::parameter& q) {
        if (q.block == inference::block_kind::latent_distribution) {
            moved_latent.reweight(s);
            return;
        }
        f.item_probabilities(q.item, moved[static_cast<std::size_t>(q.item)], s.probabilities.data() + s.row_offset(q.item, 0));
        // The rows were written straight into the probabilities, so a table of logs made earlier
        // no longer matches them.
        s.logs_current = false;
    };
    std::vector<double> up(patterns);
    for (std::size_t a = 0; a < p; ++a) {
        if (interrupted()) throw inference::interrupted_error();
        const inference::parameter& q = out.layout.entries[a];
        double& value = value_of(q);
        const double x = value;
        const double h = inference::step_at(inference::log_probability_step, x);
        value = x + h;
        refill(q);
        engine::reduced_log_likelihood_from_table(s);
        // Copied out because the second evaluation below overwrites s.pattern_loglik.
        up = s.pattern_loglik;
        value = x - h;
        refill(q);
        engine::reduced_log_likelihood_from_table(s);
        // Central difference per pattern: log-likelihoods of -3.98 above and -4.02 below with h =
        // 0.01 give 0.04 / 0.02 = 2.
        for (std::size_t l = 0; l < patterns; ++l)
            scores[l * p + a] = (up[l] - s.pattern_loglik[l]) / (2.0 * h);
        // Puts the saved x back instead of adding h again, which could leave a rounding error in
        // the value for all later parameters.
        value = x;
        refill(q);
    }
    out.cross_products.assign(p * p, 0.0);
    for (std::size_t l = 0; l < patterns; ++l) {
        const double w = s.frequencies[l];
        const double* sl = scores.data() + l * p;
        // Sums only the lower triangle, mirrored afterwards. A pattern of frequency 3 with scores
        // 2 and -1 adds 3 * 2 * -1 = -6 to their joint entry.
        for (std::size_t a = 0; a < p; ++a)
            for (std::size_t b = 0; b <= a; ++b) out.cross_products[a * p + b] += w * sl[a] * sl[b];
    }
    for (std::size_t a = 0; a < p; ++a)
        for (std::size_t b = 0; b < a; ++b) out.cross_products[b * p + a] = out.cross_products[a * p + b];
    return out;
}

}  // namespace standard
}  // namespace quenmire
