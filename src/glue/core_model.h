// The core's model of a fit: its estimation on the fit's responses
// (pattern table and tables), kept on the fit as an external pointer so
// that its standard errors, scores and information do not build them
// again.
#ifndef QUENMIRE_GLUE_CORE_MODEL_H
#define QUENMIRE_GLUE_CORE_MODEL_H

#include <Rcpp.h>

#include <memory>
#include <vector>

#include "glue/model_list.h"

namespace quenmire {
namespace glue {

// Whether `x` is an external pointer to the core's model of a fit (empty
// or not).
bool is_core_model(SEXP x);

// The estimation a routine of a fitted model computes on. When list.kept
// holds the core's model of the same items, rows, grid and groups, that
// model, taking the list's description, parameters, latent setup and case
// weights (estimation::redescribe): its results are those of a new one.
// Otherwise a new estimation from the list, owned by `owned`; when
// list.kept is an empty pointer (a fit read back in a new session), it
// keeps that estimation for the routines that follow.
// Throws: std::invalid_argument for a kept element that is not the core's
// model.
standard::estimation& fitted_estimation(model_list& list, std::unique_ptr<standard::estimation>& owned,
                                        memory_report& report);

// The core's model of a fit, kept: an external pointer that owns `fit`
// (its work tables released) and frees it when R collects it.
// row_groups: the groups of the rows the pattern table was built with.
SEXP keep_model(std::unique_ptr<standard::estimation> fit, std::vector<int> row_groups);

}  // namespace glue
}  // namespace quenmire

#endif
