/*
 * Turns response patterns into latent trait estimates in two ways: as the posterior-weighted mean
 * of the nodes, or by searching for the maximum of the log posterior. Both take the item
 * parameters from slot iterations % 3 and leave one vector per pattern in data.latent_traits,
 * where the search also finds its starting points. On request a last step spreads these results
 * over the examinees' rows.
 */
#include "dichotomous/latent_traits.h"

#include <cmath>
#include <stdexcept>
#include <string>

#include "dichotomous/e_step.h"
#include "numeric/optimizer.h"
#include "numeric/parallel.h"

namespace quenmire {

// 2 pi, as the constant of the normal density.
constexpr double two_pi = 6.283185307179586;

double log_standard_normal_density(double squares, int dims) {
    return -0.5 * squares - 0.5 * static_cast<double>(dims) * std::log(two_pi);
}

namespace dichotomous {

void estimation::eap_latent_traits(bool by_individuals) {
    e_step(data, static_cast<int>(iterations % 3));
    const int s = data.pattern_count;
    const int g_count = data.node_count;
    const int d = data.dims;
    // Sized before the loop, so each iteration writes its own element and nothing reallocates
    // under the threads.
    data.latent_traits.assign(static_cast<std::size_t>(s), column_vector());
    exception_trap trap;
    QUENMIRE_OMP(omp parallel for schedule(dynamic, 64))
    for (int n = 0; n < s; ++n) {
        trap.run([&] {
            column_vector theta(d);
            theta = 0.0;
            const double* post = data.node_posterior.data() + static_cast<std::size_t>(n) * g_count;
            // No division follows, so post must sum to 1: nodes -1, 0, 1 with weights 0.2, 0.5,
            // 0.3 give 0.1.
            for (int g = 0; g < g_count; ++g)
                for (int k = 0; k < d; ++k) theta(k) += data.nodes.rows[g][k] * post[g];
            data.latent_traits[n] = theta;
        });
    }
    trap.rethrow();
    if (by_individuals) expand_to_individuals();
}

void estimation::map_latent_traits(bool by_individuals) {
    const int s = data.pattern_count;
    const int d = data.dims;
    if (data.latent_traits.size() < static_cast<std::size_t>(s))
        throw std::invalid_argument("initial_traits has " +
                                    std::to_string(data.latent_traits.size()) +
                                    " rows, but must have one per response pattern (" +
                                    std::to_string(s) + ")");
    // All patterns are checked before the first search, so a bad shape throws with no starting
    // point changed.
    for (int n = 0; n < s; ++n)
        if (data.latent_traits[n].size() != d)
            throw std::invalid_argument("initial_traits has " +
                                        std::to_string(data.latent_traits[n].size()) +
                                        " columns, but must have dims = " + std::to_string(d));
    // The searches run one pattern after the other on the calling thread.
    const int slot = static_cast<int>(iterations % 3);
    for (int n = 0; n < s; ++n) maximise(posterior(n, slot, &data), data.latent_traits[n]);
    if (by_individuals) expand_to_individuals();
}

void estimation::expand_to_individuals() {
    // The copy is needed because assign clears the source. A second call would take examinee rows
    // for patterns.
    const std::vector<column_vector> per_pattern = data.latent_traits;
    data.latent_traits.assign(static_cast<std::size_t>(data.examinees), column_vector());
    std::size_t n = 0;
    // n counts the entries, so pattern numbers must follow this iteration order: rows {0, 2} and
    // {1} with results A, B give A, B, A.
    for (const auto& entry : data.pattern_rows) {
        for (int row : entry.second) data.latent_traits.at(row) = per_pattern.at(n);
        ++n;
    }
}

double estimation::posterior::operator()(const column_vector& theta) const {
    // A std::vector reaches the virtual overload directly; passing theta itself would copy it
    // again for every item.
    const std::vector<double> coordinates(theta.begin(), theta.end());
    double squares = 0.0;
    for (double t : coordinates) squares += t * t;
    const double prior = log_standard_normal_density(squares, data->dims);

    const std::vector<signed char>& x = data->patterns.rows.at(static_cast<std::size_t>(pattern));
    const std::vector<column_vector>& zeta = data->zeta[zeta_slot];
    const model& m = *data->model;
    const int items = data->item_count;
    double sum = 0.0;
    for (int j = 0; j < items; ++j) {
        const double p = m.probability(coordinates, zeta[j], j);
        // With p = 0.8 a response of 1 adds -0.223 and a 0 adds -1.609.
        sum += x[j] != 0 ? std::log(p) : std::log(1.0 - p);
    }
    return prior + sum;
}

}  // namespace dichotomous
}  // namespace quenmire
