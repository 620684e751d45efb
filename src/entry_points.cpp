// The three routines that R calls through .Call, found by name. Each enters
// Rcpp's random-number scope, converts its arguments with Rcpp, calls its
// driver and turns any exception into an R error (BEGIN_RCPP / END_RCPP):
// a std::exception carries its message, anything else becomes
// "c++ exception (unknown reason)".
#include <Rcpp.h>

#include <stdexcept>

#include "drivers.h"
#include "validation.h"

namespace {

// Argument checks in the terms R users see. They run before Rcpp's own
// conversions, whose wording differs between Rcpp versions, so that a
// wrong argument always gives one of these messages.
[[noreturn]] void refuse(const char* message) { throw std::invalid_argument(message); }

bool numeric_storage(SEXP x) {
    switch (TYPEOF(x)) {
        case LGLSXP: case INTSXP: case REALSXP: case CPLXSXP: case RAWSXP: return true;
        default: return false;
    }
}

void check_matrix(SEXP x) {
    if (!numeric_storage(x)) refuse("not compatible with requested type");
    SEXP dim = Rf_getAttrib(x, R_DimSymbol);
    if (Rf_isNull(dim) || Rf_xlength(dim) != 2) refuse("not a matrix");
}

void check_vector(SEXP x) {
    if (!numeric_storage(x)) refuse("not compatible with requested type");
}

void check_scalar(SEXP x) {
    if (!numeric_storage(x)) refuse("not compatible with requested type");
    if (Rf_xlength(x) != 1) refuse("expecting a single value");
}

void check_string(SEXP x) {
    if (TYPEOF(x) != STRSXP) refuse("expecting a string");
    if (Rf_xlength(x) != 1) refuse("expecting a single value");
}

// dims is read through double coercion and truncated to unsigned; a
// negative or missing value would not survive that cast, so it is checked
// first. Other lengths and types are left to Rcpp's own messages.
void check_dims_argument(SEXP dims) {
    if (Rf_xlength(dims) != 1) return;
    double value;
    switch (TYPEOF(dims)) {
        case REALSXP: value = REAL(dims)[0]; break;
        case INTSXP: value = INTEGER(dims)[0] == NA_INTEGER ? NAN : INTEGER(dims)[0]; break;
        case LGLSXP: value = LOGICAL(dims)[0] == NA_LOGICAL ? NAN : LOGICAL(dims)[0]; break;
        case CPLXSXP: value = COMPLEX(dims)[0].r; break;
        case RAWSXP: value = RAW(dims)[0]; break;
        default: return;
    }
    quenmire::validation::check_dims(value);
}

}  // namespace

RcppExport SEXP Quenmire_itemfitcpp(SEXP responsesSEXP, SEXP dimsSEXP, SEXP model_codeSEXP,
                                    SEXP epsilonSEXP, SEXP nodesSEXP, SEXP weightsSEXP,
                                    SEXP row_weightsSEXP, SEXP is_dichotomousSEXP,
                                    SEXP fixed_item_numbersSEXP, SEXP startSEXP,
                                    SEXP verboseSEXP) {
    BEGIN_RCPP
    Rcpp::RObject rcpp_result_gen;
    Rcpp::RNGScope rcpp_rngScope_gen;
    check_matrix(responsesSEXP);
    check_scalar(dimsSEXP);
    check_scalar(model_codeSEXP);
    check_scalar(epsilonSEXP);
    check_matrix(nodesSEXP);
    check_vector(weightsSEXP);
    check_vector(row_weightsSEXP);
    check_scalar(is_dichotomousSEXP);
    check_vector(fixed_item_numbersSEXP);
    check_matrix(startSEXP);
    check_scalar(verboseSEXP);
    check_dims_argument(dimsSEXP);
    Rcpp::traits::input_parameter<Rcpp::IntegerMatrix>::type responses(responsesSEXP);
    Rcpp::traits::input_parameter<unsigned int>::type dims(dimsSEXP);
    Rcpp::traits::input_parameter<int>::type model_code(model_codeSEXP);
    Rcpp::traits::input_parameter<double>::type epsilon(epsilonSEXP);
    Rcpp::traits::input_parameter<Rcpp::NumericMatrix>::type nodes(nodesSEXP);
    Rcpp::traits::input_parameter<Rcpp::NumericVector>::type weights(weightsSEXP);
    Rcpp::traits::input_parameter<Rcpp::NumericVector>::type row_weights(row_weightsSEXP);
    Rcpp::traits::input_parameter<bool>::type is_dichotomous(is_dichotomousSEXP);
    Rcpp::traits::input_parameter<Rcpp::IntegerVector>::type fixed_item_numbers(
        fixed_item_numbersSEXP);
    Rcpp::traits::input_parameter<Rcpp::NumericMatrix>::type start(startSEXP);
    Rcpp::traits::input_parameter<bool>::type verbose(verboseSEXP);
    rcpp_result_gen = Rcpp::wrap(itemfitcpp(responses, dims, model_code, epsilon, nodes, weights,
                                            row_weights, is_dichotomous, fixed_item_numbers,
                                            start, verbose));
    return rcpp_result_gen;
    END_RCPP
}

