// The three routines that R calls through .Call, found by name. Each coerces
// its arguments' storage (coerce_arguments), then enters Rcpp's
// random-number scope, converts its arguments with Rcpp, calls its
// driver and turns any exception into an R error (BEGIN_RCPP / END_RCPP):
// a std::exception carries its message, anything else becomes
// "c++ exception (unknown reason)".
#include <Rcpp.h>

#include <climits>
#include <new>
#include <stdexcept>
#include <string>

#include "drivers.h"
#include "routines.h"
#include "validation.h"

namespace {

// Argument checks in the terms R users see. They run before Rcpp's own
// conversions, whose wording differs between Rcpp versions, so that a
// wrong argument always gives one of these messages.
[[noreturn]] void refuse(const char* message) { throw std::invalid_argument(message); }

// Character vectors, lists and NULL fail; a factor has integer storage and passes.
bool numeric_storage(SEXP x) {
    switch (TYPEOF(x)) {
        case LGLSXP: case INTSXP: case REALSXP: case CPLXSXP: case RAWSXP: return true;
        default: return false;
    }
}

// A data frame fails the storage test, being a list, and a plain vector or a three-way array fails
// the dim test. Sizes are not compared between arguments here.
void check_matrix(SEXP x) {
    if (!numeric_storage(x)) refuse("not compatible with requested type");
    SEXP dim = Rf_getAttrib(x, R_DimSymbol);
    if (Rf_isNull(dim) || Rf_xlength(dim) != 2) refuse("not a matrix");
}

void check_vector(SEXP x) {
    if (!numeric_storage(x)) refuse("not compatible with requested type");
}

// Used for numbers and flags alike. A missing value has length one and passes; dims gets a test of
// its value in check_dims_argument.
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
    // The wrappers call check_scalar first, so the length is one by then. The exported routines
    // have also made dims a double, so the REALSXP case is the one their calls reach.
    if (Rf_xlength(dims) != 1) return;
    double value;
    switch (TYPEOF(dims)) {
        case REALSXP: value = REAL(dims)[0]; break;
        // NA_INTEGER is stored as INT_MIN and would read as -2147483648; NAN keeps it recognisable
        // as missing. The logical case does the same.
        case INTSXP: value = INTEGER(dims)[0] == NA_INTEGER ? NAN : INTEGER(dims)[0]; break;
        case LGLSXP: value = LOGICAL(dims)[0] == NA_LOGICAL ? NAN : LOGICAL(dims)[0]; break;
        case CPLXSXP: value = COMPLEX(dims)[0].r; break;
        case RAWSXP: value = RAW(dims)[0]; break;
        default: return;
    }
    quenmire::validation::check_dims(value);
}

// R's storage coercions warn about values outside the integer range and
// about discarded imaginary parts. A handler that turns such a warning into
// an error (tryCatch(warning = ), options(warn = 2)) would unwind through
// the converted Rcpp values and the random-number scope, which would then
// stay preserved and entered for the rest of the session. So each exported
// routine coerces its arguments first, in plain R API code with no C++
// object alive, gives R's warnings there, and converts values that already
// have their target storage.
enum coercion_warning : unsigned { integer_range = 1u, imaginary_part = 2u };

// Truncates towards zero, so 2.9 gives 2 and -2.9 gives -2. Missing values are taken out first,
// since NaN fails both comparisons below and its cast to int would be undefined; they set no
// warning.
int integer_from(double x, unsigned& warnings) {
    if (ISNAN(x)) return NA_INTEGER;
    // INT_MIN itself is refused because R uses it for NA_INTEGER. INT_MAX + 1.0 is formed in
    // double, so it does not overflow: 2147483647.5 still passes and truncates to INT_MAX, while
    // 2147483648 gives NA.
    if (x >= INT_MAX + 1.0 || x <= INT_MIN) {
        warnings |= integer_range;
        return NA_INTEGER;
    }
    return static_cast<int>(x);
}

