// The routines that fit a standard model: on a response matrix, or on
// long-format responses here or on the shards of a cluster, with progress
// through R's printing and Ctrl-C between iterations.
#include <Rcpp.h>

#include <R_ext/Print.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "numeric/parallel.h"
#include "standard/kind.h"

#include "glue/arguments.h"
#include "glue/core_model.h"
#include "mhrm_routines.h"
#include "routines.h"

namespace quenmire {
namespace glue {

using quenmire::interrupt_pending;

namespace {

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

// The stop rules of the EM: tol and max_iterations, checked.
struct stop_rules {
    double epsilon = 0.0;
    unsigned limit = 0;
};

}  // namespace

Rcpp::List regression_result(const standard::estimation& fit) {
    const engine::latent_regression& r = fit.regression();
    const int p = r.covariate_count, d = r.dims;
    Rcpp::NumericMatrix coefficients(p, d);
    for (int j = 0; j < p; ++j)
        for (int k = 0; k < d; ++k) coefficients(j, k) = r.coefficients[static_cast<std::size_t>(j) * d + k];
    return Rcpp::List::create(Rcpp::Named("coefficients") = coefficients);
}

stop_rules read_stop_rules(SEXP tol, SEXP max_iterations) {
    stop_rules r;
    r.epsilon = Rcpp::as<double>(tol);
    if (!(r.epsilon > 0.0)) refuse("tol must be positive");
    r.limit = static_cast<unsigned>(whole_number(max_iterations, "max_iterations", 1, 1e9));
    return r;
}

// A fit stopped by Ctrl-C ends the routine with R's interrupt.
void stop_if_interrupted(const standard::estimation& fit) {
    if (fit.stop == engine::stop_reason::interrupted) quenmire::stop_interrupted();
}

// The result list of a fit whose EM has run; `loglik` is that of the
// estimates (NA when the responses are elsewhere).
Rcpp::List fit_result(const described_model& m, const standard::estimation& fit, double loglik) {
    double log_prior = 0.0;
    for (std::size_t i = 0; i < m.description.items.size(); ++i)
        log_prior += standard::log_prior(m.description.items[i], fit.estimates()[i]);

    Rcpp::LogicalMatrix used(static_cast<int>(m.description.items.size()), m.columns);
    // The free probability entries whose estimates are at their bounds
    // (standard::at_probability_bound).
    Rcpp::LogicalMatrix at_bound(static_cast<int>(m.description.items.size()), m.columns);
    for (std::size_t i = 0; i < m.description.items.size(); ++i) {
        const standard::item_description& item = m.description.items[i];
        const standard::kind& kind = standard::kind_of(item.kind);
        const standard::shape shape = standard::shape_of(item, m.description.dims);
        for (std::size_t k = 0; k < item.free.size(); ++k) {
            const long e = static_cast<long>(k);
            used(static_cast<int>(i), static_cast<int>(k)) = item.free[k] != 0;
            at_bound(static_cast<int>(i), static_cast<int>(k)) =
                item.free[k] != 0 && kind.probability_entry(shape, e) &&
                standard::at_probability_bound(fit.estimates()[i](e));
        }
    }
    Rcpp::List out = Rcpp::List::create(
        Rcpp::Named("parameters") = parameter_matrix(m, fit.estimates()),
        Rcpp::Named("free") = used, Rcpp::Named("at_bound") = at_bound, Rcpp::Named("loglik") = loglik,
        Rcpp::Named("log_prior") = log_prior,
        Rcpp::Named("iterations") = static_cast<int>(fit.iterations),
        Rcpp::Named("stop_reason") = stop_name(fit.stop),
        Rcpp::Named("converged") = fit.stop == engine::stop_reason::converged,
        Rcpp::Named("last_change") = fit.last_change,
        Rcpp::Named("parameter_count") = static_cast<double>(m.description.free_count()),
        Rcpp::Named("patterns") = fit.data.pattern_count,
        Rcpp::Named("raw_parameters") = raw_parameter_matrix(m, fit.estimates()));
    return out;
}

// controls: tol, max_iterations, verbose, progress, expand_trait (the
// latent step of a point set's exploratory fit, engine::latent_setup), and
// "keep" (optional): TRUE to return the estimation as the core's model of
// the fit (keep_model(), element "core_model").
SEXP fit_model(const named_list& model, const named_list& controls, memory_report& report,
               SEXP mhrm_control) {
    model_list list = read_model_list(model, model_use::fit, report);
    SEXP tol = controls["tol"], max_iterations = controls["max_iterations"], verbose = controls["verbose"],
         progress = controls["progress"], expand_trait = controls["expand_trait"],
         keep = controls.find("keep");
    if (Rf_length(tol) != 1 || Rf_length(max_iterations) != 1 || Rf_length(verbose) != 1 ||
        Rf_length(progress) != 1 || TYPEOF(expand_trait) != LGLSXP || Rf_length(expand_trait) != 1 ||
        (keep != nullptr && (TYPEOF(keep) != LGLSXP || Rf_length(keep) != 1)))
        refuse("the model routine was called with controls of the wrong type");
    const stop_rules rules = read_stop_rules(tol, max_iterations);
    const described_model& m = list.m;
    const bool has_latent = list.latent.distribution.groups() > 0;
    list.latent.expand_trait = LOGICAL(expand_trait)[0] == TRUE;
    std::vector<int> row_groups = list.latent.row_groups;
    std::unique_ptr<standard::estimation> kept = matrix_estimation(list, response_matrix(list), report);
    standard::estimation& fit = *kept;
    r_progress reporter{Rcpp::as<bool>(verbose), Rcpp::as<bool>(progress)};
    // MH-RM in place of EM when a control list is given; the grid then
    // serves the log-likelihood of its estimates.
    Rcpp::List accumulated;
    if (Rf_isNull(mhrm_control)) {
        report.step = "running the EM iterations";
        fit.em(rules.epsilon, rules.limit, reporter);
        stop_if_interrupted(fit);
    } else {
        report.step = "running the MH-RM cycles";
        accumulated = quenmire::run_mhrm(fit, mhrm_control, Rcpp::as<bool>(verbose), Rcpp::as<bool>(progress));
    }
    report.step = "computing the log-likelihood of the estimates";
    const double loglik = fit.log_likelihood();
    Rcpp::List out = fit_result(m, fit, loglik);
    if (has_latent) out["latent"] = latent_moments(fit.latent());
    if (fit.regression().active()) out["regression"] = regression_result(fit);
    if (!Rf_isNull(mhrm_control)) out["mhrm"] = accumulated;
    if (keep != nullptr && LOGICAL(keep)[0] == TRUE) out["core_model"] = keep_model(std::move(kept), std::move(row_groups));
    return out;
}

// A fit of long-format responses. With `exchange` NULL the E-step runs
// here on the responses given; otherwise the responses are on the shards of
// a cluster and exchange(parameters) (in the core's raw layout,
// raw_parameter_matrix) returns list(counts, loglik): per shard the limbs
// of its exact expected counts (engine::to_limbs, the table's R x G entries
// as laid out here), and the log-likelihood summed over the shards.
// resume: NULL, or list(position, parameters) of a checkpoint: the
// iterations done and the step bound (engine::em_position), and the raw
// parameters (raw_parameter_matrix) the EM goes on from in place of
// `start`; checkpoint: NULL, or a function called at the start of every
// squared cycle with its raw parameters, the latent parameters, the
// iterations done and the bound.
SEXP fit_long(const named_list& model, const named_list& controls, memory_report& report) {
    model_list list = read_model_list(model, model_use::long_fit, report);
    SEXP tol = controls["tol"], max_iterations = controls["max_iterations"], verbose = controls["verbose"],
         progress = controls["progress"], exchange = controls["exchange"],
         count_chunk = controls["count_chunk"], resume = controls["resume"],
         checkpoint = controls["checkpoint"];
    if (Rf_length(tol) != 1 || Rf_length(max_iterations) != 1 || Rf_length(verbose) != 1 ||
        Rf_length(progress) != 1 || Rf_length(count_chunk) != 1 ||
        (!Rf_isNull(resume) && TYPEOF(resume) != VECSXP))
        refuse("the long-format model routine was called with controls of the wrong type");
    const described_model& m = list.m;
    const stop_rules rules = read_stop_rules(tol, max_iterations);
    standard::latent_setup& setup = list.latent;
    const bool has_latent = setup.distribution.groups() > 0;
    engine::sparse_responses& x = list.long_data;
    matrix<double>& node_rows = list.node_rows;
    std::vector<double>& node_weights = list.node_weights;

    std::vector<column_vector> begin = list.parameters;
    engine::em_position position;
    if (!Rf_isNull(resume)) {
        const Rcpp::List saved(resume);
        const Rcpp::NumericVector at = saved["position"];
        if (at.size() != 2 || !(at[0] >= 0) || !(at[0] < 1e9) || at[0] != std::floor(at[0]) ||
            !(at[1] >= 1) || !std::isfinite(at[1]))
            refuse("resume must hold the iterations done (a whole number) and the step bound (at least 1)");
        position = engine::em_position{static_cast<unsigned>(at[0]), at[1]};
        begin = raw_parameter_vectors(m, Rcpp::NumericMatrix(saved["parameters"]));
    }

    report.step = "setting up the estimation";
    standard::estimation fit(std::move(x), m.description, begin, node_rows, node_weights,
                             std::move(setup));
    fit.count_chunk = whole_number(count_chunk, "count_chunk", 1, 1e9);
    fit.resume = position;
    const Rcpp::NumericMatrix no_latent(0, 0);
    if (!Rf_isNull(checkpoint)) {
        if (!Rf_isFunction(checkpoint)) refuse("checkpoint must be a function");
        Rcpp::Function write(checkpoint);
        fit.checkpoint = [&fit, &m, &no_latent, write, has_latent](int slot, const engine::em_position& at) {
            write(raw_parameter_matrix(m, fit.data.zeta[static_cast<std::size_t>(slot)]),
                  has_latent ? latent_parameters(fit.latent()) : no_latent,
                  static_cast<double>(at.iterations), at.longest);
        };
    }
    r_progress reporter{Rcpp::as<bool>(verbose), Rcpp::as<bool>(progress)};
    report.step = "running the EM iterations";
    if (Rf_isNull(exchange)) {
        // Exact counts here too, so that a fit over a cluster equals this one.
        fit.em_from(rules.epsilon, rules.limit, reporter, [&](int slot) { fit.exact_e_step(slot); });
        stop_if_interrupted(fit);
        Rcpp::List out = fit_result(m, fit, fit.log_likelihood());
        if (has_latent) out["latent"] = latent_moments(fit.latent());
        return out;
    }
    if (!Rf_isFunction(exchange)) refuse("exchange must be a function");
    Rcpp::Function gather(exchange);
    std::vector<engine::exact_sum>& sums = fit.exact_sums;
    const std::size_t size = fit.data.expected_counts.size();
    fit.em_from(rules.epsilon, rules.limit, reporter, [&](int slot) {
        // The latent parameters the shards weight their nodes with: those
        // of the latent step before this E-step.
        const Rcpp::List answer = gather(raw_parameter_matrix(m, fit.data.zeta[static_cast<std::size_t>(slot)]),
                                         has_latent ? latent_parameters(fit.latent()) : no_latent);
        const Rcpp::List parts = answer["counts"];
        sums.assign(size, 0);
        for (R_xlen_t k = 0; k < parts.size(); ++k) {
            const Rcpp::NumericVector limbs = parts[k];
            if (static_cast<std::size_t>(limbs.size()) != size * engine::limbs_per_sum ||
                !engine::add_limbs(limbs.begin(), sums))
                refuse("shard " + std::to_string(k + 1) + " returned expected counts of the wrong form");
        }
        engine::counts_from_exact(sums, fit.data.expected_counts);
        fit.data.posterior_loglik = Rcpp::as<double>(answer["loglik"]);
    });
    stop_if_interrupted(fit);
    Rcpp::List out = fit_result(m, fit, NA_REAL);
    if (has_latent) out["latent"] = latent_moments(fit.latent());
    return out;
}

}  // namespace glue
}  // namespace quenmire

