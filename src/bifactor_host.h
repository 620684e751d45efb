// The bifactor reduction as the front end sends it: an attribute
// "bifactor" of the grid's node matrix (R/bifactor.R writes it).
#ifndef QUENMIRE_BIFACTOR_HOST_H
#define QUENMIRE_BIFACTOR_HOST_H

#include <Rcpp.h>

#include "standard/estimation.h"

namespace quenmire {

// Gives `fit` the reduction carried by `nodes`, checked against its nodes
// and items; nothing when `nodes` carries none.
// Throws: std::invalid_argument for a reduction that does not fit, and for
// one with groups or an estimated latent distribution, which it does not
// cover.
void attach_reduction(standard::estimation& fit, SEXP nodes);

}  // namespace quenmire

#endif