// x in storage `to` as R's coercion would give it, without its warnings;
// x itself when it has that storage, is not numeric or `to` is NILSXP.
SEXP coerced(SEXP x, SEXPTYPE to, unsigned& warnings) {
    // A value of the wrong type goes through unchanged, so that the check functions refuse it
    // later, inside the wrapper, where an exception is caught and becomes an R error.
    if (to == NILSXP || static_cast<SEXPTYPE>(TYPEOF(x)) == to || !numeric_storage(x)) return x;
    const R_xlen_t n = Rf_xlength(x);
    // Stays protected until the attributes are copied, since that step may allocate and so run the
    // garbage collector.
    SEXP y = PROTECT(Rf_allocVector(to, n));
    for (R_xlen_t i = 0; i < n; ++i) {
        // The exported routines ask only for INTSXP or REALSXP besides NILSXP, and the else branch
        // writes through REAL, so a further target type needs a branch of its own.
        if (to == INTSXP) {
            int& v = INTEGER(y)[i];
            switch (TYPEOF(x)) {
                case LGLSXP: v = LOGICAL(x)[i]; break;
                case REALSXP: v = integer_from(REAL(x)[i], warnings); break;
                case CPLXSXP: {
                    const Rcomplex c = COMPLEX(x)[i];
                    if (ISNAN(c.r) || ISNAN(c.i)) { v = NA_INTEGER; break; }
                    v = integer_from(c.r, warnings);
                    // The imaginary part is reported only when the real part was kept: 3+2i gives
                    // 3 and this flag, 3e9+2i gives NA with the range flag alone.
                    if (v != NA_INTEGER && c.i != 0.0) warnings |= imaginary_part;
                    break;
                }
                default: v = RAW(x)[i]; break;
            }
        } else {
            double& v = REAL(y)[i];
            switch (TYPEOF(x)) {
                // NA_LOGICAL and NA_INTEGER are INT_MIN, an ordinary number once it is a double,
                // so they have to be mapped to NA_REAL by hand.
                case LGLSXP: v = LOGICAL(x)[i] == NA_LOGICAL ? NA_REAL : LOGICAL(x)[i]; break;
                case INTSXP: v = INTEGER(x)[i] == NA_INTEGER ? NA_REAL : INTEGER(x)[i]; break;
                case CPLXSXP: {
                    const Rcomplex c = COMPLEX(x)[i];
                    if (ISNAN(c.r) || ISNAN(c.i)) { v = NA_REAL; break; }
                    if (c.i != 0.0) warnings |= imaginary_part;
                    v = c.r;
                    break;
                }
                default: v = RAW(x)[i]; break;
            }
        }
    }
    // Carries dim over to the copy; without it a coerced matrix would fail check_matrix.
    SHALLOW_DUPLICATE_ATTRIB(y, x);
    UNPROTECT(1);
    return y;
}

// A list of the n arguments, each coerced to its storage `to[i]`.
SEXP coerce_arguments(const SEXP* args, const SEXPTYPE* to, int n) {
    // Flags from all arguments gather here, so a call warns at most once of each kind however many
    // values were changed.
    unsigned warnings = 0;
    SEXP kept = PROTECT(Rf_allocVector(VECSXP, n));
    // Each new vector comes back from coerced unprotected and goes straight into the protected
    // list, with no allocation between. Arguments that needed no change are stored as they are,
    // not copied.
    for (int i = 0; i < n; ++i) SET_VECTOR_ELT(kept, i, coerced(args[i], to[i], warnings));
    // Rf_warning may leave by a long jump when warnings are errors. Nothing here has a destructor
    // to skip, and R restores its protection stack on such a jump.
    if (warnings & integer_range) Rf_warning("NAs introduced by coercion to integer range");
    if (warnings & imaginary_part) Rf_warning("imaginary parts discarded in coercion");
    // The list is returned unprotected, so the caller has to protect it before anything allocates.
    UNPROTECT(1);
    return kept;
}

// A std::bad_alloc from an estimation reaches R saying that memory ran out
// and for what, instead of the bare "std::bad_alloc".
template <typename Call>
SEXP memory_guarded(const char* task, SEXP responses, SEXP nodes, Call&& call) {
    // Other exceptions pass through to END_RCPP with their own messages. The wrappers call
    // Rcpp::wrap inside call, so running out of memory while the result is converted is reported
    // in the same way.
    try {
        return call();
    } catch (const std::bad_alloc&) {
        throw std::runtime_error(
            std::string("memory ran out during the ") + task + " of " +
            std::to_string(Rf_nrows(responses)) + " response rows on a grid of " +
            std::to_string(Rf_nrows(nodes)) +
            " nodes; use a grid with fewer nodes or data with fewer distinct response patterns");
    }
}

}  // namespace

