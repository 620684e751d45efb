/*
 * Runs the calibration for R: arguments are copied into library containers, an estimation is built
 * from them and fitted by EM, and the item parameters, counts and log-likelihood go back as a
 * list. Results are read only after em, since the final iteration count selects the slot of zeta
 * that holds the estimates. Polytomous responses leave itemfitcpp early for itemfit_polytomous,
 * whereas itemfitcpp_bayesian answers them with an empty list. Both drivers share the argument
 * struct and the table builders, and differ in the constructor flags and in where the guessing
 * logit comes from.
 */
#include <cmath>

#include "convert.h"
#include "dichotomous/estimation.h"
#include "drivers.h"
#include "validation.h"

namespace quenmire {

// Bayesian information criterion, smaller being better. With loglik = -100, k = 4 and 50 examinees
// it is 200 + 4 * 3.912 = 215.65. examinees must be positive, as the logarithm of 0 is minus
// infinity.
double schwarz(double loglik, double k, int examinees) {
    return -2.0 * loglik + k * std::log(static_cast<double>(examinees));
}

namespace {

// "zetas" of a dichotomous estimation: row i holds d slopes, the intercept
// and the guessing parameter on the probability scale. `guessing` gives the
// guessing logit of item i for the three-parameter layouts.
template <typename Guessing>
Rcpp::NumericMatrix dichotomous_zetas(const dichotomous::estimation& fit, Guessing guessing) {
    const dichotomous::estimation_data& data = fit.data;
    const int items = data.item_count;
    const int d = data.dims;
    const int p = data.model->parameters;
    // Slot of the latest estimates among the three that rotate; 8 iterations lead to slot 2.
    const std::vector<column_vector>& zeta = data.zeta[fit.get_iterations() % 3];
    // The width is d + 2 for every model, so R sees one layout and the columns a model lacks get
    // constants.
    Rcpp::NumericMatrix zetas(items, d + 2);
    for (int i = 0; i < items; ++i) {
        const column_vector& z = zeta[i];
        // The one-parameter vector holds just the intercept, at position 0 and not d; the slopes
        // are reported as 1.
        if (p == 1) {
            for (int k = 0; k < d; ++k) zetas(i, k) = 1.0;
            zetas(i, d) = z(0);
            zetas(i, d + 1) = 0.0;
        } else {
            for (int k = 0; k < d; ++k) zetas(i, k) = z(k);
            zetas(i, d) = z(d);
            // guessing is called only when p == 3, so a callback that reads z(d + 1) never touches
            // the shorter vectors of other models. A logit of 0 becomes 0.5.
            zetas(i, d + 1) = p == 3 ? dichotomous::logistic(guessing(i, z)) : 0.0;
        }
    }
    return zetas;
}

// r_gj of every item, item-major (I x G).
std::vector<double> correct_counts(const dichotomous::estimation_data& data) {
    std::vector<double> r;
    // Both factors are widened before multiplying, so a large table cannot overflow int.
    r.reserve(static_cast<std::size_t>(data.item_count) * static_cast<std::size_t>(data.node_count));
    // Items are laid end to end: with 3 nodes, item 2 takes positions 6 to 8. convert_table is
    // given the dimensions in this same order, nodes first.
    for (int j = 0; j < data.item_count; ++j)
        r.insert(r.end(), data.r_row(j), data.r_row(j) + data.node_count);
    return r;
}

// Number of item parameters estimated: the zeta lengths of the items that
// are not held fixed.
double estimated_parameters(const std::vector<column_vector>& zeta,
                            const std::set<int>& fixed_items) {
    // Ten items with vectors of length 3, two of them fixed, give 8 * 3 = 24.
    double k = 0.0;
    for (std::size_t i = 0; i < zeta.size(); ++i)
        if (!fixed_items.count(static_cast<int>(i))) k += static_cast<double>(zeta[i].size());
    return k;
}

// The calibration drivers' arguments, copied into library containers.
struct calibration_arguments {
    matrix<signed char> responses;
    matrix<double> nodes, start;
    std::vector<double> weights, row_weights;
    std::vector<int> fixed;

    // A template because row_weights arrives as a numeric vector in itemfitcpp and as an integer
    // vector in itemfitcpp_bayesian; both end up as double.
    template <typename RowWeights>
    calibration_arguments(Rcpp::IntegerMatrix& host_responses, Rcpp::NumericMatrix& host_nodes,
                          Rcpp::NumericVector& host_weights, RowWeights& host_row_weights,
                          Rcpp::IntegerVector& host_fixed, Rcpp::NumericMatrix& host_start) {
        convert_matrix(host_responses, responses);
        convert_matrix(host_nodes, nodes);
        convert_matrix(host_start, start);
        convert_vector(host_weights, weights);
        convert_vector(host_row_weights, row_weights);
        convert_vector(host_fixed, fixed);
    }

