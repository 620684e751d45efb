// The bifactor reduction as the front end sends it: an attribute
// "bifactor" of the grid's node matrix (R/bifactor.R writes it).
#ifndef QUENMIRE_BIFACTOR_HOST_H
#define QUENMIRE_BIFACTOR_HOST_H

#include <Rcpp.h>

#include "standard/estimation.h"

namespace quenmire {

// Gives `fit` the reduction carried by `nodes`, checked against its nodes
// and items; nothing when `nodes` carries none.
// With a latent distribution (groups, estimated variances) the groups'
// node weights are then the reduction's (engine/bifactor.h).
// Throws: std::invalid_argument for a reduction that does not fit, and for
// a latent distribution that it does not cover (engine::check_reduced_latent).
void attach_reduction(standard::estimation& fit, SEXP nodes);

}  // namespace quenmire

#endif
