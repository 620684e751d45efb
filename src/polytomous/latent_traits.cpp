/*
 * Estimates latent traits from the parameter slot iterations % 3. The EAP pass refills the
 * probability table for that slot and works from it, while the MAP pass runs EAP first and then
 * its own search. Expansion to individuals comes last in both, when asked for.
 */
#include "polytomous/latent_traits.h"

#include <stdexcept>
#include <type_traits>

#include "engine/e_step.h"
#include "engine/latent_traits.h"
#include "polytomous/e_step.h"
#include "polytomous/family.h"

namespace quenmire {
namespace polytomous {

estimation::posterior::posterior(int pattern_, int zeta_slot_, const estimation_data* data_)
    : pattern(pattern_), zeta_slot(zeta_slot_), data(data_) {}

double estimation::posterior::operator()(const column_vector& theta) const {
    if (pattern < 0 || pattern >= data->pattern_count || zeta_slot < 0 || zeta_slot > 2)
        throw std::out_of_range("posterior: pattern or slot outside the tables");
    // The engine's objective is built and called inside the visitor because the family is a
    // temporary that is gone once visit_family returns.
    return visit_family(*data, [&](const auto& f) {
        return engine::log_posterior<std::decay_t<decltype(f)>>(*data, f, pattern, zeta_slot)(theta);
    });
}

void estimation::eap_latent_traits(bool by_individuals) {
    compute_probabilities(data, static_cast<int>(iterations % 3));
    engine::eap_from_table(data);
    if (by_individuals) expand_to_individuals();
}

void estimation::map_latent_traits(bool by_individuals) {
    // Passing false defers the expansion until after the search, so it runs at most once.
    eap_latent_traits(false);
    const int slot = static_cast<int>(iterations % 3);
    visit_family(data, [&](const auto& f) { engine::map_search(data, f, slot); });
    if (by_individuals) expand_to_individuals();
}

void estimation::expand_to_individuals() { engine::expand_to_individuals(data); }

}  // namespace polytomous
}  // namespace quenmire
