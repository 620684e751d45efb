// The information matrix of a standard model at its estimates, by the
// route the front end names.
#include <Rcpp.h>

#include <functional>
#include <memory>

#include "information_host.h"

#include "glue/arguments.h"
#include "glue/core_model.h"
#include "routines.h"

namespace quenmire {
namespace glue {

namespace inference = quenmire::inference;

// controls: route, cross_products. The responses are a matrix, or
// long-format ones (responses NULL). A response matrix with the core's
// model of a fit kept (list.kept) is computed on it (fitted_estimation()).
SEXP model_information(const named_list& model, const named_list& controls, memory_report& report) {
    model_list list = read_model_list(model, model_use::information, report);
    SEXP route = controls["route"], cross_products = controls["cross_products"];
    if (TYPEOF(route) != STRSXP || Rf_length(route) != 1 || TYPEOF(cross_products) != LGLSXP ||
        Rf_length(cross_products) != 1)
        refuse("the information routine was called with controls of the wrong type");
    const inference::hessian_route how = quenmire::hessian_route_named(route);
    const bool products = Rcpp::as<bool>(cross_products);
    std::unique_ptr<standard::estimation> owned;
    if (list.long_format) {
        report.step = "setting up the estimation";
        owned.reset(new standard::estimation(std::move(list.long_data), list.m.description, list.parameters,
                                             list.node_rows, list.node_weights, std::move(list.latent)));
    }
    standard::estimation& fit = list.long_format ? *owned : fitted_estimation(list, owned, report);
    report.step = "computing the information matrix";
    const inference::information info = quenmire::information_or_interrupt(
        [&](const std::function<bool()>& interrupted) {
            return fit.information(how, products, interrupted);
        });
    // The parameter vectors are in the front end's layout.
    return quenmire::information_list(info, [](int) { return 0; });
}

}  // namespace glue
}  // namespace quenmire

using namespace quenmire::glue;

// The model as for the fit (a response matrix, or responses NULL and the
// long-format responses as Quenmire_fit_long takes them; "kept" the core's
// model of the fit whose own response matrix this is, or NULL), the
// estimates as its parameters; the controls say the route of the Hessian
// and whether the cross products of the scores are wanted.
RcppExport SEXP Quenmire_model_information(SEXP model, SEXP controls) {
    BEGIN_RCPP
    const quenmire::named_list m(model, "the information routine", "model");
    const quenmire::named_list c(controls, "the information routine", "controls");
    return reporting_memory([&](memory_report& report) { return model_information(m, c, report); });
    END_RCPP
}
