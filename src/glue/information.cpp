// The information matrix of a standard model at its estimates, by the
// route the front end names.
#include <Rcpp.h>

#include <functional>
#include <memory>
#include <vector>

#include "information_host.h"

#include "glue/arguments.h"
#include "routines.h"

namespace quenmire {
namespace glue {

namespace inference = quenmire::inference;

// responses: the response matrix, or NULL for long-format responses
// (`long_format`: start_offsets, items, codes as Quenmire_fit_long takes
// them).
SEXP model_information(SEXP responses, const std::vector<SEXP>& long_format, SEXP kinds, SEXP categories, SEXP free, SEXP parameters,
                       SEXP dims, SEXP nodes, SEXP weights, SEXP case_weights, SEXP prior_mean,
                       SEXP prior_sd, SEXP route, SEXP cross_products, SEXP groups, SEXP latent,
                       SEXP latent_free, memory_report& report) {
    const int d = whole_number(dims, "dims", 1, 1000);
    described_model m = describe(Rcpp::CharacterVector(kinds),
                                 Rcpp::IntegerVector(categories), Rcpp::LogicalMatrix(free), d);
    add_priors(m, Rcpp::NumericMatrix(prior_mean), Rcpp::NumericMatrix(prior_sd));
    const std::vector<column_vector> zeta =
        parameter_vectors(m, Rcpp::NumericMatrix(parameters), "parameters");
    matrix<double> node_rows;
    std::vector<double> node_weights;
    grid(Rcpp::NumericMatrix(nodes), Rcpp::NumericVector(weights), d, node_rows, node_weights);
    const inference::hessian_route how = quenmire::hessian_route_named(route);
    const bool products = Rcpp::as<bool>(cross_products);
    std::unique_ptr<standard::estimation> estimated;
    if (Rf_isNull(responses)) {
        engine::sparse_responses x = long_responses(m, long_format[0], long_format[1], long_format[2], case_weights);
        const std::size_t rows = x.start.size() - 1;
        report.sizes(m, rows, node_rows.rows.size());
        standard::latent_setup setup = latent_model(node_rows, Rcpp::IntegerVector(groups), Rcpp::NumericMatrix(latent),
                                                    Rcpp::LogicalMatrix(latent_free), d, rows);
        report.step = "setting up the estimation";
        estimated.reset(new standard::estimation(std::move(x), m.description, zeta, node_rows, node_weights,
                                                 std::move(setup)));
    } else {
        const matrix<signed char> x = response_categories(m, Rcpp::IntegerMatrix(responses));
        report.sizes(m, x.rows.size(), node_rows.rows.size());
        const std::vector<double> w = weight_vector(case_weights, x.rows.size());
        standard::latent_setup setup = latent_model(node_rows, Rcpp::IntegerVector(groups), Rcpp::NumericMatrix(latent),
                                                    Rcpp::LogicalMatrix(latent_free), d, x.rows.size());
        report.step = "setting up the estimation";
        estimated.reset(new standard::estimation(x, w, m.description, zeta, node_rows, node_weights, std::move(setup)));
        quenmire::attach_reduction(*estimated, nodes);
    }
    standard::estimation& fit = *estimated;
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

// The model as for the fit, the estimates as its parameters; the
// controls say the route of the Hessian and whether the cross products
// of the scores are wanted.
RcppExport SEXP Quenmire_model_information(SEXP model, SEXP controls) {
    BEGIN_RCPP
    const quenmire::named_list m(model, "the information routine", "model");
    const quenmire::named_list c(controls, "the information routine", "controls");
    SEXP responses = m["responses"], kinds = m["kinds"], categories = m["categories"],
         free = m["free"], parameters = m["parameters"], dims = m["dims"], nodes = m["nodes"],
         weights = m["weights"], case_weights = m["case_weights"], prior_mean = m["prior_mean"],
         prior_sd = m["prior_sd"], groups = m["groups"], latent = m["latent"],
         latent_free = m["latent_free"];
    SEXP route = c["route"], cross_products = c["cross_products"];
    std::vector<SEXP> long_format;
    if (Rf_isNull(responses)) long_format = {m["start_offsets"], m["items"], m["codes"]};
    if ((!Rf_isNull(responses) && (TYPEOF(responses) != INTSXP || !Rf_isMatrix(responses))) || TYPEOF(kinds) != STRSXP ||
        TYPEOF(categories) != INTSXP || TYPEOF(free) != LGLSXP || !Rf_isMatrix(free) ||
        TYPEOF(parameters) != REALSXP || !Rf_isMatrix(parameters) || TYPEOF(nodes) != REALSXP ||
        !Rf_isMatrix(nodes) || TYPEOF(weights) != REALSXP || TYPEOF(case_weights) != REALSXP ||
        Rf_length(dims) != 1 || TYPEOF(prior_mean) != REALSXP || !Rf_isMatrix(prior_mean) ||
        TYPEOF(prior_sd) != REALSXP || !Rf_isMatrix(prior_sd) || TYPEOF(route) != STRSXP ||
        Rf_length(route) != 1 || TYPEOF(cross_products) != LGLSXP || Rf_length(cross_products) != 1 ||
        TYPEOF(groups) != INTSXP || TYPEOF(latent) != REALSXP || !Rf_isMatrix(latent) ||
        TYPEOF(latent_free) != LGLSXP || !Rf_isMatrix(latent_free))
        refuse("the information routine was called with arguments of the wrong type");
    return reporting_memory([&](memory_report& report) {
        return model_information(responses, long_format, kinds, categories, free, parameters, dims, nodes, weights,
                                 case_weights, prior_mean, prior_sd, route, cross_products, groups,
                                 latent, latent_free, report);
    });
    END_RCPP
}

