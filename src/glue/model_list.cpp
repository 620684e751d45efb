// The model list of the standard routines, read once for all of them.
#include <Rcpp.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "glue/core_model.h"
#include "glue/model_list.h"

namespace quenmire {
namespace glue {

namespace {

// Element `name` of the model list, refused naming it unless its type is
// `type` (and a matrix where `matrix_needed`).
SEXP element(const named_list& model, const char* name, int type, bool matrix_needed, const char* what) {
    SEXP x = model[name];
    // The type must match exactly, with no conversion: a double matrix of whole numbers is refused
    // where an integer one is asked for.
    if (TYPEOF(x) != type || (matrix_needed && !Rf_isMatrix(x)))
        refuse(model.element_text(name) + " must be " + what);
    return x;
}

// Checks the length alone; the type and the value are left to the conversion, for `dims`
// whole_number().
SEXP scalar(const named_list& model, const char* name) {
    SEXP x = model[name];
    if (Rf_length(x) != 1) refuse(model.element_text(name) + " must have length 1");
    return x;
}

}  // namespace

// Works in two stages: the elements are fetched by name first, then converted in the order of
// their needs. The items come first, because the priors, shared numbers, parameters and responses
// are laid out by them; the latent setup comes last, because it takes the converted grid and the
// number of rows.
model_list read_model_list(const named_list& model, model_use use, memory_report& report) {
    const bool long_data = use == model_use::long_fit ||
                           (use == model_use::information && Rf_isNull(model["responses"]));
    // Scores take no free entries, priors, case weights or free latent entries.
    const bool estimated = use != model_use::scores;
    // Also decides two things further down: whether `kept` is looked up, and whether errors call
    // the parameter matrix "start" or "parameters".
    const bool shares = use == model_use::fit || use == model_use::long_fit;
    model_list in;
    in.long_format = long_data;
    SEXP start_offsets = R_NilValue, items = R_NilValue, codes = R_NilValue;
    if (long_data) {
        start_offsets = model["start_offsets"];
        items = model["items"];
        codes = model["codes"];
    } else {
        in.responses = element(model, "responses", INTSXP, true, "an integer matrix");
    }
    SEXP kinds = element(model, "kinds", STRSXP, false, "a character vector");
    SEXP categories = element(model, "categories", INTSXP, false, "an integer vector");
    SEXP parameters = element(model, "parameters", REALSXP, true, "a double matrix");
    SEXP dims = scalar(model, "dims");
    in.nodes = element(model, "nodes", REALSXP, true, "a double matrix");
    SEXP weights = element(model, "weights", REALSXP, false, "a double vector");
    SEXP groups = element(model, "groups", INTSXP, false, "an integer vector");
    SEXP latent = element(model, "latent", REALSXP, true, "a double matrix");
    SEXP free = R_NilValue, case_weights = R_NilValue, prior_mean = R_NilValue, prior_sd = R_NilValue,
         latent_free = R_NilValue, shared = R_NilValue;
    if (estimated) {
        free = element(model, "free", LGLSXP, true, "a logical matrix");
        case_weights = element(model, "case_weights", REALSXP, false, "a double vector");
        prior_mean = element(model, "prior_mean", REALSXP, true, "a double matrix");
        prior_sd = element(model, "prior_sd", REALSXP, true, "a double matrix");
        latent_free = element(model, "latent_free", LGLSXP, true, "a logical matrix");
    }
    if (shares) shared = element(model, "shared", INTSXP, true, "an integer matrix");
    if (!shares) {
        // An absent element and a NULL one are treated alike, and in.kept then stays R_NilValue.
        // Anything else must pass is_core_model().
        SEXP kept = model.find("kept");
        if (kept != nullptr && !Rf_isNull(kept)) {
            if (!is_core_model(kept))
                refuse(model.element_text("kept") + " must be the core's model of a fit, or NULL");
            in.kept = kept;
        }
    }

    in.dims = whole_number(dims, "dims", 1, 1000);
    const Rcpp::NumericMatrix p(parameters);
    // Scores have no `free`, so a matrix filled with FALSE stands in and every parameter counts as
    // fixed. It takes its width from the parameters, which makes the column test in
    // parameter_vectors() hold.
    in.m = describe(Rcpp::CharacterVector(kinds), Rcpp::IntegerVector(categories),
                    estimated ? Rcpp::LogicalMatrix(free) : Rcpp::LogicalMatrix(Rf_length(kinds), p.ncol()),
                    in.dims);
    if (estimated) add_priors(in.m, Rcpp::NumericMatrix(prior_mean), Rcpp::NumericMatrix(prior_sd));
    if (shares) add_shared(in.m, Rcpp::IntegerMatrix(shared));
    in.parameters = parameter_vectors(in.m, p, shares ? "start" : "parameters");
    // Must follow parameter_vectors(), whose result it overwrites: entries sharing a number may be
    // given different starts, but have to begin the fit equal.
    if (shares) equalise_shared(in.m.description, in.parameters);

    if (long_data) {
        in.long_data = long_responses(in.m, start_offsets, items, codes, case_weights);
        // The offsets hold one entry more than there are examinees: 4 offsets bound the responses
        // of 3.
        in.rows = in.long_data.start.size() - 1;
    } else {
        if (Rf_ncols(in.responses) != static_cast<int>(in.m.description.items.size()))
            refuse("responses must have one column per item");
        if (Rf_nrows(in.responses) < 1) refuse("responses has no rows");
        in.rows = static_cast<std::size_t>(Rf_nrows(in.responses));
    }
    grid(Rcpp::NumericMatrix(in.nodes), Rcpp::NumericVector(weights), in.dims, in.node_rows, in.node_weights);
    report.sizes(in.m, in.rows, in.node_rows.rows.size());
    // For long-format data the weights went to long_responses() above, and in.case_weights stays
    // empty.
    if (estimated && !long_data) in.case_weights = weight_vector(case_weights, in.rows);
    in.latent = latent_model(in.node_rows, Rcpp::IntegerVector(groups), Rcpp::NumericMatrix(latent),
                             estimated ? Rcpp::LogicalMatrix(latent_free) : Rcpp::LogicalMatrix(0, 0), in.dims,
                             in.rows);
    return in;
}

// Needs a list whose long_format is false; otherwise `responses` is still R_NilValue and there is
// no matrix to convert.
matrix<signed char> response_matrix(const model_list& list) {
    return response_categories(list.m, Rcpp::IntegerMatrix(list.responses));
}

// Call it once per list: list.latent is moved into the estimation, so a second call would start
// from a moved-from latent setup.
std::unique_ptr<standard::estimation> matrix_estimation(model_list& list, matrix<signed char> responses,
                                                        memory_report& report) {
    report.step = "setting up the estimation";
    // The unique_ptr owns the estimation at once, so it is freed if attaching the reduction
    // throws.
    std::unique_ptr<standard::estimation> fit(
        new standard::estimation(std::move(responses), list.case_weights, list.m.description, list.parameters,
                                 list.node_rows, list.node_weights, std::move(list.latent)));
    // Takes the grid as R passed it and not list.node_rows, since the reduction is read from
    // attributes that the converted rows do not carry.
    quenmire::attach_reduction(*fit, list.nodes);
    return fit;
}

}  // namespace glue
}  // namespace quenmire
