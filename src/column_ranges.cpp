// The smallest and largest code of every column of an integer response
// matrix, NA left out: one pass over the cells, for the front end's checks
// (codes in range, items that vary, dichotomous codes), which otherwise
// build an R vector per column and check.
#include <R.h>
#include <Rinternals.h>

#include <climits>

// x: an integer matrix. Returns a 2 x ncol(x) integer matrix: each
// column's smallest and largest value, NA for a column with no value.
extern "C" SEXP Quenmire_column_ranges(SEXP x) {
    if (TYPEOF(x) != INTSXP || !Rf_isMatrix(x))
        Rf_error("column ranges need an integer matrix");
    const R_xlen_t rows = Rf_nrows(x);
    const int columns = Rf_ncols(x);
    SEXP out = PROTECT(Rf_allocMatrix(INTSXP, 2, columns));
    const int* v = INTEGER(x);
    int* range = INTEGER(out);
    for (int j = 0; j < columns; ++j) {
        const int* column = v + static_cast<R_xlen_t>(j) * rows;
        int low = INT_MAX, high = INT_MIN;
        bool any = false;
        for (R_xlen_t i = 0; i < rows; ++i) {
            const int c = column[i];
            if (c == NA_INTEGER) continue;
            any = true;
            if (c < low) low = c;
            if (c > high) high = c;
        }
        range[2 * j] = any ? low : NA_INTEGER;
        range[2 * j + 1] = any ? high : NA_INTEGER;
    }
    UNPROTECT(1);
    return out;
}
