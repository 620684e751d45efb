// What the host routines of the standard errors share: Ctrl-C, the route
// of the Hessian by name, and the result list of an information routine.
#ifndef QUENMIRE_INFORMATION_HOST_H
#define QUENMIRE_INFORMATION_HOST_H

#include <Rcpp.h>

#include <functional>

#include "inference/information.h"

namespace quenmire {

// True when the user has pressed Ctrl-C; the interrupt is then consumed
// here rather than unwinding through C++ frames.
bool interrupt_pending();

// Ends the routine as Ctrl-C ends R code: with R's interrupt condition,
// which tryCatch(interrupt = ) and withCallingHandlers() see. It throws
// what the routine's END_RCPP turns into R's interrupt once the routine's
// C++ objects are destroyed.
[[noreturn]] void stop_interrupted();

// "louis", "gradient_differences" or "none".
// Throws: std::invalid_argument for any other name.
inference::hessian_route hessian_route_named(SEXP route);

// The information computed by `compute`, which is handed the Ctrl-C hook;
// an interrupt ends the routine (stop_interrupted).
inference::information information_or_interrupt(
    const std::function<inference::information(const std::function<bool()>&)>& compute);

// list(item, column, group, entry, covariate, trait, gradient, hessian,
// cross_products, prior_hessian): the 1-based item and column in the front
// end's parameter layout of every item parameter (column_offset(i): the
// columns before entry 0 of item i's vector; NA otherwise), the 1-based
// group and entry of every latent entry, the 1-based covariate and trait of
// every coefficient of a latent regression (NA otherwise), and the matrices
// (NULL where not computed).
Rcpp::List information_list(const inference::information& info,
                            const std::function<int(int)>& column_offset);

}  // namespace quenmire

#endif
