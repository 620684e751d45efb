// The information routine of the classic routines' fits (anchors, and the
// Bayesian mode): their estimation is set up again at the fitted
// parameters, and the information computed on its own item family.
#include <Rcpp.h>

#include <functional>
#include <set>
#include <stdexcept>
#include <vector>

#include "convert.h"
#include "dichotomous/estimation.h"
#include "dichotomous/family.h"
#include "information_host.h"
#include "polytomous/estimation.h"
#include "polytomous/family.h"
#include "routines.h"
#include "validation.h"

using namespace quenmire;

namespace {

// Holds the items the fit held fixed (0-based), whatever default the
// set-up chose.
template <typename State>
void hold_items(State& data, const std::vector<int>& held) {
    // Cleared first, so that the items held are exactly those listed and none remain from the
    // set-up.
    data.fixed_items.clear();
    for (int i : held) {
        if (i < 0 || i >= data.item_count) throw std::invalid_argument("held items must be item numbers");
        data.fixed_items.insert(i);
    }
}

// The columns before entry 0 of every parameter vector: the slopes of the
// one-parameter models, whose vectors hold intercepts only.
std::function<int(int)> column_offset(int parameters, int dims) {
    // With two dimensions, entry 0 of a one-parameter vector is the intercept and belongs in
    // column 2; for the other models entry 0 is already column 0. The item number is ignored, as
    // the offset is the same for all items.
    const int offset = parameters == 1 ? dims : 0;
    return [offset](int) { return offset; };
}

// Copies the R values into library containers, checks them, builds the dichotomous or polytomous
// estimation with `parameters` as its start, and evaluates the information at the zeta[0] this
// gives. No estimation steps are run here.
SEXP classic_information(SEXP responses, SEXP dims, SEXP model_code, SEXP nodes, SEXP weights,
                         SEXP row_weights, SEXP dichotomous_items, SEXP bayesian_mode,
                         SEXP fixed_guessing, SEXP anchors, SEXP held, SEXP parameters,
                         SEXP route, SEXP cross_products) {
    // Named objects rather than temporaries, because the conversion functions take their source by
    // non-const reference.
    Rcpp::IntegerMatrix host_responses(responses);
    Rcpp::NumericMatrix host_nodes(nodes), host_parameters(parameters);
    Rcpp::NumericVector host_weights(weights), host_row_weights(row_weights);
    Rcpp::IntegerVector host_anchors(anchors), host_held(held);
    matrix<signed char> x;
    matrix<double> node_rows, start;
    std::vector<double> node_weights, divisors;
    std::vector<int> anchor_numbers, held_items;
    convert_matrix(host_responses, x);
    convert_matrix(host_nodes, node_rows);
    convert_matrix(host_parameters, start);
    convert_vector(host_weights, node_weights);
    convert_vector(host_row_weights, divisors);
    convert_vector(host_anchors, anchor_numbers);
    convert_vector(host_held, held_items);
    const int d = Rcpp::as<int>(dims);
    const int code = Rcpp::as<int>(model_code);
    // Tested before the cast to unsigned below, where a negative number would become a huge
    // dimension count.
    if (d < 1) throw std::invalid_argument("dims must be at least 1");
    validation::check_calibration(x, d, node_rows, node_weights, divisors, anchor_numbers);
    // The matrix must have a row for every response column, and at least two rows.
    if (start.rows.size() != x.column_count() || start.rows.size() < 2)
        throw std::invalid_argument("parameters must have one row per item");
    // The route is read from its name before any estimation is built, so both branches share the
    // same choice.
    const inference::hessian_route how = hessian_route_named(route);
    const bool products = Rcpp::as<bool>(cross_products);
    const unsigned dimensions = static_cast<unsigned>(d);

    if (Rcpp::as<bool>(dichotomous_items)) {
        const bool bayesian = Rcpp::as<bool>(bayesian_mode);
        // Asked in Bayesian mode only; otherwise the model code goes to the constructor without
        // this check.
        if (bayesian) validation::check_bayesian_model_code(code);
        // The prior means are the loaded parameters, not the fit's starting
        // values: the curvature of the normal priors does not depend on them.
        dichotomous::estimation fit(x, dimensions, code, 1e-4, node_rows, node_weights, divisors,
                                    anchor_numbers, start, bayesian, Rcpp::as<bool>(fixed_guessing));
        // Has to come after the constructor, which chooses its own fixed items, and before the
        // information is computed from fit.data.
        hold_items(fit.data, held_items);
        // The wrapper supplies the `interrupted` callback, which is passed down to the computation
        // so that a long run can be stopped from R.
        const inference::information info = information_or_interrupt(
            [&](const std::function<bool()>& interrupted) {
                // visit_family calls the generic lambda with the concrete item family and hands
                // its result back, so the same call serves every family.
                return dichotomous::visit_family(fit.data, [&](const auto& family) {
                    return inference::observed_information(fit.data, family, fit.data.zeta[0], how,
                                                           products, interrupted);
                });
            });
        // The parameter count comes from the model the estimation built, not from the model code.
        return information_list(info, column_offset(fit.data.model->parameters, d));
    }
    // The polytomous constructor takes no prior or guessing settings, so `bayesian_mode` and
    // `fixed_guessing` are not read on this path.
    polytomous::estimation fit(x, dimensions, code, 1e-4, node_rows, node_weights, divisors,
                               anchor_numbers, start);
    // As in the dichotomous branch, this replaces the constructor's choice of fixed items and must
    // come before the information.
    hold_items(fit.data, held_items);
    const inference::information info = information_or_interrupt(
        [&](const std::function<bool()>& interrupted) {
            return polytomous::visit_family(fit.data, [&](const auto& family) {
                return inference::observed_information(fit.data, family, fit.data.zeta[0], how,
                                                       products, interrupted);
            });
        });
    return information_list(info, column_offset(fit.data.model->parameters, d));
}

}  // namespace

