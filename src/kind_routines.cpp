// What the front end asks of the item kinds themselves, outside a fit:
// category probabilities and their derivatives at trait points (plots,
// information, fit statistics, simulation), the names of each kind's
// parameters, and each kind's starting values. Every formula is the kind's
// own (src/standard/kind_*.cpp), so R holds no copy of one.
#include <Rcpp.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "numeric/item_formulas.h"
#include "numeric/task_team.h"
#include "routines.h"
#include "standard/description.h"
#include "standard/kind.h"

namespace standard = quenmire::standard;
using quenmire::column_vector;

namespace {

[[noreturn]] void refuse(const std::string& message) { throw std::invalid_argument(message); }

std::string cell(const char* name, int i, long k) {
    return std::string(name) + "[" + std::to_string(i + 1) + ", " + std::to_string(k + 1) + "]";
}

// One item's kind and shape, checked.
struct item_shape {
    const standard::kind* kind;
    standard::shape shape;
};

std::vector<item_shape> read_items(Rcpp::CharacterVector kinds, Rcpp::IntegerVector categories,
                                   int dims) {
    if (dims < 1) refuse("dims must be at least 1");
    if (categories.size() != kinds.size()) refuse("categories must have one value per item");
    std::vector<item_shape> items;
    for (R_xlen_t i = 0; i < kinds.size(); ++i) {
        const standard::kind& k = standard::kind_of(standard::item_kind_named(Rcpp::as<std::string>(kinds[i])));
        const int K = categories[i];
        const std::string which = "item " + std::to_string(i + 1);
        if (K == NA_INTEGER || K < 2 || K > quenmire::max_categories)
            refuse(which + " must have 2 to " + std::to_string(quenmire::max_categories) +
                   " categories");
        if (k.fixed_categories() > 0 && K != k.fixed_categories())
            refuse(which + " is of a kind with " + std::to_string(k.fixed_categories()) +
                   " categories, not " + std::to_string(K));
        items.push_back({&k, standard::shape{dims, K}});
    }
    return items;
}

// An item's parameter vector from row i of a matrix in the front end's
// layout: finite values, and probabilities (guessing, upper asymptote) in
// [0, 1], which the kind reads as logits; 0 and 1, where estimates can
// end, are the infinite logits whose probabilities are 0 and 1.
column_vector item_parameters(const item_shape& item, Rcpp::NumericMatrix p, int i) {
    const long length = item.kind->length(item.shape);
    if (p.ncol() < length)
        refuse("parameters has " + std::to_string(p.ncol()) + " columns, but item " +
               std::to_string(i + 1) + " has " + std::to_string(length) + " parameters");
    column_vector z(length);
    for (long k = 0; k < length; ++k) {
        const double v = p(i, static_cast<int>(k));
        if (item.kind->probability_entry(item.shape, k)) {
            if (!(v >= 0.0 && v <= 1.0))
                refuse(cell("parameters", i, k) + ", a probability (guessing or upper asymptote), must lie in [0, 1]");
            z(k) = v == 0.0 ? -std::numeric_limits<double>::infinity()
                   : v == 1.0 ? std::numeric_limits<double>::infinity()
                              : std::log(v / (1.0 - v));
        } else {
            if (!std::isfinite(v)) refuse(cell("parameters", i, k) + " must be finite");
            z(k) = v;
        }
    }
    return z;
}

// The arguments of the routines that take responses at given traits
// (score_moments, mean_square_sums): the items, their parameters in the
// front end's layout, theta (examinees x dims) and the scores (examinees x
// items), read and their sizes checked alike.
struct scored_items {
    Rcpp::NumericMatrix theta;
    std::vector<item_shape> items;
    Rcpp::NumericMatrix parameters;
    Rcpp::IntegerMatrix scores;
    int dims = 0, n = 0, count = 0;
};

scored_items read_scored_items(SEXP kinds_, SEXP categories_, SEXP parameters_, SEXP theta_, SEXP scores_) {
    scored_items a;
    a.theta = Rcpp::NumericMatrix(theta_);
    a.dims = a.theta.ncol();
    a.items = read_items(Rcpp::CharacterVector(kinds_), Rcpp::IntegerVector(categories_), a.dims);
    a.parameters = Rcpp::NumericMatrix(parameters_);
    a.scores = Rcpp::IntegerMatrix(scores_);
    a.n = a.theta.nrow();
    a.count = static_cast<int>(a.items.size());
    if (a.parameters.nrow() != a.count) refuse("parameters must have one row per item");
    if (a.scores.nrow() != a.n || a.scores.ncol() != a.count)
        refuse("scores must have one row per row of theta and one column per item");
    return a;
}

// The items' parameter vectors (item_parameters() of each row).
std::vector<column_vector> parameter_vectors(const scored_items& a) {
    std::vector<column_vector> zeta;
    for (int i = 0; i < a.count; ++i)
        zeta.push_back(item_parameters(a.items[static_cast<std::size_t>(i)], a.parameters, i));
    return zeta;
}

SEXP item_probabilities(SEXP kinds_, SEXP categories_, SEXP parameters_, SEXP theta_,
                        SEXP direction_) {
    Rcpp::NumericMatrix theta(theta_);
    const int dims = theta.ncol();
    const std::vector<item_shape> items =
        read_items(Rcpp::CharacterVector(kinds_), Rcpp::IntegerVector(categories_), dims);
    Rcpp::NumericMatrix parameters(parameters_);
    if (parameters.nrow() != static_cast<int>(items.size()))
        refuse("parameters must have one row per item");
    Rcpp::NumericVector direction_r(direction_);
    const bool slopes = direction_r.size() > 0;
    if (slopes && direction_r.size() != dims) refuse("direction must have one value per dimension");
    const std::vector<double> direction(direction_r.begin(), direction_r.end());
    const int n = theta.nrow();
    for (int r = 0; r < n; ++r)
        for (int k = 0; k < dims; ++k)
            if (!std::isfinite(theta(r, k))) refuse(cell("theta", r, k) + " must be finite");

    Rcpp::List out(static_cast<R_xlen_t>(items.size()));
    std::vector<double> point(static_cast<std::size_t>(dims));
    std::vector<double> unused(static_cast<std::size_t>(quenmire::max_categories));
    for (std::size_t i = 0; i < items.size(); ++i) {
        const item_shape& item = items[i];
        const column_vector z = item_parameters(item, parameters, static_cast<int>(i));
        const int K = item.shape.categories;
        Rcpp::NumericMatrix p(n, K);
        Rcpp::NumericMatrix dp(slopes ? n : 0, slopes ? K : 0);
        for (int r = 0; r < n; ++r) {
            for (int k = 0; k < dims; ++k) point[static_cast<std::size_t>(k)] = theta(r, k);
            // Column-major: category c of point r at r + c * n.
            if (slopes)
                item.kind->probability_slopes(item.shape, point, z, direction, &p[r], &dp[r], n);
            else
                item.kind->probabilities(item.shape, point, z, &p[r], n);
        }
        if (slopes) p.attr("derivative") = dp;
        out[static_cast<R_xlen_t>(i)] = p;
    }
    return out;
}

// Per examinee (row of theta) and item, the moments of the item score at
// the examinee's trait that the person- and item-fit statistics use: its
// expected value, variance and fourth central moment, the log probability
// of the response given (NA where none), and the mean and variance of the
// log probability of a response. `scores` holds the responses (0-based
// categories, NA where missing), examinees x items.
SEXP score_moments(SEXP kinds_, SEXP categories_, SEXP parameters_, SEXP theta_, SEXP scores_) {
    const scored_items a = read_scored_items(kinds_, categories_, parameters_, theta_, scores_);
    const Rcpp::NumericMatrix& theta = a.theta;
    const Rcpp::IntegerMatrix& scores = a.scores;
    const std::vector<item_shape>& items = a.items;
    const int dims = a.dims, n = a.n, count = a.count;
    Rcpp::NumericMatrix expected(n, count), variance(n, count), kurtosis(n, count), logp(n, count),
        logp_mean(n, count), logp_variance(n, count);
    const std::vector<column_vector> zeta = parameter_vectors(a);
    // Rows are independent and every cell is written by one task; the
    // kinds' probabilities allocate nothing and throw nothing.
    double work = 0.0;
    for (const item_shape& item : items) work += static_cast<double>(n) * item.shape.categories;
    const int team = quenmire::team_for(work, quenmire::minimum_parallel_work);
    const long pieces = std::min<long>(n, 4L * team);
    quenmire::run_tasks(static_cast<int>(pieces), team, [&](int piece) {
        const long begin = n / pieces * piece + std::min<long>(piece, n % pieces);
        const long end = begin + n / pieces + (piece < n % pieces ? 1 : 0);
        std::vector<double> point(static_cast<std::size_t>(dims));
        std::vector<double> p(static_cast<std::size_t>(quenmire::max_categories));
        for (int r = static_cast<int>(begin); r < static_cast<int>(end); ++r) {
            for (int k = 0; k < dims; ++k) point[static_cast<std::size_t>(k)] = theta(r, k);
            for (int i = 0; i < count; ++i) {
                const item_shape& item = items[static_cast<std::size_t>(i)];
                const column_vector& z = zeta[static_cast<std::size_t>(i)];
                const int K = item.shape.categories;
                item.kind->probabilities(item.shape, point, z, p.data(), 1);
                double e = 0.0;
                for (int c = 0; c < K; ++c) e += c * p[static_cast<std::size_t>(c)];
                double v = 0.0, q = 0.0, lm = 0.0, l2 = 0.0;
                for (int c = 0; c < K; ++c) {
                    const double pc = p[static_cast<std::size_t>(c)];
                    const double deviation = c - e;
                    const double lp = std::log(pc);
                    v += pc * deviation * deviation;
                    q += pc * deviation * deviation * deviation * deviation;
                    lm += pc * lp;
                    l2 += pc * lp * lp;
                }
                const int y = scores(r, i);
                expected(r, i) = e;
                variance(r, i) = v;
                kurtosis(r, i) = q;
                logp(r, i) = y == NA_INTEGER || y < 0 || y >= K ? NA_REAL : std::log(p[static_cast<std::size_t>(y)]);
                logp_mean(r, i) = lm;
                logp_variance(r, i) = std::max(l2 - lm * lm, 0.0);
            }
        }
    });
    return Rcpp::List::create(Rcpp::Named("expected") = expected, Rcpp::Named("variance") = variance,
                              Rcpp::Named("kurtosis") = kurtosis, Rcpp::Named("logp") = logp,
                              Rcpp::Named("logp_mean") = logp_mean,
                              Rcpp::Named("logp_variance") = logp_variance);
}

// Per item, the sums over the examinees (rows of theta) who answered it
// that its infit and outfit mean squares take, at each examinee's trait:
// columns n (the summed weights), outfit (w (y - E)^2 / Var), square (w (y
// - E)^2), variance (w Var), kurtosis (w m4 / Var^2) and excess (w (m4 -
// Var^2)), m4 the fourth central moment. Terms 0 / 0 (a response the model
// fixes) are left out of outfit and kurtosis. `scores` holds 0-based
// categories, NA where missing; `weights` one per row. Each task owns an
// item and adds its rows in order, whatever the team.
SEXP mean_square_sums(SEXP kinds_, SEXP categories_, SEXP parameters_, SEXP theta_, SEXP scores_,
                      SEXP weights_) {
    const scored_items a = read_scored_items(kinds_, categories_, parameters_, theta_, scores_);
    const Rcpp::NumericMatrix& theta = a.theta;
    const Rcpp::IntegerMatrix& scores = a.scores;
    const std::vector<item_shape>& items = a.items;
    const int dims = a.dims, n = a.n, count = a.count;
    Rcpp::NumericVector weights(weights_);
    if (weights.size() != n) refuse("weights must have one value per row of theta");
    const std::vector<column_vector> zeta = parameter_vectors(a);
    Rcpp::NumericMatrix out(count, 6);
    double work = 0.0;
    for (const item_shape& item : items) work += static_cast<double>(n) * item.shape.categories * 4;
    quenmire::run_tasks(count, quenmire::team_for(work, quenmire::minimum_parallel_work), [&](int i) {
        const item_shape& item = items[static_cast<std::size_t>(i)];
        const column_vector& z = zeta[static_cast<std::size_t>(i)];
        const int K = item.shape.categories;
        std::vector<double> point(static_cast<std::size_t>(dims));
        std::vector<double> p(static_cast<std::size_t>(quenmire::max_categories));
        long double sums[6] = {0, 0, 0, 0, 0, 0};
        for (int r = 0; r < n; ++r) {
            const int y = scores(r, i);
            if (y == NA_INTEGER) continue;
            for (int k = 0; k < dims; ++k) point[static_cast<std::size_t>(k)] = theta(r, k);
            item.kind->probabilities(item.shape, point, z, p.data(), 1);
            double e = 0.0;
            for (int c = 0; c < K; ++c) e += c * p[static_cast<std::size_t>(c)];
            double v = 0.0, q = 0.0;
            for (int c = 0; c < K; ++c) {
                const double deviation = c - e;
                v += p[static_cast<std::size_t>(c)] * deviation * deviation;
                q += p[static_cast<std::size_t>(c)] * deviation * deviation * deviation * deviation;
            }
            const double w = weights[r];
            const double square = (y - e) * (y - e);
            const double outfit = w * square / v;
            const double kurtosis = w * (q / (v * v));
            sums[0] += w;
            if (!std::isnan(outfit)) sums[1] += outfit;
            sums[2] += w * square;
            sums[3] += w * v;
            if (!std::isnan(kurtosis)) sums[4] += kurtosis;
            sums[5] += w * (q - v * v);
        }
        for (int k = 0; k < 6; ++k) out(i, k) = static_cast<double>(sums[k]);
    });
    Rcpp::colnames(out) = Rcpp::CharacterVector::create("n", "outfit", "square", "variance", "kurtosis", "excess");
    return out;
}

SEXP kind_info(SEXP kind_, SEXP dims_, SEXP categories_) {
    const int dims = Rcpp::as<int>(dims_);
    const std::vector<item_shape> items = read_items(Rcpp::CharacterVector(kind_),
                                                     Rcpp::IntegerVector(categories_), dims);
    if (items.size() != 1) refuse("kind must be one name");
    const item_shape& item = items[0];
    const long length = item.kind->length(item.shape);
    Rcpp::LogicalVector probability(length);
    for (long k = 0; k < length; ++k) probability[k] = item.kind->probability_entry(item.shape, k);
    return Rcpp::List::create(Rcpp::Named("names") = item.kind->parameter_names(item.shape),
                              Rcpp::Named("fixed_categories") = item.kind->fixed_categories(),
                              Rcpp::Named("probability") = probability);
}

// Starting values, one row per item in the kind's order (NA padded): from
// the slopes (I x d), each item's category counts (a list) and spreads.
SEXP kind_start(SEXP kinds_, SEXP categories_, SEXP slopes_, SEXP tallies_, SEXP spread_) {
    Rcpp::NumericMatrix slopes(slopes_);
    const int dims = slopes.ncol();
    const std::vector<item_shape> items =
        read_items(Rcpp::CharacterVector(kinds_), Rcpp::IntegerVector(categories_), dims);
    Rcpp::List tallies(tallies_);
    Rcpp::NumericVector spread(spread_);
    const int n = static_cast<int>(items.size());
    if (slopes.nrow() != n || tallies.size() != n || spread.size() != n)
        refuse("slopes, tallies and spread must have one entry per item");
    long width = 0;
    for (const item_shape& item : items) width = std::max(width, item.kind->length(item.shape));
    Rcpp::NumericMatrix out(n, static_cast<int>(width));
    std::fill(out.begin(), out.end(), NA_REAL);
    std::vector<double> a(static_cast<std::size_t>(dims));
    for (int i = 0; i < n; ++i) {
        const item_shape& item = items[static_cast<std::size_t>(i)];
        Rcpp::NumericVector t(tallies[i]);
        if (t.size() != item.shape.categories)
            refuse("tallies[[" + std::to_string(i + 1) + "]] must have one count per category");
        for (int k = 0; k < dims; ++k) a[static_cast<std::size_t>(k)] = slopes(i, k);
        const column_vector z = item.kind->start(item.shape, a.data(), t.begin(), spread[i]);
        for (long k = 0; k < z.size(); ++k) out(i, static_cast<int>(k)) = z(k);
    }
    return out;
}

}  // namespace

