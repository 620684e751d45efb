// The polytomous branches of the calibration and scoring drivers.
#include <algorithm>

#include "convert.h"
#include "drivers.h"
#include "polytomous/estimation.h"
#include "validation.h"

namespace quenmire {

namespace {

// Gives 0 for an empty vector, which is why the callers clamp k_max - 1 at 0 before using it as a
// width.
int largest_category_count(const std::vector<int>& categories) {
    int k = 0;
    for (int c : categories) k = std::max(k, c);
    return k;
}

}  // namespace

// Fits by EM, then copies the estimates into rectangular R tables although items may differ in
// their number of categories. The parameters of items not held fixed are counted on the way,
// because aic and bic need that number.
Rcpp::List itemfit_polytomous(matrix<signed char>& responses, unsigned int dims,
                              int model_code, double epsilon, matrix<double>& nodes,
                              std::vector<double>& weights, std::vector<double>& row_weights,
                              std::vector<int>& fixed_item_numbers, matrix<double>& start,
                              bool verbose) {
    validation::check_category_codes(responses);
    polytomous::estimation fit(responses, dims, model_code, epsilon, nodes, weights,
                               row_weights, fixed_item_numbers, start);
    fit.em(verbose);

    const polytomous::estimation_data& data = fit.data;
    const int items = data.item_count;
    const int d = data.dims;
    const int p = data.model->parameters;
    const int k_max = largest_category_count(data.categories);
    // With one parameter per item type z holds no slopes, so its intercepts begin at 0; otherwise
    // they follow the d slopes.
    const int offset = p == 1 ? 0 : d;
    // The estimates rotate through three slots by iteration number: after 7 iterations they are in
    // slot 1. This must be read after em has finished.
    const std::vector<column_vector>& zeta = data.zeta[fit.get_iterations() % 3];

    // With d = 2 and k_max = 4 there are 5 columns. An item with 3 categories fills columns 0 to
    // 3, and column 4 stays NA from the fill below.
    Rcpp::NumericMatrix zetas(items, d + std::max(k_max - 1, 0));
    std::fill(zetas.begin(), zetas.end(), NA_REAL);
    double estimated = 0.0;
    for (int i = 0; i < items; ++i) {
        const column_vector& z = zeta[i];
        for (int k = 0; k < d; ++k) zetas(i, k) = p == 1 ? 1.0 : z(k);
        for (int b = 0; b + 1 < data.categories[i]; ++b) zetas(i, d + b) = z(offset + b);
        if (!data.fixed_items.count(i)) estimated += static_cast<double>(z.size());
    }

    Rcpp::List r(data.node_count);
    for (int g = 0; g < data.node_count; ++g) {
        matrix<double> counts = data.r[g];
        Rcpp::NumericMatrix host;
        // k_max is passed as the width because the rows of counts can differ in length, and
        // column_count() looks only at the first row.
        convert_matrix(counts, host, k_max);
        r[g] = host;
    }

    const double loglik = fit.log_likelihood();
    return Rcpp::List::create(
        Rcpp::Named("zetas") = zetas, Rcpp::Named("Loglik") = loglik,
        Rcpp::Named("iterations") = static_cast<double>(fit.get_iterations()),
        Rcpp::Named("r") = r, Rcpp::Named("aic") = akaike(loglik, estimated),
        Rcpp::Named("bic") = schwarz(loglik, estimated, data.examinees));
}

// Scores persons with given item parameters: the estimation is built without start values or row
// weights, the zetas are loaded into it, and em is never called. The loading has to come before
// the EAP or MAP step, which works from those parameters.
Rcpp::List personfit_polytomous(matrix<signed char>& responses, unsigned int dims,
                                int model_code, matrix<double>& zetas, matrix<double>& nodes,
                                std::vector<double>& weights, bool eap, bool by_individuals,
                                Rcpp::NumericMatrix&) {
    validation::check_category_codes(responses);
    std::vector<double> no_row_weights;
    matrix<double> no_start;
    polytomous::estimation fit(responses, dims, model_code, 0.0001, nodes, weights,
                               no_row_weights, std::vector<int>(), no_start);
    // The category counts come from the estimation object, so the expected width of zetas is known
    // only after it is constructed.
    const int k_max = largest_category_count(fit.data.categories);
    const int intercepts = std::max(k_max - 1, 0);
    // With one parameter the matrix has intercepts only, unlike the zetas from itemfit_polytomous,
    // which put d columns of 1 in front. For d = 1 and k_max = 4 that is 3 columns here against 4
    // there.
    const std::size_t columns =
        fit.data.model->parameters == 1 ? intercepts : fit.data.dims + intercepts;
    validation::check_parameter_matrix(zetas, "zetas",
                                       static_cast<std::size_t>(fit.data.item_count), columns);
    fit.load_start_values(zetas);
    if (eap)
        fit.eap_latent_traits(by_individuals);
    else
        fit.map_latent_traits(by_individuals);
    return latent_trait_result(fit.data.latent_traits, by_individuals, fit.data.patterns,
                               fit.data.frequencies);
}

}  // namespace quenmire
