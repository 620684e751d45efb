// The information of a model under the bifactor reduction
// (engine/bifactor.h): the Hessian by differences of the reduced
// log-likelihood's Fisher gradient, and the cross products of the
// per-pattern scores, each pattern's score by central differences of its
// reduced log-likelihood.
#ifndef QUENMIRE_STANDARD_BIFACTOR_INFORMATION_H
#define QUENMIRE_STANDARD_BIFACTOR_INFORMATION_H

#include <functional>
#include <vector>

#include "engine/state.h"
#include "inference/information.h"
#include "standard/family.h"

namespace quenmire {
namespace standard {

// As inference::observed_information on a state with s.reduced, for the
// routes none and gradient_differences, with the free entries of `latent`
// (null: none) after the items'.
// Throws: std::invalid_argument for the route louis, whose pattern terms
// need the posteriors on a product grid; interrupted_error when
// `interrupted` returns true.
inference::information reduced_information(engine::state& s, const family& f,
                                            const std::vector<column_vector>& zeta,
                                            inference::hessian_route route, bool cross_products,
                                            const std::function<bool()>& interrupted,
                                            const engine::latent_distribution* latent = nullptr);

}  // namespace standard
}  // namespace quenmire

#endif