RcppExport SEXP Quenmire_item_probabilities(SEXP kinds, SEXP categories, SEXP parameters,
                                            SEXP theta, SEXP direction) {
    BEGIN_RCPP
    return item_probabilities(kinds, categories, parameters, theta, direction);
    END_RCPP
}

RcppExport SEXP Quenmire_score_moments(SEXP kinds, SEXP categories, SEXP parameters, SEXP theta,
                                       SEXP scores) {
    BEGIN_RCPP
    return score_moments(kinds, categories, parameters, theta, scores);
    END_RCPP
}

RcppExport SEXP Quenmire_mean_square_sums(SEXP kinds, SEXP categories, SEXP parameters, SEXP theta,
                                          SEXP scores, SEXP weights) {
    BEGIN_RCPP
    return mean_square_sums(kinds, categories, parameters, theta, scores, weights);
    END_RCPP
}

RcppExport SEXP Quenmire_kind_info(SEXP kind, SEXP dims, SEXP categories) {
    BEGIN_RCPP
    return kind_info(kind, dims, categories);
    END_RCPP
}

RcppExport SEXP Quenmire_kind_start(SEXP kinds, SEXP categories, SEXP slopes, SEXP tallies,
                                    SEXP spread) {
    BEGIN_RCPP
    return kind_start(kinds, categories, slopes, tallies, spread);
    END_RCPP
}
