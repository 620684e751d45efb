// The host side of MH-RM fits (standard/mhrm.h): the control list from the
// front end, the progress lines and the report of the run.
#ifndef QUENMIRE_MHRM_ROUTINES_H
#define QUENMIRE_MHRM_ROUTINES_H

#include <Rcpp.h>

#include "standard/estimation.h"

namespace quenmire {

// Runs MH-RM on `fit` from its starting values. control: list(burn_in,
// averaged, max_cycles, tol, window, seed, information_cycles) as the front end checked them.
// Returns list(cycles, final_cycles, acceptance, proposal_scale,
// information), the information in the form of information_list();
// ends the routine with R's interrupt on Ctrl-C.
// Throws: refusals of a control list of the wrong form, and what the run
// throws.
Rcpp::List run_mhrm(standard::estimation& fit, SEXP control, bool verbose, bool progress);

}  // namespace quenmire

#endif
