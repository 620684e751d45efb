// The classical item statistics behind the standard models' starting
// values, from an integer response matrix in one threaded pass each
// (src/numeric/item_statistics.h): the same numbers as rowMeans() and
// cor(..., use = "pairwise.complete.obs") in R, without R's double copy of
// the matrix.
#include <Rcpp.h>

#include <stdexcept>
#include <vector>

#include "numeric/item_statistics.h"
#include "routines.h"

// x: an integer matrix (NA where missing); categories: per column the
// number of codes counted (codes 0 ... K - 1); divisors: per column the
// divisor of its codes in the mean scaled score; correlate: whether to
// correlate the columns with that score. Returns list(correlations (NULL
// unless asked; NA where undefined), counts: per column a numeric vector of
// K counts).
RcppExport SEXP Quenmire_start_statistics(SEXP x, SEXP categories, SEXP divisors, SEXP correlate) {
    BEGIN_RCPP
    if (TYPEOF(x) != INTSXP || !Rf_isMatrix(x) || TYPEOF(categories) != INTSXP ||
        TYPEOF(divisors) != INTSXP || TYPEOF(correlate) != LGLSXP || Rf_length(correlate) != 1)
        throw std::invalid_argument("the start statistics were called with arguments of the wrong type");
    quenmire::integer_columns m;
    m.values = INTEGER(x);
    m.rows = static_cast<std::size_t>(Rf_nrows(x));
    m.columns = Rf_ncols(x);
    m.missing = NA_INTEGER;
    if (Rf_length(categories) != m.columns || Rf_length(divisors) != m.columns)
        throw std::invalid_argument("categories and divisors must have one value per column");
    const std::vector<int> bins(INTEGER(categories), INTEGER(categories) + m.columns);
    const std::vector<int> scale(INTEGER(divisors), INTEGER(divisors) + m.columns);
    for (int j = 0; j < m.columns; ++j)
        if (bins[static_cast<std::size_t>(j)] < 1 || scale[static_cast<std::size_t>(j)] < 1)
            throw std::invalid_argument("categories and divisors must be positive");

    std::vector<std::vector<double>> counts;
    quenmire::code_counts(m, bins, counts);
    Rcpp::List tallies(m.columns);
    for (int j = 0; j < m.columns; ++j) {
        const std::vector<double>& c = counts[static_cast<std::size_t>(j)];
        tallies[j] = Rcpp::NumericVector(c.begin(), c.end());
    }
    SEXP correlations = R_NilValue;
    if (LOGICAL(correlate)[0] == TRUE) {
        std::vector<double> scores, r;
        std::vector<char> undefined;
        quenmire::mean_scaled_scores(m, scale, scores);
        quenmire::pairwise_correlations(m, scores, r, undefined);
        Rcpp::NumericVector out(r.begin(), r.end());
        for (int j = 0; j < m.columns; ++j)
            if (undefined[static_cast<std::size_t>(j)]) out[j] = NA_REAL;
        correlations = out;
    }
    return Rcpp::List::create(Rcpp::Named("correlations") = correlations,
                              Rcpp::Named("counts") = tallies);
    END_RCPP
}
