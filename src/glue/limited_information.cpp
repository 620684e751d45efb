// The limited-information statistics' heavy pieces for model_fit()
// (inference/limited_information.h): the margins' covariance from the
// category probabilities at the nodes, the pair tables of the responses,
// and the quadratic form through a Cholesky factor.
#include <Rcpp.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "inference/limited_information.h"
#include "routines.h"

namespace {

[[noreturn]] void refuse(const std::string& message) { throw std::invalid_argument(message); }

std::string element(const char* name, R_xlen_t i) { return std::string(name) + "[[" + std::to_string(i + 1) + "]]"; }

// probabilities: per item a nodes x K_i matrix; density: one weight per
// node; f, g: per item a K_i x r_i and a K_i x t_i matrix; margins: one row
// per margin (unit, item1, f1, item2, f2), 1-based, item2 = 0 for a
// univariate margin (margin_design() in R/model-fit.R).
SEXP margin_covariance(SEXP probabilities_, SEXP density_, SEXP f_, SEXP g_, SEXP margins_) {
    Rcpp::List probabilities(probabilities_), f(f_), g(g_);
    Rcpp::NumericVector density(density_);
    Rcpp::IntegerMatrix margins(margins_);
    const R_xlen_t items = probabilities.size();
    if (items < 1) refuse("probabilities must hold one matrix per item");
    if (f.size() != items || g.size() != items) refuse("f and g must hold one matrix per item");
    if (margins.ncol() != 5) refuse("margins must have 5 columns (unit, item1, f1, item2, f2)");
    quenmire::inference::margin_design d;
    d.nodes = static_cast<int>(density.size());
    std::vector<Rcpp::NumericMatrix> kept;
    for (R_xlen_t i = 0; i < items; ++i) {
        Rcpp::NumericMatrix p(static_cast<SEXP>(probabilities[i]));
        Rcpp::NumericMatrix fi(static_cast<SEXP>(f[i])), gi(static_cast<SEXP>(g[i]));
        if (p.nrow() != d.nodes || p.ncol() < 2)
            refuse(element("probabilities", i) + " must have one row per node and at least 2 categories");
        if (fi.nrow() != p.ncol() || gi.nrow() != p.ncol())
            refuse(element("f", i) + " and " + element("g", i) + " must have one row per category");
        kept.push_back(p);
        d.probabilities.push_back(kept.back().begin());
        d.categories.push_back(p.ncol());
        d.f.emplace_back(fi.begin(), fi.end());
        d.g.emplace_back(gi.begin(), gi.end());
        d.f_columns.push_back(fi.ncol());
        d.g_columns.push_back(gi.ncol());
    }
    const int count = margins.nrow();
    for (int a = 0; a < count; ++a) {
        const int i = margins(a, 1) - 1, j = margins(a, 3) - 1;
        const int fi = margins(a, 2) - 1, fj = margins(a, 4) - 1;
        const std::string at = "margins[" + std::to_string(a + 1) + ", ]";
        if (i < 0 || i >= items || j >= items || (j >= 0 && j <= i)) refuse(at + " names items out of range or out of order");
        const int columns = j < 0 ? d.f_columns[static_cast<std::size_t>(i)] : d.g_columns[static_cast<std::size_t>(i)];
        if (fi < 0 || fi >= columns || (j >= 0 && (fj < 0 || fj >= d.g_columns[static_cast<std::size_t>(j)])))
            refuse(at + " names a function column out of range");
        d.first_item.push_back(i);
        d.first_column.push_back(fi);
        d.second_item.push_back(j < 0 ? -1 : j);
        d.second_column.push_back(j < 0 ? 0 : fj);
    }
    Rcpp::NumericMatrix xi(count, count);
    quenmire::inference::margin_covariance(d, density.begin(), xi.begin());
    return xi;
}

// scores: rows x items integers 0 .. K_i - 1 or NA; weights: one per row;
// categories: K_i per item.
SEXP pair_tables(SEXP scores_, SEXP weights_, SEXP categories_) {
    Rcpp::IntegerMatrix scores(scores_);
    Rcpp::NumericVector weights(weights_);
    Rcpp::IntegerVector categories(categories_);
    if (categories.size() != scores.ncol()) refuse("categories must have one value per column of scores");
    if (weights.size() != scores.nrow()) refuse("weights must have one value per row of scores");
    const long rows = scores.nrow();
    std::vector<int> k(categories.begin(), categories.end());
    std::vector<int> codes(scores.begin(), scores.end());
    int size = 0;
    for (int i = 0; i < scores.ncol(); ++i) {
        if (k[static_cast<std::size_t>(i)] == NA_INTEGER || k[static_cast<std::size_t>(i)] < 1)
            refuse("categories[" + std::to_string(i + 1) + "] must be a positive count");
        size += k[static_cast<std::size_t>(i)];
        for (long n = 0; n < rows; ++n) {
            int& c = codes[static_cast<std::size_t>(i) * static_cast<std::size_t>(rows) + static_cast<std::size_t>(n)];
            if (c == NA_INTEGER) { c = -1; continue; }
            if (c < 0 || c >= k[static_cast<std::size_t>(i)])
                refuse("scores[" + std::to_string(n + 1) + ", " + std::to_string(i + 1) + "] is outside the item's scores 0 ... " +
                       std::to_string(k[static_cast<std::size_t>(i)] - 1));
        }
    }
    Rcpp::NumericMatrix out(size, size);
    quenmire::inference::pair_tables(codes.data(), rows, weights.begin(), k, out.begin());
    return out;
}

// xi: n x n covariance; delta: n x q Jacobian; residual: n values. NA where
// the factor fails or xi is nearly singular.
SEXP margin_quadratic_form(SEXP xi_, SEXP delta_, SEXP residual_) {
    Rcpp::NumericMatrix xi_r(xi_), delta_r(delta_);
    Rcpp::NumericVector residual_r(residual_);
    const int n = xi_r.nrow();
    if (xi_r.ncol() != n) refuse("xi must be square");
    if (delta_r.nrow() != n || residual_r.size() != n) refuse("delta and residual must have one row per row of xi");
    std::vector<double> xi(xi_r.begin(), xi_r.end()), delta(delta_r.begin(), delta_r.end()),
        residual(residual_r.begin(), residual_r.end());
    double value = NA_REAL;
    if (!quenmire::inference::cholesky_quadratic_form(n, delta_r.ncol(), xi.data(), delta.data(), residual.data(), value))
        value = NA_REAL;
    return Rcpp::wrap(value);
}

}  // namespace

RcppExport SEXP Quenmire_margin_covariance(SEXP probabilities, SEXP density, SEXP f, SEXP g, SEXP margins) {
    BEGIN_RCPP
    return margin_covariance(probabilities, density, f, g, margins);
    END_RCPP
}

RcppExport SEXP Quenmire_pair_tables(SEXP scores, SEXP weights, SEXP categories) {
    BEGIN_RCPP
    return pair_tables(scores, weights, categories);
    END_RCPP
}

RcppExport SEXP Quenmire_margin_quadratic_form(SEXP xi, SEXP delta, SEXP residual) {
    BEGIN_RCPP
    return margin_quadratic_form(xi, delta, residual);
    END_RCPP
}
