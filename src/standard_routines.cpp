// The front end's routines: calibration and scoring of a described model
// (every item's kind, categories and free parameters), with missing
// responses left out of the likelihood, progress through R's printing and
// Ctrl-C between iterations.
#include <Rcpp.h>
#include <R_ext/Print.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "dichotomous/model.h"
#include "engine/state.h"
#include "standard/description.h"
#include "standard/estimation.h"
#include "standard/kind.h"

using quenmire::column_vector;
using quenmire::matrix;
namespace standard = quenmire::standard;
namespace engine = quenmire::engine;

namespace {

[[noreturn]] void refuse(const std::string& message) { throw std::invalid_argument(message); }

void check_interrupt_once(void*) { R_CheckUserInterrupt(); }

// True when the user has pressed Ctrl-C; the interrupt is then consumed
// here rather than unwinding through C++ frames.
bool interrupt_pending() { return !R_ToplevelExec(check_interrupt_once, nullptr); }

// Rows per batch of a scoring run; Ctrl-C is checked between batches.
constexpr int score_batch_rows = 50000;

// A fit shows a progress line once it has run this long.
constexpr double progress_delay_seconds = 2.0;

// Progress through R's console, and Ctrl-C between iterations. verbose: one
// line per iteration. progress (interactive sessions): once the fit has run
// progress_delay_seconds, one line rewritten in place, ended when it stops.
struct r_progress {
    bool verbose;
    bool progress;
    std::chrono::steady_clock::time_point begun = std::chrono::steady_clock::now();
    bool shown = false;

