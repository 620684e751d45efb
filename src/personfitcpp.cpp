/*
 * Estimates latent traits for given item parameters, without running EM. The R inputs are
 * converted and checked first, then polytomous data go to their own routine while dichotomous data
 * are handled here: an estimation object is built, the supplied parameters are loaded into it, and
 * its EAP or MAP step fills the traits that latent_trait_result packs into an R list.
 */
#include "convert.h"
#include "dichotomous/estimation.h"
#include "drivers.h"
#include "validation.h"

using namespace quenmire;

namespace quenmire {

Rcpp::List latent_trait_result(std::vector<column_vector>& latent_traits, bool by_individuals,
                               matrix<signed char>& patterns, std::vector<double>& frequencies) {
    Rcpp::NumericMatrix traits;
    convert_matrix(latent_traits, traits);
    // With one trait vector per response row, the pattern table would not line up with the traits,
    // so the list holds the traits alone.
    if (by_individuals) return Rcpp::List::create(Rcpp::Named("latent_traits") = traits);
    Rcpp::NumericMatrix host_patterns;
    convert_matrix(patterns, host_patterns);
    Rcpp::IntegerVector freqs;
    convert_vector(frequencies, freqs);
    return Rcpp::List::create(Rcpp::Named("latent_traits") = traits,
                              Rcpp::Named("patterns") = host_patterns,
                              Rcpp::Named("freqs") = freqs);
}

}  // namespace quenmire

Rcpp::List personfitcpp(Rcpp::IntegerMatrix responses, unsigned int dims, int model_code,
                        Rcpp::NumericMatrix zetas, Rcpp::NumericMatrix nodes,
                        Rcpp::NumericVector weights, std::string method, bool by_individuals,
                        bool is_dichotomous, Rcpp::NumericMatrix initial_traits) {
    matrix<signed char> data_responses;
    matrix<double> data_zetas, data_nodes;
    std::vector<double> data_weights;
    convert_matrix(responses, data_responses);
    convert_matrix(zetas, data_zetas);
    convert_matrix(nodes, data_nodes);
    convert_vector(weights, data_weights);

    const int d = static_cast<int>(dims);
    validation::check_dims(d);
    validation::check_responses(data_responses);
    validation::check_grid(data_nodes, data_weights, d);
    // Any method string other than exactly "EAP" selects MAP.
    const bool eap = method == "EAP";

    if (!is_dichotomous)
        return personfit_polytomous(data_responses, dims, model_code, data_zetas, data_nodes,
                                    data_weights, eap, by_individuals, initial_traits);

    std::vector<double> no_row_weights;
    matrix<double> no_start;
    dichotomous::estimation fit(data_responses, dims, model_code, 0.0001, data_nodes,
                                data_weights, no_row_weights, std::vector<int>(), no_start,
                                false, true);
    // The expected width follows the model: with d = 2, a three-parameter model needs 4 columns
    // and the others 3. The check has to wait until the estimation exists, since the model and the
    // item count are read from it.
    const std::size_t columns = fit.data.model->parameters == 3 ? d + 2 : d + 1;
    validation::check_parameter_matrix(data_zetas, "zetas",
                                       static_cast<std::size_t>(fit.data.item_count), columns);
    fit.load_start_values(data_zetas);

    if (eap) {
        fit.eap_latent_traits(by_individuals);
    } else {
        // The caller's traits must be in place before the MAP call; the EAP branch does not read
        // them.
        convert_matrix(initial_traits, fit.data.latent_traits);
        fit.map_latent_traits(by_individuals);
    }
    return latent_trait_result(fit.data.latent_traits, by_individuals, fit.data.patterns,
                               fit.data.frequencies);
}