// Entry point called from R. It checks types, shapes and lengths before any conversion, because
// Rcpp's wrappers would otherwise coerce a wrong type, such as responses stored as doubles,
// without an error. `dims` and `model_code` are checked for length only, so both 2 and 2L are
// accepted.
RcppExport SEXP Quenmire_classic_information(SEXP responses, SEXP dims, SEXP model_code,
                                             SEXP nodes, SEXP weights, SEXP row_weights,
                                             SEXP dichotomous_items, SEXP bayesian_mode,
                                             SEXP fixed_guessing, SEXP anchors, SEXP held,
                                             SEXP parameters, SEXP route, SEXP cross_products) {
    // The check below throws inside this block, so a wrong argument reaches the caller as an R
    // error rather than as an exception crossing R's C code.
    BEGIN_RCPP
    if (TYPEOF(responses) != INTSXP || !Rf_isMatrix(responses) || Rf_length(dims) != 1 ||
        Rf_length(model_code) != 1 || TYPEOF(nodes) != REALSXP || !Rf_isMatrix(nodes) ||
        TYPEOF(weights) != REALSXP || TYPEOF(row_weights) != REALSXP ||
        TYPEOF(dichotomous_items) != LGLSXP || Rf_length(dichotomous_items) != 1 ||
        TYPEOF(bayesian_mode) != LGLSXP || Rf_length(bayesian_mode) != 1 ||
        TYPEOF(fixed_guessing) != LGLSXP || Rf_length(fixed_guessing) != 1 ||
        TYPEOF(anchors) != INTSXP || TYPEOF(held) != INTSXP || TYPEOF(parameters) != REALSXP ||
        !Rf_isMatrix(parameters) || TYPEOF(route) != STRSXP || Rf_length(route) != 1 ||
        TYPEOF(cross_products) != LGLSXP || Rf_length(cross_products) != 1)
        throw std::invalid_argument("the classic information routine was called with arguments of the wrong type");
    return classic_information(responses, dims, model_code, nodes, weights, row_weights,
                               dichotomous_items, bayesian_mode, fixed_guessing, anchors, held,
                               parameters, route, cross_products);
    END_RCPP
}
