// Scores of the latent traits of a standard model at given parameters:
// EAP, MAP, ML, WLE and plausible values, in batches of rows with Ctrl-C
// between them.
#include <Rcpp.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "numeric/parallel.h"

#include "glue/arguments.h"
#include "glue/core_model.h"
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

// The model's scores; with the core's model of a fit kept (list.kept) and
// all rows in one batch, computed on it (fitted_estimation()).
SEXP score_model(const named_list& model, const named_list& controls, memory_report& report) {
    model_list list = read_model_list(model, model_use::scores, report);
    SEXP method = controls["method"], draws = controls["draws"], seed = controls["seed"];
    if (TYPEOF(method) != STRSXP || Rf_length(method) != 1 || Rf_length(draws) != 1 || Rf_length(seed) != 1)
        refuse("the scoring routine was called with controls of the wrong type");
    const int d = list.dims;
    const score_method how = score_method_named(Rcpp::as<std::string>(method));
    const int draw_count = whole_number(draws, "draws", 1, 1e6);
    const double seed_value = Rcpp::as<double>(seed);
    if (!(seed_value >= 0.0 && seed_value <= 9007199254740992.0) || seed_value != std::floor(seed_value))
        refuse("seed must be a whole number from 0 to 2^53");
    std::mt19937_64 random(static_cast<std::uint64_t>(seed_value));

    const int n = static_cast<int>(list.rows);
    const bool eap = how == score_method::eap;
    const bool newton = how == score_method::ml || how == score_method::wle;
    const bool pv = how == score_method::plausible;
    Rcpp::NumericMatrix traits(n, d), sd(n, d);
    Rcpp::CharacterVector outcome(newton ? n : 0);
    report.step = "allocating the scores";
    Rcpp::NumericVector values(pv ? static_cast<R_xlen_t>(n) * d * draw_count : 0);
    const int batch_rows = eap ? eap_batch_rows : search_batch_rows;
    // MAP searches and plausible values take long per batch: they ask for
    // Ctrl-C within it too.
    const std::function<bool()> stop = interrupt_pending;
    // The scores of the rows of `fit`, which begin at row `first`.
    const auto score = [&](standard::estimation& fit, int first) {
        report.step = "scoring the rows";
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
    };
    if (n <= batch_rows) {
        std::unique_ptr<standard::estimation> owned;
        score(fitted_estimation(list, owned, report), 0);
    } else {
        // Rows are scored in batches, with Ctrl-C checked between them; a
        // pattern's estimate does not depend on the other rows of its batch.
        const matrix<signed char> x = response_matrix(list);
        const standard::latent_setup& setup = list.latent;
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
            report.step = "setting up the estimation";
            standard::estimation fit(std::move(batch), std::vector<double>(), list.m.description, list.parameters,
                                     list.node_rows, list.node_weights, std::move(part));
            quenmire::attach_reduction(fit, list.nodes);
            score(fit, first);
            if (last < n && interrupt_pending()) quenmire::stop_interrupted();
        }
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

// The model as for the fit (no free entries, priors or case weights; "kept"
// the core's model of the fit whose own responses these are, or NULL), the
// estimates as its parameters; the controls say the method, the draws and
// their seed.
RcppExport SEXP Quenmire_score_model(SEXP model, SEXP controls) {
    BEGIN_RCPP
    const quenmire::named_list m(model, "the scoring routine", "model");
    const quenmire::named_list c(controls, "the scoring routine", "controls");
    return reporting_memory([&](memory_report& report) { return score_model(m, c, report); });
    END_RCPP
}