    void start() {}
    void iteration(unsigned n, double change, double loglik) {
        if (verbose) {
            Rprintf("Iteration %u: log-likelihood %.4f, largest change %.6f\n", n, loglik, change);
            return;
        }
        if (!progress) return;
        const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - begun;
        if (!shown && elapsed.count() < progress_delay_seconds) return;
        Rprintf("\rEM iteration %u   log-likelihood %.4f   largest change %.2e   ", n, loglik, change);
        R_FlushConsole();
        shown = true;
    }
    void finish() {
        if (shown) Rprintf("\n");
    }
    bool interrupted() { return interrupt_pending(); }
};

const char* stop_name(engine::stop_reason reason) {
    switch (reason) {
        case engine::stop_reason::converged: return "converged";
        case engine::stop_reason::non_finite_change: return "non-finite change";
        case engine::stop_reason::iteration_limit: return "iteration limit";
        case engine::stop_reason::interrupted: break;
    }
    return "interrupted";
}

// A whole number from a length-one numeric argument, refused (naming it)
// outside [lowest, highest] before any conversion to int.
int whole_number(SEXP x, const char* name, double lowest, double highest) {
    const double v = Rcpp::as<double>(x);
    if (!(v >= lowest && v <= highest) || v != std::floor(v))
        refuse(std::string(name) + " must be a whole number from " + std::to_string(static_cast<long long>(lowest)) +
               " to " + std::to_string(static_cast<long long>(highest)));
    return static_cast<int>(v);
}

// The model as described by the front end, checked.
struct described_model {
    standard::model_description description;
    int columns = 0;  // width of the parameter matrices
};

described_model describe(Rcpp::CharacterVector kinds, Rcpp::IntegerVector categories,
                         Rcpp::LogicalMatrix free, int dims) {
    if (dims < 1) refuse("dims must be at least 1");
    const int items = kinds.size();
    if (items < 1) refuse("the model has no items");
    if (categories.size() != items) refuse("categories must have one value per item");
    if (free.nrow() != items) refuse("free must have one row per item");
    described_model m;
    m.description.dims = dims;
    m.columns = free.ncol();
    for (int i = 0; i < items; ++i) {
        standard::item_description item;
        item.kind = standard::item_kind_named(Rcpp::as<std::string>(kinds[i]));
        item.categories = categories[i];
        if (item.categories == NA_INTEGER || item.categories < 2 || item.categories > 127)
            refuse("item " + std::to_string(i + 1) + " must have 2 to 127 categories");
        const int fixed_categories = standard::kind_of(item.kind).fixed_categories();
        if (fixed_categories > 0 && item.categories != fixed_categories)
            refuse("item " + std::to_string(i + 1) + " is dichotomous but has " +
                   std::to_string(item.categories) + " categories");
        const long length = item.length(dims);
        if (length > m.columns)
            refuse("free has " + std::to_string(m.columns) + " columns, but item " +
                   std::to_string(i + 1) + " has " + std::to_string(length) + " parameters");
        for (long k = 0; k < length; ++k) {
            const int f = free(i, static_cast<int>(k));
            item.free.push_back(f == TRUE ? 1 : 0);
        }
        m.description.items.push_back(std::move(item));
    }
    return m;
}

// Shared parameters from an integer matrix in the front end's layout (0 x 0:
// none): free entries with the same positive number are one parameter.
void add_shared(described_model& m, Rcpp::IntegerMatrix shared) {
    if (shared.nrow() == 0) return;
    const int items = static_cast<int>(m.description.items.size());
    if (shared.nrow() != items || shared.ncol() != m.columns)
        refuse("shared must have the shape of free");
    for (int i = 0; i < items; ++i) {
        standard::item_description& item = m.description.items[static_cast<std::size_t>(i)];
        const long length = item.length(m.description.dims);
        for (long k = 0; k < length; ++k) {
            const int id = shared(i, static_cast<int>(k));
            item.shared.push_back(id == NA_INTEGER || id < 0 ? 0 : id);
        }
    }
}

// Normal priors from two matrices in the front end's layout (0 x 0: none;
// NA or a standard deviation of 0: none for that parameter).
void add_priors(described_model& m, Rcpp::NumericMatrix mean, Rcpp::NumericMatrix sd) {
    if (mean.nrow() == 0 && sd.nrow() == 0) return;
    const int items = static_cast<int>(m.description.items.size());
    if (mean.nrow() != items || sd.nrow() != items || mean.ncol() != m.columns ||
        sd.ncol() != m.columns)
        refuse("prior_mean and prior_sd must have the shape of free");
    for (int i = 0; i < items; ++i) {
        standard::item_description& item = m.description.items[static_cast<std::size_t>(i)];
        const long length = item.length(m.description.dims);
        for (long k = 0; k < length; ++k) {
            const double mu = mean(i, static_cast<int>(k));
            const double s = sd(i, static_cast<int>(k));
            const bool used = std::isfinite(mu) && std::isfinite(s) && s > 0.0;
            item.prior_mean.push_back(used ? mu : 0.0);
            item.prior_sd.push_back(used ? s : 0.0);
        }
    }
}

// Parameter vectors from a matrix in the front end's layout (slopes,
// intercepts, guessing probability), checked finite.
std::vector<column_vector> parameter_vectors(const described_model& m, Rcpp::NumericMatrix p,
                                             const char* name) {
    const int items = static_cast<int>(m.description.items.size());
    if (p.nrow() != items || p.ncol() != m.columns)
        refuse(std::string(name) + " must have one row per item and " +
               std::to_string(m.columns) + " columns");
    std::vector<column_vector> zeta;
    for (int i = 0; i < items; ++i) {
        const standard::item_description& item = m.description.items[static_cast<std::size_t>(i)];
        const long length = item.length(m.description.dims);
        column_vector z(length);
        for (long k = 0; k < length; ++k) {
            const double v = p(i, static_cast<int>(k));
            if (!std::isfinite(v))
                refuse(std::string(name) + "[" + std::to_string(i + 1) + ", " +
                       std::to_string(k + 1) + "] must be finite");
            z(k) = v;
        }
        const standard::kind& kind = standard::kind_of(item.kind);
        const standard::shape shape = standard::shape_of(item, m.description.dims);
        for (long k = 0; k < length; ++k) {
            if (!kind.probability_entry(shape, k)) continue;
            const double g = z(k);
            if (!(g > 0.0 && g < 1.0))
                refuse(std::string(name) + "[" + std::to_string(i + 1) + ", " +
                       std::to_string(k + 1) + "], a probability (guessing or upper asymptote), must lie strictly between 0 and 1");
            z(k) = std::log(g / (1.0 - g));
        }
        zeta.push_back(z);
    }
    return zeta;
}

Rcpp::NumericMatrix parameter_matrix(const described_model& m,
                                     const std::vector<column_vector>& zeta) {
    const int items = static_cast<int>(m.description.items.size());
    Rcpp::NumericMatrix out(items, m.columns);
    std::fill(out.begin(), out.end(), NA_REAL);
    for (int i = 0; i < items; ++i) {
        const standard::item_description& item = m.description.items[static_cast<std::size_t>(i)];
        const column_vector& z = zeta[static_cast<std::size_t>(i)];
        const standard::kind& kind = standard::kind_of(item.kind);
        const standard::shape shape = standard::shape_of(item, m.description.dims);
        for (long k = 0; k < z.size(); ++k)
            out(i, static_cast<int>(k)) =
                kind.probability_entry(shape, k) ? quenmire::dichotomous::logistic(z(k)) : z(k);
    }
    return out;
}

// Responses as table categories, NA as missing; codes checked against the
// categories of their items.
matrix<signed char> response_categories(const described_model& m, Rcpp::IntegerMatrix x) {
    const int items = static_cast<int>(m.description.items.size());
    if (x.ncol() != items) refuse("responses must have one column per item");
    if (x.nrow() < 1) refuse("responses has no rows");
    matrix<signed char> out(x.nrow(), items);
    for (int n = 0; n < x.nrow(); ++n)
        for (int i = 0; i < items; ++i) {
            const int v = x(n, i);
            if (v == NA_INTEGER) {
                out.rows[static_cast<std::size_t>(n)][static_cast<std::size_t>(i)] = engine::missing_category;
                continue;
            }
            if (v < 0 || v >= m.description.items[static_cast<std::size_t>(i)].categories)
                refuse("responses[" + std::to_string(n + 1) + ", " + std::to_string(i + 1) +
                       "] is " + std::to_string(v) + ", outside the item's categories 0 ... " +
                       std::to_string(m.description.items[static_cast<std::size_t>(i)].categories - 1));
            out.rows[static_cast<std::size_t>(n)][static_cast<std::size_t>(i)] = static_cast<signed char>(v);
        }
    return out;
}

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

// Shared entries start from the value of their first place.
void equalise_shared(const standard::model_description& d, std::vector<column_vector>& zeta) {
    std::vector<std::pair<int, double>> first;
    for (std::size_t i = 0; i < d.items.size(); ++i)
        for (std::size_t k = 0; k < d.items[i].shared.size(); ++k) {
            const int id = d.items[i].shared[k];
            if (id <= 0 || !d.items[i].free[k]) continue;
            bool seen = false;
            for (const auto& f : first)
                if (f.first == id) {
                    zeta[i](static_cast<long>(k)) = f.second;
                    seen = true;
                }
            if (!seen) first.emplace_back(id, zeta[i](static_cast<long>(k)));
        }
}

SEXP fit_model(SEXP responses, SEXP kinds, SEXP categories, SEXP free, SEXP start, SEXP dims,
               SEXP nodes, SEXP weights, SEXP case_weights, SEXP tol, SEXP max_iterations,
               SEXP verbose, SEXP progress, SEXP prior_mean, SEXP prior_sd, SEXP shared) {
    const int d = whole_number(dims, "dims", 1, 1000);
    described_model m = describe(Rcpp::CharacterVector(kinds),
                                 Rcpp::IntegerVector(categories), Rcpp::LogicalMatrix(free), d);
    add_priors(m, Rcpp::NumericMatrix(prior_mean), Rcpp::NumericMatrix(prior_sd));
    add_shared(m, Rcpp::IntegerMatrix(shared));
    std::vector<column_vector> zeta = parameter_vectors(m, Rcpp::NumericMatrix(start), "start");
    equalise_shared(m.description, zeta);
    matrix<signed char> x = response_categories(m, Rcpp::IntegerMatrix(responses));
    matrix<double> node_rows;
    std::vector<double> node_weights;
    grid(Rcpp::NumericMatrix(nodes), Rcpp::NumericVector(weights), d, node_rows, node_weights);
    Rcpp::NumericVector host_weights(case_weights);
    std::vector<double> w(host_weights.begin(), host_weights.end());
    if (!w.empty() && w.size() != x.rows.size()) refuse("case_weights must have one value per row");
    for (double v : w)
        if (!(v > 0.0) || !std::isfinite(v)) refuse("case_weights must be positive and finite");
    const double epsilon = Rcpp::as<double>(tol);
    if (!(epsilon > 0.0)) refuse("tol must be positive");
    const int limit = whole_number(max_iterations, "max_iterations", 1, 1e9);

    standard::estimation fit(std::move(x), w, m.description, zeta, node_rows, node_weights);
    r_progress reporter{Rcpp::as<bool>(verbose), Rcpp::as<bool>(progress)};
    fit.em(epsilon, static_cast<unsigned>(limit), reporter);
    if (fit.stop == engine::stop_reason::interrupted)
        throw std::runtime_error("the fit was interrupted after " + std::to_string(fit.iterations) +
                                 " iterations");
    const double loglik = fit.log_likelihood();
    double log_prior = 0.0;
    for (std::size_t i = 0; i < m.description.items.size(); ++i)
        log_prior += standard::log_prior(m.description.items[i], fit.estimates()[i]);

    Rcpp::LogicalMatrix used(static_cast<int>(m.description.items.size()), m.columns);
    for (std::size_t i = 0; i < m.description.items.size(); ++i)
        for (std::size_t k = 0; k < m.description.items[i].free.size(); ++k)
            used(static_cast<int>(i), static_cast<int>(k)) = m.description.items[i].free[k] != 0;
    return Rcpp::List::create(
        Rcpp::Named("parameters") = parameter_matrix(m, fit.estimates()),
        Rcpp::Named("free") = used, Rcpp::Named("loglik") = loglik,
        Rcpp::Named("log_prior") = log_prior,
        Rcpp::Named("iterations") = static_cast<int>(fit.iterations),
        Rcpp::Named("stop_reason") = stop_name(fit.stop),
        Rcpp::Named("converged") = fit.stop == engine::stop_reason::converged,
        Rcpp::Named("last_change") = fit.last_change,
        Rcpp::Named("parameter_count") = static_cast<double>(m.description.free_count()),
        Rcpp::Named("patterns") = fit.data.pattern_count);
}

// The scoring methods of score_model.
enum class score_method { eap, map, ml, wle, plausible };

score_method score_method_named(const std::string& name) {
    if (name == "EAP") return score_method::eap;
    if (name == "MAP") return score_method::map;
    if (name == "ML") return score_method::ml;
    if (name == "WLE") return score_method::wle;
    if (name == "PV") return score_method::plausible;
    refuse("method must be \"EAP\", \"MAP\", \"ML\", \"WLE\" or \"PV\"");
}

// How the ML and WLE estimates of the rows came out, for the front end's notes.
const char* status_name(engine::trait_status status) {
    switch (status) {
        case engine::trait_status::finite: return "finite";
        case engine::trait_status::lowest: return "lowest";
        case engine::trait_status::highest: return "highest";
        case engine::trait_status::unidentified: break;
    }
    return "unidentified";
}

SEXP score_model(SEXP responses, SEXP kinds, SEXP categories, SEXP parameters, SEXP dims,
                 SEXP nodes, SEXP weights, SEXP method, SEXP draws, SEXP seed) {
    const int d = whole_number(dims, "dims", 1, 1000);
    Rcpp::NumericMatrix p(parameters);
    Rcpp::LogicalMatrix none(p.nrow(), p.ncol());
    const described_model m = describe(Rcpp::CharacterVector(kinds),
                                       Rcpp::IntegerVector(categories), none, d);
    const std::vector<column_vector> zeta = parameter_vectors(m, p, "parameters");
    const matrix<signed char> x = response_categories(m, Rcpp::IntegerMatrix(responses));
    matrix<double> node_rows;
    std::vector<double> node_weights;
    grid(Rcpp::NumericMatrix(nodes), Rcpp::NumericVector(weights), d, node_rows, node_weights);
    const score_method how = score_method_named(Rcpp::as<std::string>(method));
    const int draw_count = whole_number(draws, "draws", 1, 1e6);
    const double seed_value = Rcpp::as<double>(seed);
    if (!(seed_value >= 0.0 && seed_value <= 9007199254740992.0) || seed_value != std::floor(seed_value))
        refuse("seed must be a whole number from 0 to 2^53");
    std::mt19937_64 random(static_cast<std::uint64_t>(seed_value));

    // Rows are scored in batches, with Ctrl-C checked between them; a
    // pattern's estimate does not depend on the other rows of its batch.
    const int n = static_cast<int>(x.rows.size());
    const bool eap = how == score_method::eap;
    const bool newton = how == score_method::ml || how == score_method::wle;
    const bool pv = how == score_method::plausible;
    Rcpp::NumericMatrix traits(n, d), sd(n, d);
    Rcpp::CharacterVector outcome(newton ? n : 0);
    Rcpp::NumericVector values(pv ? static_cast<R_xlen_t>(n) * d * draw_count : 0);
    for (int first = 0; first < n; first += score_batch_rows) {
        const int last = std::min(n, first + score_batch_rows);
        matrix<signed char> batch;
        batch.rows.assign(x.rows.begin() + first, x.rows.begin() + last);
        standard::estimation fit(std::move(batch), std::vector<double>(), m.description, zeta, node_rows,
                                 node_weights);
        switch (how) {
            case score_method::eap: fit.eap(); break;
            case score_method::map: fit.map(); break;
            case score_method::ml: fit.newton(engine::trait_estimator::maximum_likelihood); break;
            case score_method::wle: fit.newton(engine::trait_estimator::weighted_likelihood); break;
            case score_method::plausible:
                fit.plausible(draw_count, random, values.begin(), static_cast<std::size_t>(first),
                              static_cast<std::size_t>(n));
                break;
        }
        for (std::size_t l = 0; l < fit.data.pattern_rows.size(); ++l)
            for (int row : fit.data.pattern_rows.rows_of(l)) {
                for (int k = 0; k < d; ++k) {
                    traits(first + row, k) = fit.data.latent_traits[l](k);
                    sd(first + row, k) = eap ? fit.posterior_sd[l](k) : fit.standard_errors[l](k);
                }
                if (newton) outcome[first + row] = status_name(fit.status[l]);
            }
        if (last < n && interrupt_pending())
            throw std::runtime_error("scoring was interrupted after " + std::to_string(last) +
                                     " of " + std::to_string(n) + " rows");
    }
    if (eap) return Rcpp::List::create(Rcpp::Named("traits") = traits, Rcpp::Named("sd") = sd);
    Rcpp::List result = Rcpp::List::create(Rcpp::Named("traits") = traits, Rcpp::Named("se") = sd);
    if (newton) result["status"] = outcome;
    if (pv) {
        values.attr("dim") = Rcpp::IntegerVector::create(n, d, draw_count);
        result["draws"] = values;
    }
    return result;
}

}  // namespace