using namespace quenmire::glue;

// The model (core_description() in R/calibration.R) and the controls are
// named lists, read by name; the model by read_model_list().
namespace {

// Quenmire_fit_model and Quenmire_fit_mhrm: `mhrm` NULL for the EM.
SEXP fit_named(SEXP model, SEXP controls, SEXP mhrm) {
    const quenmire::named_list m(model, "the model routine", "model");
    const quenmire::named_list c(controls, "the model routine", "controls");
    return reporting_memory([&](memory_report& report) { return fit_model(m, c, report, mhrm); });
}

}  // namespace

RcppExport SEXP Quenmire_fit_model(SEXP model, SEXP controls) {
    BEGIN_RCPP
    return fit_named(model, controls, R_NilValue);
    END_RCPP
}

// MH-RM in place of the EM: `mhrm` the control list that run_mhrm() reads.
RcppExport SEXP Quenmire_fit_mhrm(SEXP model, SEXP controls, SEXP mhrm) {
    BEGIN_RCPP
    if (TYPEOF(mhrm) != VECSXP) refuse("the MH-RM control must be a list");
    return fit_named(model, controls, mhrm);
    END_RCPP
}


// The model holds the long-format responses (start_offsets, items,
// codes) in place of a response matrix; the controls add the exchange with
// the shards and the chunk of the exact counts.
RcppExport SEXP Quenmire_fit_long(SEXP model, SEXP controls) {
    BEGIN_RCPP
    const quenmire::named_list m(model, "the long-format model routine", "model");
    const quenmire::named_list c(controls, "the long-format model routine", "controls");
    return reporting_memory([&](memory_report& report) { return fit_long(m, c, report); });
    END_RCPP
}