RcppExport SEXP Quenmire_itemfitcpp_bayesian(SEXP responsesSEXP, SEXP dimsSEXP,
                                             SEXP model_codeSEXP, SEXP epsilonSEXP,
                                             SEXP nodesSEXP, SEXP weightsSEXP,
                                             SEXP row_weightsSEXP, SEXP is_dichotomousSEXP,
                                             SEXP fixed_item_numbersSEXP, SEXP startSEXP,
                                             SEXP fixed_guessingSEXP, SEXP verboseSEXP) {
    BEGIN_RCPP
    Rcpp::RObject rcpp_result_gen;
    Rcpp::RNGScope rcpp_rngScope_gen;
    check_matrix(responsesSEXP);
    check_scalar(dimsSEXP);
    check_scalar(model_codeSEXP);
    check_scalar(epsilonSEXP);
    check_matrix(nodesSEXP);
    check_vector(weightsSEXP);
    check_vector(row_weightsSEXP);
    check_scalar(is_dichotomousSEXP);
    check_vector(fixed_item_numbersSEXP);
    check_matrix(startSEXP);
    check_scalar(fixed_guessingSEXP);
    check_scalar(verboseSEXP);
    check_dims_argument(dimsSEXP);
    Rcpp::traits::input_parameter<Rcpp::IntegerMatrix>::type responses(responsesSEXP);
    Rcpp::traits::input_parameter<unsigned int>::type dims(dimsSEXP);
    Rcpp::traits::input_parameter<int>::type model_code(model_codeSEXP);
    Rcpp::traits::input_parameter<double>::type epsilon(epsilonSEXP);
    Rcpp::traits::input_parameter<Rcpp::NumericMatrix>::type nodes(nodesSEXP);
    Rcpp::traits::input_parameter<Rcpp::NumericVector>::type weights(weightsSEXP);
    Rcpp::traits::input_parameter<Rcpp::IntegerVector>::type row_weights(row_weightsSEXP);
    Rcpp::traits::input_parameter<bool>::type is_dichotomous(is_dichotomousSEXP);
    Rcpp::traits::input_parameter<Rcpp::IntegerVector>::type fixed_item_numbers(
        fixed_item_numbersSEXP);
    Rcpp::traits::input_parameter<Rcpp::NumericMatrix>::type start(startSEXP);
    Rcpp::traits::input_parameter<bool>::type fixed_guessing(fixed_guessingSEXP);
    Rcpp::traits::input_parameter<bool>::type verbose(verboseSEXP);
    rcpp_result_gen = Rcpp::wrap(itemfitcpp_bayesian(
        responses, dims, model_code, epsilon, nodes, weights, row_weights, is_dichotomous,
        fixed_item_numbers, start, fixed_guessing, verbose));
    return rcpp_result_gen;
    END_RCPP
}

RcppExport SEXP Quenmire_personfitcpp(SEXP responsesSEXP, SEXP dimsSEXP, SEXP model_codeSEXP,
                                      SEXP zetasSEXP, SEXP nodesSEXP, SEXP weightsSEXP,
                                      SEXP methodSEXP, SEXP by_individualsSEXP,
                                      SEXP is_dichotomousSEXP, SEXP initial_traitsSEXP) {
    BEGIN_RCPP
    Rcpp::RObject rcpp_result_gen;
    Rcpp::RNGScope rcpp_rngScope_gen;
    check_matrix(responsesSEXP);
    check_scalar(dimsSEXP);
    check_scalar(model_codeSEXP);
    check_matrix(zetasSEXP);
    check_matrix(nodesSEXP);
    check_vector(weightsSEXP);
    check_string(methodSEXP);
    check_scalar(by_individualsSEXP);
    check_scalar(is_dichotomousSEXP);
    check_matrix(initial_traitsSEXP);
    check_dims_argument(dimsSEXP);
    Rcpp::traits::input_parameter<Rcpp::IntegerMatrix>::type responses(responsesSEXP);
    Rcpp::traits::input_parameter<unsigned int>::type dims(dimsSEXP);
    Rcpp::traits::input_parameter<int>::type model_code(model_codeSEXP);
    Rcpp::traits::input_parameter<Rcpp::NumericMatrix>::type zetas(zetasSEXP);
    Rcpp::traits::input_parameter<Rcpp::NumericMatrix>::type nodes(nodesSEXP);
    Rcpp::traits::input_parameter<Rcpp::NumericVector>::type weights(weightsSEXP);
    Rcpp::traits::input_parameter<std::string>::type method(methodSEXP);
    Rcpp::traits::input_parameter<bool>::type by_individuals(by_individualsSEXP);
    Rcpp::traits::input_parameter<bool>::type is_dichotomous(is_dichotomousSEXP);
    Rcpp::traits::input_parameter<Rcpp::NumericMatrix>::type initial_traits(initial_traitsSEXP);
    rcpp_result_gen = Rcpp::wrap(personfitcpp(responses, dims, model_code, zetas, nodes, weights,
                                              method, by_individuals, is_dichotomous,
                                              initial_traits));
    return rcpp_result_gen;
    END_RCPP
}
