// The three drivers behind the exported entry points. Each converts its
// arguments into library containers, checks them, runs one estimation and
// packs its results into a named list.
#ifndef QUENMIRE_DRIVERS_H
#define QUENMIRE_DRIVERS_H

#include <Rcpp.h>

#include <string>
#include <vector>

#include "matrix.h"
#include "numeric/types.h"

// Item parameter estimation (dichotomous or graded items).
Rcpp::List itemfitcpp(Rcpp::IntegerMatrix responses, unsigned int dims, int model_code,
                      double epsilon, Rcpp::NumericMatrix nodes, Rcpp::NumericVector weights,
                      Rcpp::NumericVector row_weights, bool is_dichotomous,
                      Rcpp::IntegerVector fixed_item_numbers, Rcpp::NumericMatrix start,
                      bool verbose);

// Bayesian item parameter estimation for dichotomous items.
Rcpp::List itemfitcpp_bayesian(Rcpp::IntegerMatrix responses, unsigned int dims,
                               int model_code, double epsilon, Rcpp::NumericMatrix nodes,
                               Rcpp::NumericVector weights, Rcpp::IntegerVector row_weights,
                               bool is_dichotomous, Rcpp::IntegerVector fixed_item_numbers,
                               Rcpp::NumericMatrix start, bool fixed_guessing, bool verbose);

// Latent trait estimation (EAP or MAP) from given item parameters.
Rcpp::List personfitcpp(Rcpp::IntegerMatrix responses, unsigned int dims, int model_code,
                        Rcpp::NumericMatrix zetas, Rcpp::NumericMatrix nodes,
                        Rcpp::NumericVector weights, std::string method, bool by_individuals,
                        bool is_dichotomous, Rcpp::NumericMatrix initial_traits);

namespace quenmire {

// The polytomous branch of itemfitcpp, on converted and checked arguments.
Rcpp::List itemfit_polytomous(matrix<signed char>& responses, unsigned int dims,
                              int model_code, double epsilon, matrix<double>& nodes,
                              std::vector<double>& weights, std::vector<double>& row_weights,
                              std::vector<int>& fixed_item_numbers, matrix<double>& start,
                              bool verbose);

// The polytomous branch of personfitcpp, on converted and checked arguments.
Rcpp::List personfit_polytomous(matrix<signed char>& responses, unsigned int dims,
                                int model_code, matrix<double>& zetas, matrix<double>& nodes,
                                std::vector<double>& weights, bool eap, bool by_individuals,
                                Rcpp::NumericMatrix& initial_traits);

// The result list of personfitcpp: "latent_traits", and per pattern also
// "patterns" and "freqs".
Rcpp::List latent_trait_result(std::vector<column_vector>& latent_traits, bool by_individuals,
                               matrix<signed char>& patterns, std::vector<double>& frequencies);

// Information criteria from the log-likelihood, the number k of estimated
// item parameters and the number of response rows.
inline double akaike(double loglik, double k) { return -2.0 * loglik + 2.0 * k; }
double schwarz(double loglik, double k, int examinees);

}  // namespace quenmire

#endif
