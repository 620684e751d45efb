/*
 * Turns the control list into the options of a fit, runs it with a callback that reports to R's
 * console, and packs the outcome into an R list. The controls are all read and checked before the
 * fit starts. An interrupt takes effect only once the fit has returned.
 */
#include "mhrm_routines.h"

#include <chrono>
#include <cmath>
#include <string>

#include "information_host.h"
#include "standard/mhrm.h"

namespace quenmire {

namespace {

// A progress line appears once a run has taken this long.
constexpr double mhrm_progress_delay = 2.0;

const char* stage_name(int stage) {
    switch (stage) {
        case 1: return "burn-in";
        case 2: return "averaging";
        case 4: return "information";
        // Stage 3 also comes here.
        default: break;
    }
    return "Robbins-Monro";
}

// Looks the name up first so that a missing element is reported by name. NaN and infinite values
// are refused along with negative ones.
double control_number(const Rcpp::List& control, const char* name) {
    if (!control.containsElementNamed(name)) throw std::invalid_argument(std::string("control has no ") + name);
    const double v = Rcpp::as<double>(control[name]);
    if (!std::isfinite(v) || v < 0.0) throw std::invalid_argument(std::string(name) + " must be a finite number, not negative");
    return v;
}

}  // namespace

Rcpp::List run_mhrm(standard::estimation& fit, SEXP control, bool verbose, bool progress) {
    const Rcpp::List c(control);
    standard::mhrm_options o;
    o.burn_in = static_cast<unsigned>(control_number(c, "burn_in"));
    o.averaged = static_cast<unsigned>(control_number(c, "averaged"));
    o.max_cycles = static_cast<unsigned>(control_number(c, "max_cycles"));
    o.tol = control_number(c, "tol");
    o.window = static_cast<unsigned>(control_number(c, "window"));
    o.seed = static_cast<std::uint64_t>(control_number(c, "seed"));
    o.information_cycles = static_cast<unsigned>(control_number(c, "information_cycles"));
    // Tested after the casts, which drop fractions: an averaged of 0.9 has become 0 here and is
    // refused. burn_in and information_cycles may be 0.
    if (o.averaged < 1 || o.max_cycles < 1 || o.window < 1 || !(o.tol > 0.0))
        throw std::invalid_argument("averaged, max_cycles and window must be at least 1 and tol positive");
    const auto begun = std::chrono::steady_clock::now();
    bool shown = false;
    // Holds begun and shown by reference, so it may be called only while this function runs.
    o.report = [&](int stage, unsigned cycle, double change, double acceptance) {
        if (verbose) {
            Rprintf("MH-RM %s cycle %u: largest change %.6f, acceptance %.2f\n", stage_name(stage), cycle, change,
                    acceptance);
            return;
        }
        if (!progress) return;
        const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - begun;
        if (!shown && elapsed.count() < mhrm_progress_delay) return;
        // The carriage return rewrites the same line, and the trailing blanks cover what a
        // slightly longer line left behind.
        Rprintf("\rMH-RM %s cycle %u   largest change %.2e   acceptance %.2f   ", stage_name(stage), cycle,
                change, acceptance);
        R_FlushConsole();
        shown = true;
    };
    o.interrupted = interrupt_pending;
    const standard::mhrm_outcome out = fit.mhrm(o);
    // Ends the rewritten line, also before an interrupt, so that later output starts on a new one.
    if (shown) Rprintf("\n");
    if (out.reason == engine::stop_reason::interrupted) stop_interrupted();
    return Rcpp::List::create(Rcpp::Named("cycles") = static_cast<int>(out.cycles),
                              Rcpp::Named("final_cycles") = static_cast<int>(out.final_cycles),
                              Rcpp::Named("acceptance") = out.acceptance,
                              Rcpp::Named("proposal_scale") = out.proposal_scale,
                              Rcpp::Named("tol") = o.tol,
                              Rcpp::Named("information") = information_list(out.information, [](int) { return 0; }));
}

}  // namespace quenmire
