// The EM loop: E-step, M-step and Ramsay acceleration until the parameters
// settle, the iteration limit, a non-finite change or an interrupt.
#ifndef QUENMIRE_ENGINE_EM_H
#define QUENMIRE_ENGINE_EM_H

#include <cmath>
#include <cstdio>
#include <utility>

#include "engine/e_step.h"
#include "engine/latent_distribution.h"
#include "engine/m_step.h"
#include "engine/state.h"
#include "numeric/ramsay.h"

namespace quenmire {
namespace engine {

// The iteration limit of the classic routines.
constexpr unsigned default_max_iterations = 500;

// Why the EM loop ended.
enum class stop_reason {
    converged,            // Max-Change fell below the tolerance
    non_finite_change,    // Max-Change was NaN
    iteration_limit,      // the iteration limit was reached first
    interrupted,          // the progress hook asked to stop
};

struct em_outcome {
    unsigned iterations = 0;
    stop_reason reason = stop_reason::iteration_limit;
    double last_change = 0.0;
};

// Progress that prints nothing and never stops a fit.
struct silent_progress {
    void start() {}
    void iteration(unsigned, double, double) {}
    void finish() {}
    bool interrupted() { return false; }
};

// The classic progress lines on standard output: a start line, one line per
// iteration rewritten in place with \r, and a final newline.
struct console_progress {
    bool verbose;
    explicit console_progress(bool verbose) : verbose(verbose) {}
    void start() {
        if (!verbose) return;
        std::printf("EM Algorithm started\n");
        std::fflush(stdout);
    }
    void iteration(unsigned n, double change, double) {
        if (!verbose) return;
        std::printf("\rIteration: %u \tMax-Change: %.6lf", n, change);
        std::fflush(stdout);
    }
    void finish() {
        if (!verbose) return;
        std::printf("\n");
        std::fflush(stdout);
    }
    bool interrupted() { return false; }
};

// Runs EM from slot 0. Each iteration is an E-step and an M-step; Ramsay
// acceleration rewrites the newest slot after iterations 2, 5, 8, ... The
// estimates end in slot (iterations mod 3).
// expected_counts(slot) leaves in s the expected counts (and totals where
// the count scheme keeps them) and posterior_loglik for the parameters in
// `slot`: the E-step on s itself, or counts gathered from elsewhere (the
// shards of a cluster), so that one loop decides the stops and the
// acceleration of every fit.
// Progress: start(), iteration(n, change, loglik) after each iteration (the
// log-likelihood of the parameters the E-step used), finish(),
// and interrupted(), asked after every iteration that does not end the loop.
// Throws: what the family or expected_counts throws, on the calling thread.
// latent.step(s) runs after each item M-step, on the same posteriors, and
// returns its largest change (see latent_distribution.h), which counts
// towards Max-Change; Ramsay acceleration moves the item parameters only.
template <typename Family, typename Progress, typename ExpectedCounts, typename Latent>
em_outcome em_loop(state& s, const Family& family, double epsilon, unsigned max_iterations,
                   Progress& progress, ExpectedCounts&& expected_counts, Latent& latent) {
    em_outcome outcome;
    progress.start();
    int slot = 0;
    for (;;) {
        expected_counts(slot);
        double change = m_step(s, family, slot);
        const double moved = latent.step(s);
        if (moved > change || std::isnan(moved)) change = moved;
        outcome.iterations += 1;
        outcome.last_change = change;
        progress.iteration(outcome.iterations, change, s.posterior_loglik);
        if (change < epsilon) {
            outcome.reason = stop_reason::converged;
            break;
        }
        if (std::isnan(change)) {
            outcome.reason = stop_reason::non_finite_change;
            break;
        }
        if (outcome.iterations >= max_iterations) {
            outcome.reason = stop_reason::iteration_limit;
            break;
        }
        if (progress.interrupted()) {
            outcome.reason = stop_reason::interrupted;
            break;
        }
        slot = static_cast<int>(outcome.iterations % 3);
        if (slot == 2)
            ramsay(s.zeta, s.fixed_items, s.free_entries.empty() ? nullptr : &s.free_entries);
    }
    progress.finish();
    s.loglik = loglik_not_computed;
    return outcome;
}

// EM with the latent distribution held at the grid's weights.
template <typename Family, typename Progress, typename ExpectedCounts>
em_outcome em_loop(state& s, const Family& family, double epsilon, unsigned max_iterations,
                   Progress& progress, ExpectedCounts&& expected_counts) {
    fixed_latent_distribution fixed;
    return em_loop(s, family, epsilon, max_iterations, progress,
                   std::forward<ExpectedCounts>(expected_counts), fixed);
}

// EM with the E-step on s.
template <typename Family, typename Progress>
em_outcome em(state& s, const Family& family, double epsilon, unsigned max_iterations,
              Progress& progress) {
    return em_loop(s, family, epsilon, max_iterations, progress,
                   [&](int slot) { e_step(s, family, slot); });
}

// EM with the E-step on s and the latent step `latent`.
template <typename Family, typename Latent, typename Progress>
em_outcome em(state& s, const Family& family, Latent& latent, double epsilon,
              unsigned max_iterations, Progress& progress) {
    return em_loop(s, family, epsilon, max_iterations, progress,
                   [&](int slot) { e_step(s, family, slot); }, latent);
}

}  // namespace engine
}  // namespace quenmire

#endif
