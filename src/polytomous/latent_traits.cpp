#include "polytomous/latent_traits.h"

#include <stdexcept>
#include <string>
#include <vector>

#include "numeric/optimizer.h"
#include "polytomous/e_step.h"

namespace quenmire {
namespace polytomous {

estimation::posterior::posterior(int pattern_, int zeta_slot_, const estimation_data* data_)
    : pattern(pattern_), zeta_slot(zeta_slot_), data(data_) {}

double estimation::posterior::operator()(const column_vector& theta) const {
    const int d = data->dims;
    if (theta.size() != d)
        throw std::invalid_argument("latent trait vector has " + std::to_string(theta.size()) +
                                    " entries, but must have dims (" + std::to_string(d) + ")");
    double squares = 0.0;
    for (int k = 0; k < d; ++k) squares += theta(k) * theta(k);
    const double prior = -0.5 * squares - 0.5 * d * log_two_pi;

    const std::vector<signed char>& x = data->patterns.rows.at(static_cast<std::size_t>(pattern));
    const std::vector<column_vector>& zeta =
        data->zeta.at(static_cast<std::size_t>(zeta_slot));
    const std::vector<double> point(theta.begin(), theta.end());
    const model& item_model = *data->model;
    double sum = 0.0;
    for (int j = 0; j < data->item_count; ++j)
        sum += std::log(item_model.probability(point, zeta.at(static_cast<std::size_t>(j)), j,
                                                x.at(static_cast<std::size_t>(j)) - 1));
    return prior + sum;
}

void estimation::eap_latent_traits(bool by_individuals) {
    e_step(data, static_cast<int>(iterations % 3));
    const int d = data.dims;
    const int nodes = data.node_count;
    data.latent_traits.assign(static_cast<std::size_t>(data.pattern_count), column_vector());
    for (int n = 0; n < data.pattern_count; ++n) {
        column_vector estimate(d);
        estimate = 0.0;
        const double* weights = data.node_posterior.data() + static_cast<std::size_t>(n) * nodes;
        for (int g = 0; g < nodes; ++g) {
            const std::vector<double>& node = data.nodes.rows[g];
            for (int k = 0; k < d; ++k) estimate(k) += node[k] * weights[g];
        }
        data.latent_traits[n] = estimate;
    }
    if (by_individuals) expand_to_individuals();
}

void estimation::map_latent_traits(bool by_individuals) {
    eap_latent_traits(false);
    const int slot = static_cast<int>(iterations % 3);
    for (int n = 0; n < data.pattern_count; ++n)
        maximise(posterior(n, slot, &data), data.latent_traits[n]);
    if (by_individuals) expand_to_individuals();
}

void estimation::expand_to_individuals() {
    const std::vector<column_vector> per_pattern = data.latent_traits;
    data.latent_traits.assign(static_cast<std::size_t>(data.examinees), column_vector());
    std::size_t n = 0;
    for (const auto& entry : data.pattern_rows) {
        for (int row : entry.second)
            data.latent_traits.at(static_cast<std::size_t>(row)) = per_pattern.at(n);
        ++n;
    }
}

}  // namespace polytomous
}  // namespace quenmire
