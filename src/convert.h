// Conversions between R values (through Rcpp) and the library's containers.
// Host matrices are column-major: element (i, j) of an m-row matrix is at
// offset i + j * m. Every conversion copies, so no library container keeps a
// view of R memory.
#ifndef QUENMIRE_CONVERT_H
#define QUENMIRE_CONVERT_H

#include <Rcpp.h>

#include <vector>

#include "matrix.h"
#include "numeric/types.h"

namespace quenmire {

// Host to library. Matrix conversions throw Rcpp::not_a_matrix ("not a
// matrix") for a value without a two-element "dim" attribute.

// Each host integer narrowed to its low 8 bits, read as a signed byte;
// NA becomes 0.
void convert_matrix(Rcpp::IntegerMatrix& source, matrix<signed char>& destination);
void convert_matrix(Rcpp::NumericMatrix& source, matrix<double>& destination);
// One column vector per host row.
void convert_matrix(Rcpp::NumericMatrix& source, std::vector<column_vector>& destination);
void convert_vector(Rcpp::IntegerVector& source, std::vector<int>& destination);
// Integers widened to doubles (NA becomes -2147483648.0).
void convert_vector(Rcpp::IntegerVector& source, std::vector<double>& destination);
void convert_vector(Rcpp::NumericVector& source, std::vector<double>& destination);

// Library to host. Column counts come from the first row (or vector).
void convert_matrix(matrix<signed char>& source, Rcpp::NumericMatrix& destination);
void convert_matrix(matrix<double>& source, Rcpp::NumericMatrix& destination);
// Exactly `columns` columns; cells a row does not have are NA.
void convert_matrix(matrix<double>& source, Rcpp::NumericMatrix& destination, int columns);
void convert_matrix(std::vector<column_vector>& source, Rcpp::NumericMatrix& destination);
// Truncated toward zero; values outside the integer range become NA.
void convert_vector(std::vector<double>& source, Rcpp::IntegerVector& destination);
void convert_vector(std::vector<double>& source, Rcpp::NumericVector& destination);

// A flat item-major table (rows x columns, entry (i, j) at j * rows + i of
// `source`) as a rows x columns host matrix.
void convert_table(const std::vector<double>& source, int rows, int columns,
                   Rcpp::NumericMatrix& destination);

}  // namespace quenmire

#endif
