// The grid and the latent distribution from the front end's arguments,
// and the latent distribution's estimates for the result lists.
#include <Rcpp.h>

#include <cmath>
#include <string>
#include <vector>

#include "glue/arguments.h"

namespace quenmire {
namespace glue {

void grid(Rcpp::NumericMatrix nodes, Rcpp::NumericVector weights, int dims,
          matrix<double>& node_rows, std::vector<double>& node_weights) {
    if (nodes.ncol() != dims) refuse("nodes must have one column per dimension");
    if (nodes.nrow() < 1 || weights.size() != nodes.nrow())
        refuse("weights must have one value per node");
    node_rows = matrix<double>(nodes.nrow(), dims);
    for (int g = 0; g < nodes.nrow(); ++g)
        for (int k = 0; k < dims; ++k) {
            const double v = nodes(g, k);
            if (!std::isfinite(v)) refuse("nodes must be finite");
            node_rows.rows[static_cast<std::size_t>(g)][static_cast<std::size_t>(k)] = v;
        }
    double total = 0.0;
    for (double w : weights) {
        if (!(w >= 0.0) || !std::isfinite(w)) refuse("weights must be finite and not negative");
        total += w;
    }
    if (!(total > 0.0)) refuse("weights must not all be 0");
    node_weights.assign(weights.begin(), weights.end());
}

// The starting angle of every coefficient of a Davidian curve (radians).
constexpr double davidian_start_angle = 0.1;

// Histogram densities from the attributes of the front end's latent matrix:
// "histogram", a G x groups matrix of node weights, makes every group's
// density that histogram (one dimension; the grid's nodes increasing and
// equally spaced); "histogram_step", one integer per group (0 fixed, 1
// estimated, 2 estimated and standardised), "smoothing", the kernel
// passes of the estimates, and "davidian", the degree of the Davidian
// curves that the estimated groups take in place of a free histogram.
// Without "histogram" the groups are normal.
void add_histograms(engine::latent_distribution& latent, Rcpp::NumericMatrix rows,
                    const matrix<double>& nodes, int dims) {
    const SEXP weights = Rf_getAttrib(rows, Rf_install("histogram"));
    if (Rf_isNull(weights)) return;
    if (TYPEOF(weights) != REALSXP || !Rf_isMatrix(weights)) refuse("histogram must be a numeric matrix");
    if (dims != 1) refuse("histogram densities are for one dimension");
    const Rcpp::NumericMatrix w(weights);
    const int count = latent.groups();
    const int g_count = static_cast<int>(nodes.rows.size());
    if (w.ncol() != count || w.nrow() != g_count)
        refuse("histogram must have one row per node and one column per group");
    if (g_count < 3) refuse("a histogram density needs a grid of at least 3 nodes");
    latent.histogram_nodes.clear();
    for (const std::vector<double>& r : nodes.rows) latent.histogram_nodes.push_back(r[0]);
    const std::vector<double>& x = latent.histogram_nodes;
    const double h = (x.back() - x.front()) / (g_count - 1);
    for (int g = 1; g < g_count; ++g)
        if (!(std::fabs(x[static_cast<std::size_t>(g)] - x[static_cast<std::size_t>(g - 1)] - h) <= 1e-8 * std::max(1.0, std::fabs(h))) || !(h > 0.0))
            refuse("a histogram density needs nodes that increase in equal steps");
    latent.histogram.assign(static_cast<std::size_t>(count), std::vector<double>());
    latent.histogram_step.assign(static_cast<std::size_t>(count), 0);
    for (int k = 0; k < count; ++k) {
        std::vector<double>& h = latent.histogram[static_cast<std::size_t>(k)];
        double total = 0.0;
        for (int g = 0; g < w.nrow(); ++g) {
            const double v = w(g, k);
            if (!(v >= 0.0) || !std::isfinite(v)) refuse("histogram weights must be finite and not negative");
            h.push_back(v);
            total += v;
        }
        if (!(total > 0.0)) refuse("histogram " + std::to_string(k + 1) + " has weights that are all 0");
        for (double& v : h) v /= total;
    }
    const SEXP steps = Rf_getAttrib(rows, Rf_install("histogram_step"));
    if (!Rf_isNull(steps)) {
        if (TYPEOF(steps) != INTSXP || Rf_length(steps) != count)
            refuse("histogram_step must have one integer per group");
        for (int k = 0; k < count; ++k) {
            const int v = INTEGER(steps)[k];
            if (v != 0 && v != 1 && v != 2) refuse("histogram_step must be 0, 1 or 2");
            latent.histogram_step[static_cast<std::size_t>(k)] = static_cast<char>(v);
        }
    }
    const SEXP passes = Rf_getAttrib(rows, Rf_install("smoothing"));
    if (!Rf_isNull(passes)) latent.smoothing = whole_number(passes, "density_smooth", 0, 1000);
    const SEXP degree = Rf_getAttrib(rows, Rf_install("davidian"));
    if (!Rf_isNull(degree)) {
        const int k = whole_number(degree, "density_degree", 1, 10);
        latent.davidian.assign(static_cast<std::size_t>(count), column_vector());
        for (int g = 0; g < count; ++g) {
            if (!latent.histogram_step[static_cast<std::size_t>(g)]) continue;
            // All angles 0 is the normal, but also a stationary point of
            // the latent step: to first order the linear and quadratic
            // terms only move and stretch the curve, which the
            // standardisation undoes. The search starts off it.
            column_vector angles(k);
            angles = davidian_start_angle;
            latent.davidian[static_cast<std::size_t>(g)] = angles;
        }
    }
}

// A latent regression from the attributes of the front end's latent
// matrix: "covariates", one row per response row (N x p), "coefficients"
// (p x d, the start) and "coefficient_free" (p x d logical). Without
// "covariates" there is none.
void add_regression(standard::latent_setup& setup, Rcpp::NumericMatrix rows, int dims, std::size_t n) {
    const SEXP x = Rf_getAttrib(rows, Rf_install("covariates"));
    if (Rf_isNull(x)) return;
    const SEXP b = Rf_getAttrib(rows, Rf_install("coefficients"));
    const SEXP f = Rf_getAttrib(rows, Rf_install("coefficient_free"));
    if (TYPEOF(x) != REALSXP || !Rf_isMatrix(x) || TYPEOF(b) != REALSXP || !Rf_isMatrix(b) ||
        TYPEOF(f) != LGLSXP || !Rf_isMatrix(f))
        refuse("the latent regression needs numeric covariates and coefficients and logical coefficient_free matrices");
    const Rcpp::NumericMatrix covariates(x), coefficients(b);
    const Rcpp::LogicalMatrix free(f);
    const int p = covariates.ncol();
    if (p < 1) refuse("the latent regression needs at least one covariate");
    if (static_cast<std::size_t>(covariates.nrow()) != n)
        refuse("covariates must have one row per response row (" + std::to_string(n) + "), not " +
               std::to_string(covariates.nrow()));
    if (coefficients.nrow() != p || coefficients.ncol() != dims || free.nrow() != p || free.ncol() != dims)
        refuse("coefficients and coefficient_free must have one row per covariate and one column per dimension");
    engine::latent_regression& r = setup.regression;
    r.covariate_count = p;
    r.dims = dims;
    r.covariates.resize(n * static_cast<std::size_t>(p));
    for (std::size_t l = 0; l < n; ++l)
        for (int j = 0; j < p; ++j) {
            const double v = covariates(static_cast<int>(l), j);
            if (!std::isfinite(v))
                refuse("covariate " + std::to_string(j + 1) + " of row " + std::to_string(l + 1) + " is not finite");
            r.covariates[l * static_cast<std::size_t>(p) + static_cast<std::size_t>(j)] = v;
        }
    r.coefficients.resize(static_cast<std::size_t>(p) * dims);
    r.free.resize(static_cast<std::size_t>(p) * dims);
    for (int j = 0; j < p; ++j)
        for (int k = 0; k < dims; ++k) {
            if (!std::isfinite(coefficients(j, k))) refuse("coefficients must be finite");
            r.coefficients[static_cast<std::size_t>(j) * dims + k] = coefficients(j, k);
            r.free[static_cast<std::size_t>(j) * dims + k] = free(j, k) == TRUE ? 1 : 0;
        }
    // The columns' names, for the core's messages.
    const SEXP names = Rf_getAttrib(rows, Rf_install("covariate_names"));
    if (TYPEOF(names) == STRSXP && Rf_length(names) == p)
        for (int j = 0; j < p; ++j) r.names.emplace_back(CHAR(STRING_ELT(names, j)));
    for (const std::vector<char>& group : setup.distribution.free)
        for (int k = 0; k < dims; ++k)
            if (group[static_cast<std::size_t>(k)]) refuse("with a latent regression the groups' means are coefficients, not free latent entries");
    if (setup.distribution.is_histogram(0)) refuse("a latent regression takes normal residuals, not a histogram density");
}

// The point set's log density from the attribute "point_density" of the
// front end's latent matrix (one finite value per node; see
// engine::latent_distribution::point_density): present when the nodes are
// quasi-Monte Carlo points rather than a grid.
void add_point_density(engine::latent_distribution& latent, Rcpp::NumericMatrix rows,
                       const matrix<double>& nodes) {
    const SEXP density = Rf_getAttrib(rows, Rf_install("point_density"));
    if (Rf_isNull(density)) return;
    if (TYPEOF(density) != REALSXP || static_cast<std::size_t>(Rf_length(density)) != nodes.rows.size())
        refuse("point_density must have one number per node");
    latent.point_density.assign(REAL(density), REAL(density) + Rf_length(density));
    for (double v : latent.point_density)
        if (!std::isfinite(v)) refuse("point_density must be finite");
}

// The groups of the rows and the latent distribution from the front end:
// `latent` holds one parameter vector per group (rows; see
// engine/latent_distribution.h), `free` the same shape of flags (0 x 0: none
// free); `groups` is empty (one group) or one 0-based group per row. A
// latent matrix of 0 rows leaves the grid's weights as they are.
standard::latent_setup latent_model(const matrix<double>& nodes, Rcpp::IntegerVector groups,
                                    Rcpp::NumericMatrix latent, Rcpp::LogicalMatrix free, int dims,
                                    std::size_t rows) {
    standard::latent_setup setup;
    const int count = latent.nrow();
    if (count == 0) {
        if (groups.size() != 0) refuse("groups need a latent distribution per group");
        return setup;
    }
    const long length = engine::latent_distribution::length(dims);
    if (latent.ncol() != length)
        refuse("latent must have " + std::to_string(length) + " columns for dims = " + std::to_string(dims));
    if (count > 127) refuse("there can be at most 127 groups");
    const bool flags = free.nrow() != 0 || free.ncol() != 0;
    if (flags && (free.nrow() != count || free.ncol() != length))
        refuse("latent_free must have the shape of latent");
    setup.distribution = engine::latent_distribution(dims, count);
    for (int k = 0; k < count; ++k)
        for (long e = 0; e < length; ++e) {
            const double v = latent(k, static_cast<int>(e));
            if (!std::isfinite(v)) refuse("latent must be finite");
            setup.distribution.parameters[static_cast<std::size_t>(k)](e) = v;
            setup.distribution.free[static_cast<std::size_t>(k)][static_cast<std::size_t>(e)] =
                flags && free(k, static_cast<int>(e)) == TRUE ? 1 : 0;
        }
    add_histograms(setup.distribution, latent, nodes, dims);
    add_regression(setup, latent, dims, rows);
    add_point_density(setup.distribution, latent, nodes);
    // No rows at all: the process that runs the EM on counts from the shards.
    if (groups.size() == 0) {
        if (count > 1 && rows > 0) refuse("several latent groups need a group for every row");
        return setup;
    }
    if (static_cast<std::size_t>(groups.size()) != rows) refuse("groups must have one value per row");
    std::vector<int> seen(static_cast<std::size_t>(count), 0);
    for (int g : groups) {
        if (g == NA_INTEGER || g < 0 || g >= count)
            refuse("groups must be whole numbers from 0 to " + std::to_string(count - 1));
        seen[static_cast<std::size_t>(g)] = 1;
    }
    for (int k = 0; k < count; ++k)
        if (!seen[static_cast<std::size_t>(k)]) refuse("group " + std::to_string(k + 1) + " has no examinees");
    setup.row_groups.assign(groups.begin(), groups.end());
    return setup;
}

// Every group's parameter vector, one row per group.
Rcpp::NumericMatrix latent_parameters(const engine::latent_distribution& latent) {
    Rcpp::NumericMatrix parameters(latent.groups(), static_cast<int>(engine::latent_distribution::length(latent.dims())));
    for (int k = 0; k < latent.groups(); ++k)
        for (long e = 0; e < parameters.ncol(); ++e)
            parameters(k, static_cast<int>(e)) = latent.parameters[static_cast<std::size_t>(k)](e);
    return parameters;
}

// Each group's means (groups x d) and covariance matrices (d x d x groups);
// with histogram densities also their weights (G x groups).
Rcpp::List latent_moments(const engine::latent_distribution& latent) {
    const int d = latent.dims();
    const int count = latent.groups();
    Rcpp::NumericMatrix means(count, d);
    Rcpp::NumericVector covariances(static_cast<R_xlen_t>(d) * d * count);
    covariances.attr("dim") = Rcpp::IntegerVector::create(d, d, count);
    std::vector<double> mean, cov;
    for (int k = 0; k < count; ++k) {
        latent.moments(k, mean, cov);
        for (int i = 0; i < d; ++i) {
            means(k, i) = mean[static_cast<std::size_t>(i)];
            for (int j = 0; j < d; ++j)
                covariances[static_cast<R_xlen_t>(k) * d * d + static_cast<R_xlen_t>(j) * d + i] =
                    cov[static_cast<std::size_t>(i * d + j)];
        }
    }
    Rcpp::List out = Rcpp::List::create(Rcpp::Named("parameters") = latent_parameters(latent),
                                        Rcpp::Named("means") = means, Rcpp::Named("covariances") = covariances);
    if (latent.is_histogram(0)) {
        const int g_count = static_cast<int>(latent.histogram_nodes.size());
        Rcpp::NumericMatrix histogram(g_count, count);
        for (int k = 0; k < count; ++k)
            for (int g = 0; g < g_count; ++g)
                histogram(g, k) = latent.histogram[static_cast<std::size_t>(k)][static_cast<std::size_t>(g)];
        out["histogram"] = histogram;
    }
    if (!latent.davidian.empty() && latent.davidian[0].size() > 0) {
        const long k = latent.davidian[0].size();
        Rcpp::NumericMatrix coefficients(count, static_cast<int>(k + 1));
        for (int g = 0; g < count; ++g) {
            const column_vector& angles = latent.davidian[static_cast<std::size_t>(g)];
            column_vector q(2 + k);
            q = 0.0;
            for (long i = 0; i < angles.size(); ++i) q(2 + i) = angles(i);
            const std::vector<double> m = engine::latent_distribution::davidian_coefficients(q, k);
            for (long i = 0; i <= k; ++i) coefficients(g, static_cast<int>(i)) = m[static_cast<std::size_t>(i)];
        }
        out["davidian"] = coefficients;
    }
    return out;
}

}  // namespace glue
}  // namespace quenmire
