/*
 * Both functions throw std::logic_error on every call without reading an argument, so code that
 * names them links but gets no polytomous fit statistics.
 */
#include <stdexcept>
#include "drivers.h"
namespace quenmire {
Rcpp::List itemfit_polytomous(matrix<signed char>&, unsigned int, int, double, matrix<double>&, std::vector<double>&, std::vector<double>&, std::vector<int>&, matrix<double>&, bool) { throw std::logic_error("polytomous not built"); }
Rcpp::List personfit_polytomous(matrix<signed char>&, unsigned int, int, matrix<double>&, matrix<double>&, std::vector<double>&, bool, bool, Rcpp::NumericMatrix&) { throw std::logic_error("polytomous not built"); }
}
