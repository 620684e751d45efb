// The smallest and largest code of every column of an integer (or
// logical) response matrix, NA left out, and its number of missing values:
// one pass over the cells, for the front end's checks (codes in range,
// missing values, empty columns, items that vary, dichotomous codes), which
// otherwise take a pass over the whole matrix each or build an R vector per
// column. It runs before the front end sets the call's thread team, so it
// stays on the calling thread.
#include <R.h>
#include <Rinternals.h>

#include <climits>

#include "routines.h"

// x: an integer or logical matrix. Returns a 3 x ncol(x) integer matrix:
// each column's smallest and largest value (NA for a column with no value)
// and its number of NA.
extern "C" SEXP Quenmire_column_ranges(SEXP x) {
    if ((TYPEOF(x) != INTSXP && TYPEOF(x) != LGLSXP) || !Rf_isMatrix(x))
        Rf_error("column ranges need an integer matrix");
    const R_xlen_t rows = Rf_nrows(x);
    const int columns = Rf_ncols(x);
    SEXP out = PROTECT(Rf_allocMatrix(INTSXP, 3, columns));
    const int* v = TYPEOF(x) == INTSXP ? INTEGER(x) : LOGICAL(x);
    int* range = INTEGER(out);
    for (int j = 0; j < columns; ++j) {
        const int* column = v + static_cast<R_xlen_t>(j) * rows;
        int low = INT_MAX, high = INT_MIN;
        R_xlen_t missing = 0;
        for (R_xlen_t i = 0; i < rows; ++i) {
            const int c = column[i];
            if (c == NA_INTEGER) {
                ++missing;
                continue;
            }
            if (c < low) low = c;
            if (c > high) high = c;
        }
        const bool any = missing < rows;
        range[3 * j] = any ? low : NA_INTEGER;
        range[3 * j + 1] = any ? high : NA_INTEGER;
        range[3 * j + 2] = static_cast<int>(missing);
    }
    UNPROTECT(1);
    return out;
}
