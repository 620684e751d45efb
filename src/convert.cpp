/*
 * Copies matrices and vectors between R objects and the core's containers, in both directions. R
 * stores a matrix as one block, column after column, while the core mostly keeps one vector per
 * row, so the matrix copies find a cell of the R block at i + j * m. Reading takes the shape from
 * the R object and sizes the destination anew; writing fills a new R object and assigns it at the
 * end, so what the destination held before is replaced. Where the target type is narrower,
 * responses keep their low 8 bits and doubles outside the integer range become NA.
 */
#include "convert.h"

#include <climits>
#include <cmath>

namespace quenmire {

namespace {

// Rows and columns of a host matrix; throws "not a matrix" without a
// two-element "dim" attribute.
template <typename HostMatrix>
void host_shape(HostMatrix& source, int& m, int& n) {
    // The attribute is read directly, so a plain vector and an array of three dimensions are both
    // refused before any cell is addressed.
    SEXP dim = Rf_getAttrib(source, R_DimSymbol);
    if (Rf_isNull(dim) || Rf_length(dim) != 2) throw Rcpp::not_a_matrix();
    m = source.nrow();
    n = source.ncol();
}

}  // namespace

void convert_matrix(Rcpp::IntegerMatrix& source, matrix<signed char>& destination) {
    int m, n;
    host_shape(source, m, n);
    destination = matrix<signed char>(m, n);
    const int* values = source.begin();
    for (int i = 0; i < m; ++i)
        for (int j = 0; j < n; ++j) {
            // The column number is widened before the multiplication, because the position in a
            // large matrix can exceed the range of int: a million rows pass it within 2148
            // columns.
            const int v = values[i + static_cast<R_xlen_t>(j) * m];
            // Low 8 bits in two's complement; NA (INT_MIN) has low bits 0.
            const unsigned int low = static_cast<unsigned int>(v) & 0xFFu;
            // Values from -128 to 127 come through unchanged, and others wrap: 200 becomes -56 and
            // 256 becomes 0. Computing the wrapped value as an int first keeps the final cast
            // within the range of signed char.
            destination.rows[i][j] =
                static_cast<signed char>(low < 128 ? static_cast<int>(low) : static_cast<int>(low) - 256);
        }
}

void convert_matrix(Rcpp::NumericMatrix& source, matrix<double>& destination) {
    int m, n;
    host_shape(source, m, n);
    destination = matrix<double>(m, n);
    const double* values = source.begin();
    for (int i = 0; i < m; ++i)
        for (int j = 0; j < n; ++j) destination.rows[i][j] = values[i + static_cast<R_xlen_t>(j) * m];
}

void convert_matrix(Rcpp::NumericMatrix& source, std::vector<column_vector>& destination) {
    int m, n;
    host_shape(source, m, n);
    // Each matrix row becomes a column vector of its own, all of length n. set_size leaves the
    // entries without defined values, and the loop then fills each of them.
    destination.assign(static_cast<std::size_t>(m), column_vector());
    const double* values = source.begin();
    for (int i = 0; i < m; ++i) {
        destination[i].set_size(n);
        for (int j = 0; j < n; ++j) destination[i](j) = values[i + static_cast<R_xlen_t>(j) * m];
    }
}

void convert_vector(Rcpp::IntegerVector& source, std::vector<int>& destination) {
    destination.assign(source.begin(), source.end());
}

void convert_vector(Rcpp::IntegerVector& source, std::vector<double>& destination) {
    destination.resize(static_cast<std::size_t>(source.size()));
    for (R_xlen_t i = 0; i < source.size(); ++i) destination[i] = static_cast<double>(source[i]);
}

void convert_vector(Rcpp::NumericVector& source, std::vector<double>& destination) {
    destination.assign(source.begin(), source.end());
}

void convert_matrix(matrix<signed char>& source, Rcpp::NumericMatrix& destination) {
    const int m = static_cast<int>(source.row_count());
    const int n = static_cast<int>(source.column_count());
    // A new Rcpp matrix starts at zero, so the cells beyond the end of a row shorter than the
    // column count stay 0.
    Rcpp::NumericMatrix host(m, n);
    for (int i = 0; i < m; ++i)
        for (int j = 0; j < n && j < static_cast<int>(source.rows[i].size()); ++j)
            host[i + static_cast<R_xlen_t>(j) * m] = static_cast<double>(source.rows[i][j]);
    destination = host;
}

void convert_matrix(matrix<double>& source, Rcpp::NumericMatrix& destination) {
    const int m = static_cast<int>(source.row_count());
    const int n = static_cast<int>(source.column_count());
    Rcpp::NumericMatrix host(m, n);
    for (int i = 0; i < m; ++i)
        for (int j = 0; j < n && j < static_cast<int>(source.rows[i].size()); ++j)
            host[i + static_cast<R_xlen_t>(j) * m] = source.rows[i][j];
    destination = host;
}

void convert_matrix(matrix<double>& source, Rcpp::NumericMatrix& destination, int columns) {
    const int m = static_cast<int>(source.row_count());
    // The caller fixes the width here: longer rows are cut and shorter ones padded with NA, so a
    // row of 3 values with 5 columns ends in two NA. A negative width counts as 0.
    const int n = columns > 0 ? columns : 0;
    Rcpp::NumericMatrix host(m, n);
    for (int i = 0; i < m; ++i)
        for (int j = 0; j < n; ++j)
            host[i + static_cast<R_xlen_t>(j) * m] =
                j < static_cast<int>(source.rows[i].size()) ? source.rows[i][j] : NA_REAL;
    destination = host;
}

void convert_matrix(std::vector<column_vector>& source, Rcpp::NumericMatrix& destination) {
    const int m = static_cast<int>(source.size());
    // The first vector sets the width. An empty list gives a 0 x 0 matrix, later vectors that are
    // longer are cut, and shorter ones leave zeros.
    const int n = m > 0 ? static_cast<int>(source.front().size()) : 0;
    Rcpp::NumericMatrix host(m, n);
    for (int i = 0; i < m; ++i)
        for (int j = 0; j < n && j < source[i].size(); ++j)
            host[i + static_cast<R_xlen_t>(j) * m] = source[i](j);
    destination = host;
}

void convert_vector(std::vector<double>& source, Rcpp::IntegerVector& destination) {
    Rcpp::IntegerVector host(source.size());
    for (std::size_t i = 0; i < source.size(); ++i) {
        // Truncation goes toward zero: 2.9 gives 2 and -2.9 gives -2. NaN fails both comparisons
        // and becomes NA. The lower limit is -INT_MAX because R reserves INT_MIN for NA.
        const double v = std::trunc(source[i]);
        host[i] = (v >= -static_cast<double>(INT_MAX) && v <= static_cast<double>(INT_MAX))
                      ? static_cast<int>(v)
                      : NA_INTEGER;
    }
    destination = host;
}

void convert_vector(std::vector<double>& source, Rcpp::NumericVector& destination) {
    Rcpp::NumericVector host(source.begin(), source.end());
    destination = host;
}

// The source is already laid out column by column, as in R, and must hold at least rows x columns
// values, since its length is not checked here.
void convert_table(const std::vector<double>& source, int rows, int columns,
                   Rcpp::NumericMatrix& destination) {
    Rcpp::NumericMatrix host(rows, columns);
    for (int j = 0; j < columns; ++j)
        for (int i = 0; i < rows; ++i)
            host[i + static_cast<R_xlen_t>(j) * rows] =
                source[static_cast<std::size_t>(j) * rows + i];
    destination = host;
}

}  // namespace quenmire