static SEXP rcpp_wrapper_itemfitcpp(SEXP responsesSEXP, SEXP dimsSEXP, SEXP model_codeSEXP,
                                    SEXP epsilonSEXP, SEXP nodesSEXP, SEXP weightsSEXP,
                                    SEXP row_weightsSEXP, SEXP is_dichotomousSEXP,
                                    SEXP fixed_item_numbersSEXP, SEXP startSEXP,
                                    SEXP verboseSEXP) {
    BEGIN_RCPP
    Rcpp::RObject rcpp_result_gen;
    // Reads R's random seed on entry and writes it back on destruction. It is declared after
    // rcpp_result_gen and so is destroyed first, while the result is still protected: writing the
    // seed allocates and could otherwise let the result be collected.
    Rcpp::RNGScope rcpp_rngScope_gen;
    // Arguments are checked in the order of the signature, so with several wrong ones the first
    // decides the message. refuse can throw here because BEGIN_RCPP has opened the try block.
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
    // These holders keep the SEXP and convert it when the driver call reads them, which is inside
    // memory_guarded. A matrix that needed no coercion shares its memory with the R caller's
    // object, so writing into it would change that object.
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
    rcpp_result_gen = memory_guarded("calibration", responsesSEXP, nodesSEXP, [&] {
        return Rcpp::wrap(itemfitcpp(responses, dims, model_code, epsilon, nodes, weights,
                                     row_weights, is_dichotomous, fixed_item_numbers, start,
                                     verbose));
    });
    return rcpp_result_gen;
    END_RCPP
}

// Takes the same steps as rcpp_wrapper_itemfitcpp, with fixed_guessing as an extra flag and
// row_weights read as integers instead of doubles.
static SEXP rcpp_wrapper_itemfitcpp_bayesian(SEXP responsesSEXP, SEXP dimsSEXP,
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
    rcpp_result_gen = memory_guarded("Bayesian calibration", responsesSEXP, nodesSEXP, [&] {
        return Rcpp::wrap(itemfitcpp_bayesian(
            responses, dims, model_code, epsilon, nodes, weights, row_weights, is_dichotomous,
            fixed_item_numbers, start, fixed_guessing, verbose));
    });
    return rcpp_result_gen;
    END_RCPP
}

// Takes the same steps for the latent trait driver. It has no row weights, and method is its one
// text argument: check_string accepts any single string, and the value goes on to the driver.
static SEXP rcpp_wrapper_personfitcpp(SEXP responsesSEXP, SEXP dimsSEXP, SEXP model_codeSEXP,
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
    rcpp_result_gen = memory_guarded("latent trait estimation", responsesSEXP, nodesSEXP, [&] {
        return Rcpp::wrap(personfitcpp(responses, dims, model_code, zetas, nodes, weights,
                                       method, by_individuals, is_dichotomous, initial_traits));
    });
    return rcpp_result_gen;
    END_RCPP
}