    // Kept apart from the constructor so that a driver can return between copying and checking.
    // The start matrix is not among the values checked.
    void check(unsigned int dims) const {
        validation::check_calibration(responses, static_cast<int>(dims), nodes, weights,
                                      row_weights, fixed);
    }
};

}  // namespace

}  // namespace quenmire

using namespace quenmire;

Rcpp::List itemfitcpp(Rcpp::IntegerMatrix responses, unsigned int dims, int model_code,
                      double epsilon, Rcpp::NumericMatrix nodes, Rcpp::NumericVector weights,
                      Rcpp::NumericVector row_weights, bool is_dichotomous,
                      Rcpp::IntegerVector fixed_item_numbers, Rcpp::NumericMatrix start,
                      bool verbose) {
    // Declared before the estimation and therefore destroyed after it, so the containers outlive
    // fit even if it refers to them.
    calibration_arguments args(responses, nodes, weights, row_weights, fixed_item_numbers, start);

    // Comes before the branch, so dichotomous and polytomous data pass the same check.
    args.check(dims);
    if (!is_dichotomous)
        return itemfit_polytomous(args.responses, dims, model_code, epsilon, args.nodes,
                                  args.weights, args.row_weights, args.fixed, args.start,
                                  verbose);

    // The last two flags are what sets this call apart from the one in itemfitcpp_bayesian, which
    // passes true and its own fixed_guessing.
    dichotomous::estimation fit(args.responses, dims, model_code, epsilon, args.nodes,
                                args.weights, args.row_weights, args.fixed, args.start, false,
                                true);
    fit.em(verbose);

    const dichotomous::estimation_data& data = fit.data;
    // The guessing logit follows the d slopes and the intercept, hence position d + 1.
    Rcpp::NumericMatrix zetas = dichotomous_zetas(
        fit, [&](int, const column_vector& z) { return z(data.dims + 1); });
    Rcpp::NumericMatrix r;
    convert_table(correct_counts(data), data.node_count, data.item_count, r);
    std::vector<double> f = data.totals;
    Rcpp::NumericVector host_f;
    convert_vector(f, host_f);

    const double loglik = fit.log_likelihood();
    // Uses the slot that zetas was filled from. A guessing parameter counts towards k because it
    // is part of the vector's length.
    const double k = estimated_parameters(data.zeta[fit.get_iterations() % 3], data.fixed_items);
    return Rcpp::List::create(
        Rcpp::Named("zetas") = zetas, Rcpp::Named("Loglik") = loglik,
        Rcpp::Named("iterations") = static_cast<double>(fit.get_iterations()),
        Rcpp::Named("r") = r, Rcpp::Named("f") = host_f,
        Rcpp::Named("aic") = akaike(loglik, k),
        Rcpp::Named("bic") = schwarz(loglik, k, data.examinees));
}

Rcpp::List itemfitcpp_bayesian(Rcpp::IntegerMatrix responses, unsigned int dims,
                               int model_code, double epsilon, Rcpp::NumericMatrix nodes,
                               Rcpp::NumericVector weights, Rcpp::IntegerVector row_weights,
                               bool is_dichotomous, Rcpp::IntegerVector fixed_item_numbers,
                               Rcpp::NumericMatrix start, bool fixed_guessing, bool verbose) {
    calibration_arguments args(responses, nodes, weights, row_weights, fixed_item_numbers, start);
    // Returns before any check, so polytomous input yields an empty list and no validation error.
    if (!is_dichotomous) return Rcpp::List();

    args.check(dims);
    validation::check_bayesian_model_code(model_code);

    dichotomous::estimation fit(args.responses, dims, model_code, epsilon, args.nodes,
                                args.weights, args.row_weights, args.fixed, args.start, true,
                                fixed_guessing);
    fit.em(verbose);

    const dichotomous::estimation_data& data = fit.data;
    // When guessing is fixed, its logit is taken from the item's prior mean at position d + 1 and
    // not from z; otherwise the estimate is used. Either way dichotomous_zetas turns it into a
    // probability.
    Rcpp::NumericMatrix zetas = dichotomous_zetas(fit, [&](int i, const column_vector& z) {
        return data.fixed_guessing ? data.prior_means.at(i, data.dims + 1) : z(data.dims + 1);
    });
    Rcpp::NumericMatrix r;
    convert_table(correct_counts(data), data.node_count, data.item_count, r);
    std::vector<double> f = data.totals;
    Rcpp::NumericVector host_f;
    convert_vector(f, host_f);
    const double loglik = fit.log_likelihood();
    // Unlike the list from itemfitcpp, this one carries no aic or bic, so the free parameters are
    // not counted here.
    return Rcpp::List::create(
        Rcpp::Named("zetas") = zetas, Rcpp::Named("Loglik") = loglik,
        Rcpp::Named("iterations") = static_cast<double>(fit.get_iterations()),
        Rcpp::Named("r") = r, Rcpp::Named("f") = host_f);
}