// Storage of every argument is set by the front end (integer responses and
// categories, logical free, double matrices); anything else is refused.
RcppExport SEXP Quenmire_fit_model(SEXP responses, SEXP kinds, SEXP categories, SEXP free,
                                   SEXP start, SEXP dims, SEXP nodes, SEXP weights,
                                   SEXP case_weights, SEXP tol, SEXP max_iterations,
                                   SEXP verbose, SEXP progress, SEXP prior_mean,
                                   SEXP prior_sd, SEXP shared) {
    BEGIN_RCPP
    if (TYPEOF(responses) != INTSXP || !Rf_isMatrix(responses) || TYPEOF(kinds) != STRSXP ||
        TYPEOF(categories) != INTSXP || TYPEOF(free) != LGLSXP || !Rf_isMatrix(free) ||
        TYPEOF(start) != REALSXP || !Rf_isMatrix(start) || TYPEOF(nodes) != REALSXP ||
        !Rf_isMatrix(nodes) || TYPEOF(weights) != REALSXP || TYPEOF(case_weights) != REALSXP ||
        Rf_length(dims) != 1 || Rf_length(tol) != 1 || Rf_length(max_iterations) != 1 ||
        Rf_length(verbose) != 1 || Rf_length(progress) != 1 || TYPEOF(prior_mean) != REALSXP ||
        !Rf_isMatrix(prior_mean) || TYPEOF(prior_sd) != REALSXP || !Rf_isMatrix(prior_sd) ||
        TYPEOF(shared) != INTSXP || !Rf_isMatrix(shared))
        refuse("the model routine was called with arguments of the wrong type");
    return fit_model(responses, kinds, categories, free, start, dims, nodes, weights,
                     case_weights, tol, max_iterations, verbose, progress, prior_mean, prior_sd,
                     shared);
    END_RCPP
}

RcppExport SEXP Quenmire_score_model(SEXP responses, SEXP kinds, SEXP categories,
                                     SEXP parameters, SEXP dims, SEXP nodes, SEXP weights,
                                     SEXP method, SEXP draws, SEXP seed) {
    BEGIN_RCPP
    if (TYPEOF(responses) != INTSXP || !Rf_isMatrix(responses) || TYPEOF(kinds) != STRSXP ||
        TYPEOF(categories) != INTSXP || TYPEOF(parameters) != REALSXP ||
        !Rf_isMatrix(parameters) || TYPEOF(nodes) != REALSXP || !Rf_isMatrix(nodes) ||
        TYPEOF(weights) != REALSXP || Rf_length(dims) != 1 || TYPEOF(method) != STRSXP ||
        Rf_length(method) != 1 || Rf_length(draws) != 1 || Rf_length(seed) != 1)
        refuse("the scoring routine was called with arguments of the wrong type");
    return score_model(responses, kinds, categories, parameters, dims, nodes, weights, method,
                       draws, seed);
    END_RCPP
}