// Holds only SEXPs and plain arrays, so a warning that jumps out of coerce_arguments skips no
// destructor. The wrapper, with its C++ objects, starts after that.
RcppExport SEXP Quenmire_itemfitcpp(SEXP responses, SEXP dims, SEXP model_code, SEXP epsilon,
                                    SEXP nodes, SEXP weights, SEXP row_weights,
                                    SEXP is_dichotomous, SEXP fixed_item_numbers, SEXP start,
                                    SEXP verbose) {
    const SEXP args[] = {responses, dims, model_code, epsilon, nodes, weights, row_weights,
                         is_dichotomous, fixed_item_numbers, start, verbose};
    // One target per argument, in the order of args. dims becomes a double, not an integer, so
    // that check_dims_argument sees a fraction or an out-of-range value as given. The flags are
    // NILSXP: turning numbers into logicals gives no R warning.
    const SEXPTYPE to[] = {INTSXP, REALSXP, INTSXP, REALSXP, REALSXP, REALSXP,
                           REALSXP, NILSXP, INTSXP, REALSXP, NILSXP};
    // The count must match both arrays and the VECTOR_ELT indices below. The list is what keeps
    // the coerced copies alive, so it stays protected for the whole wrapper call.
    SEXP a = PROTECT(coerce_arguments(args, to, 11));
    SEXP result = rcpp_wrapper_itemfitcpp(
        VECTOR_ELT(a, 0), VECTOR_ELT(a, 1), VECTOR_ELT(a, 2), VECTOR_ELT(a, 3), VECTOR_ELT(a, 4),
        VECTOR_ELT(a, 5), VECTOR_ELT(a, 6), VECTOR_ELT(a, 7), VECTOR_ELT(a, 8), VECTOR_ELT(a, 9),
        VECTOR_ELT(a, 10));
    // UNPROTECT allocates nothing, so the unprotected result survives until it is returned to R.
    // If the wrapper raises an R error this line is skipped, and R resets the protection stack
    // itself.
    UNPROTECT(1);
    return result;
}

RcppExport SEXP Quenmire_itemfitcpp_bayesian(SEXP responses, SEXP dims, SEXP model_code,
                                             SEXP epsilon, SEXP nodes, SEXP weights,
                                             SEXP row_weights, SEXP is_dichotomous,
                                             SEXP fixed_item_numbers, SEXP start,
                                             SEXP fixed_guessing, SEXP verbose) {
    const SEXP args[] = {responses, dims, model_code, epsilon, nodes, weights, row_weights,
                         is_dichotomous, fixed_item_numbers, start, fixed_guessing, verbose};
    // The seventh entry, row_weights, is INTSXP where Quenmire_itemfitcpp has REALSXP, to match
    // the wrapper's IntegerVector. A weight of 2.5 becomes 2 without a warning.
    const SEXPTYPE to[] = {INTSXP, REALSXP, INTSXP, REALSXP, REALSXP, REALSXP,
                           INTSXP, NILSXP, INTSXP, REALSXP, NILSXP, NILSXP};
    SEXP a = PROTECT(coerce_arguments(args, to, 12));
    SEXP result = rcpp_wrapper_itemfitcpp_bayesian(
        VECTOR_ELT(a, 0), VECTOR_ELT(a, 1), VECTOR_ELT(a, 2), VECTOR_ELT(a, 3), VECTOR_ELT(a, 4),
        VECTOR_ELT(a, 5), VECTOR_ELT(a, 6), VECTOR_ELT(a, 7), VECTOR_ELT(a, 8), VECTOR_ELT(a, 9),
        VECTOR_ELT(a, 10), VECTOR_ELT(a, 11));
    UNPROTECT(1);
    return result;
}

RcppExport SEXP Quenmire_personfitcpp(SEXP responses, SEXP dims, SEXP model_code, SEXP zetas,
                                      SEXP nodes, SEXP weights, SEXP method,
                                      SEXP by_individuals, SEXP is_dichotomous,
                                      SEXP initial_traits) {
    const SEXP args[] = {responses, dims, model_code, zetas, nodes, weights, method,
                         by_individuals, is_dichotomous, initial_traits};
    // method is NILSXP like the two flags, so it reaches check_string unchanged whatever its type.
    const SEXPTYPE to[] = {INTSXP, REALSXP, INTSXP, REALSXP, REALSXP,
                           REALSXP, NILSXP, NILSXP, NILSXP, REALSXP};
    SEXP a = PROTECT(coerce_arguments(args, to, 10));
    SEXP result = rcpp_wrapper_personfitcpp(
        VECTOR_ELT(a, 0), VECTOR_ELT(a, 1), VECTOR_ELT(a, 2), VECTOR_ELT(a, 3), VECTOR_ELT(a, 4),
        VECTOR_ELT(a, 5), VECTOR_ELT(a, 6), VECTOR_ELT(a, 7), VECTOR_ELT(a, 8), VECTOR_ELT(a, 9));
    UNPROTECT(1);
    return result;
}
