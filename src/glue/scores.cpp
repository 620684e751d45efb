// Scores of the latent traits of a standard model at given parameters:
// EAP, MAP, ML, WLE and plausible values, in batches of rows with Ctrl-C
// between them.
#include <Rcpp.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "numeric/parallel.h"

#include "glue/arguments.h"
#include "routines.h"

namespace quenmire {
namespace glue {

using quenmire::interrupt_pending;

// Rows per batch of a scoring run; Ctrl-C is checked between batches.
// EAP scores take microseconds per pattern, so its batches are larger:
// each batch pays for its own pattern table and work tables, which at
// 50,000 rows cost more than the scores on eight threads. The searches
// of the other methods take tens of microseconds per pattern.
constexpr int eap_batch_rows = 250000;
constexpr int search_batch_rows = 50000;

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
                 SEXP nodes, SEXP weights, SEXP method, SEXP draws, SEXP seed, SEXP groups,
                 SEXP latent, memory_report& report) {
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
    report.sizes(m, x.rows.size(), node_rows.rows.size());
    const score_method how = score_method_named(Rcpp::as<std::string>(method));
    const int draw_count = whole_number(draws, "draws", 1, 1e6);
    const double seed_value = Rcpp::as<double>(seed);
    if (!(seed_value >= 0.0 && seed_value <= 9007199254740992.0) || seed_value != std::floor(seed_value))
        refuse("seed must be a whole number from 0 to 2^53");
    std::mt19937_64 random(static_cast<std::uint64_t>(seed_value));
    const standard::latent_setup setup = latent_model(node_rows, Rcpp::IntegerVector(groups), Rcpp::NumericMatrix(latent),
                                                      Rcpp::LogicalMatrix(0, 0), d, x.rows.size());

    // Rows are scored in batches, with Ctrl-C checked between them; a
    // pattern's estimate does not depend on the other rows of its batch.
    const int n = static_cast<int>(x.rows.size());
    const bool eap = how == score_method::eap;
    const bool newton = how == score_method::ml || how == score_method::wle;
    const bool pv = how == score_method::plausible;
    Rcpp::NumericMatrix traits(n, d), sd(n, d);
    Rcpp::CharacterVector outcome(newton ? n : 0);
    report.step = "allocating the scores";
    Rcpp::NumericVector values(pv ? static_cast<R_xlen_t>(n) * d * draw_count : 0);
    report.step = "scoring the rows";
    const int batch_rows = eap ? eap_batch_rows : search_batch_rows;
    // MAP searches and plausible values take long per batch: they ask for
    // Ctrl-C within it too.
    const std::function<bool()> stop = interrupt_pending;
    for (int first = 0; first < n; first += batch_rows) {
        const int last = std::min(n, first + batch_rows);
        matrix<signed char> batch;
        batch.rows.assign(x.rows.begin() + first, x.rows.begin() + last);
        standard::latent_setup part{std::vector<int>(), setup.distribution, engine::latent_regression()};
        if (!setup.row_groups.empty())
            part.row_groups.assign(setup.row_groups.begin() + first, setup.row_groups.begin() + last);
        if (setup.regression.active()) {
            engine::latent_regression& r = part.regression;
            r = setup.regression;
            const std::size_t p = static_cast<std::size_t>(r.covariate_count);
            r.covariates.assign(setup.regression.covariates.begin() + static_cast<std::ptrdiff_t>(first * p),
                                setup.regression.covariates.begin() + static_cast<std::ptrdiff_t>(last * p));
        }
        standard::estimation fit(std::move(batch), std::vector<double>(), m.description, zeta, node_rows,
                                 node_weights, std::move(part));
        quenmire::attach_reduction(fit, nodes);
        switch (how) {
            case score_method::eap: fit.eap(); break;
            case score_method::map:
                if (!fit.map(stop)) quenmire::stop_interrupted();
                break;
            case score_method::ml: fit.newton(engine::trait_estimator::maximum_likelihood); break;
            case score_method::wle: fit.newton(engine::trait_estimator::weighted_likelihood); break;
            case score_method::plausible:
                if (!fit.plausible(draw_count, random, values.begin(), static_cast<std::size_t>(first),
                                   static_cast<std::size_t>(n), stop))
                    quenmire::stop_interrupted();
                break;
        }
        const auto put = [&](std::size_t l, int row) {
            for (int k = 0; k < d; ++k) {
                traits(first + row, k) = fit.data.latent_traits[l](k);
                sd(first + row, k) = eap ? fit.posterior_sd[l](k) : fit.standard_errors[l](k);
            }
            if (newton) outcome[first + row] = status_name(fit.status[l]);
        };
        for (std::size_t l = 0; l < fit.data.pattern_rows.size(); ++l)
            for (int row : fit.data.pattern_rows.rows_of(l)) put(l, row);
        if (last < n && interrupt_pending()) quenmire::stop_interrupted();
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

}  // namespace glue
}  // namespace quenmire

using namespace quenmire::glue;

// The model as for the fit (its free mask unused), the estimates as its
// parameters; the controls say the method, the draws and their seed.
RcppExport SEXP Quenmire_score_model(SEXP model, SEXP controls) {
    BEGIN_RCPP
    const quenmire::named_list m(model, "the scoring routine", "model");
    const quenmire::named_list c(controls, "the scoring routine", "controls");
    SEXP responses = m["responses"], kinds = m["kinds"], categories = m["categories"],
         parameters = m["parameters"], dims = m["dims"], nodes = m["nodes"], weights = m["weights"],
         groups = m["groups"], latent = m["latent"];
    SEXP method = c["method"], draws = c["draws"], seed = c["seed"];
    if (TYPEOF(responses) != INTSXP || !Rf_isMatrix(responses) || TYPEOF(kinds) != STRSXP ||
        TYPEOF(categories) != INTSXP || TYPEOF(parameters) != REALSXP ||
        !Rf_isMatrix(parameters) || TYPEOF(nodes) != REALSXP || !Rf_isMatrix(nodes) ||
        TYPEOF(weights) != REALSXP || Rf_length(dims) != 1 || TYPEOF(method) != STRSXP ||
        Rf_length(method) != 1 || Rf_length(draws) != 1 || Rf_length(seed) != 1 ||
        TYPEOF(groups) != INTSXP || TYPEOF(latent) != REALSXP || !Rf_isMatrix(latent))
        refuse("the scoring routine was called with arguments of the wrong type");
    return reporting_memory([&](memory_report& report) {
        return score_model(responses, kinds, categories, parameters, dims, nodes, weights, method,
                           draws, seed, groups, latent, report);
    });
    END_RCPP
}

