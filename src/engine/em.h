// The EM loop: E-step, M-step and an acceleration until the parameters
// settle, the iteration limit, a non-finite change or an interrupt.
#ifndef QUENMIRE_ENGINE_EM_H
#define QUENMIRE_ENGINE_EM_H

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <functional>
#include <type_traits>
#include <utility>
#include <vector>

#include "engine/e_step.h"
#include "engine/latent_distribution.h"
#include "engine/m_step.h"
#include "engine/state.h"
#include "numeric/console.h"
#include "numeric/ramsay.h"
#include "numeric/squared_extrapolation.h"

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

// Where a squared-extrapolation EM stands at the start of one of its
// cycles: with the parameters in the cycle's first slot and the latent
// distribution's parameters, all the loop carries into the cycle, so that
// an EM begun there (`resume`) repeats the rest of the original exactly.
struct em_position {
    unsigned iterations = 0;  // iterations done before the cycle
    double longest = 1.0;     // the extrapolation's step bound
};

// Called at the start of every squared cycle with the slot of its first
// parameters (a checkpoint); empty: nothing is called.
using em_checkpoint = std::function<void(int slot, const em_position& position)>;

// Progress that prints nothing and never stops a fit.
struct silent_progress {
    void start() {}
    void iteration(unsigned, double, double) {}
    void finish() {}
    bool interrupted() { return false; }
};

// The classic progress lines on the console (numeric/console.h): a start
// line, one line per iteration rewritten in place with \r, and a final newline.
struct console_progress {
    bool verbose;
    explicit console_progress(bool verbose) : verbose(verbose) {}
    void start() {
        if (!verbose) return;
        console::print("EM Algorithm started\n");
        console::flush();
    }
    void iteration(unsigned n, double change, double) {
        if (!verbose) return;
        console::print("\rIteration: %u \tMax-Change: %.6lf", n, change);
        console::flush();
    }
    void finish() {
        if (!verbose) return;
        console::print("\n");
        console::flush();
    }
    bool interrupted() { return false; }
};

// How the EM sequence is accelerated.
enum class acceleration {
    // Ramsay's step rewrites the newest slot after iterations 2, 5, 8, ...
    // (the classic routines).
    ramsay,
    // Squared extrapolation: after two EM cycles from p0, the extrapolated
    // point is taken when the E-step there finds a log-likelihood no lower
    // than at p0, and the second cycle's estimates otherwise; its step
    // bound grows fourfold each time the step reaches it and shrinks
    // fourfold when a step at the bound is refused.
    squared,
};

// Whether a latent step takes the slot the M-step wrote, step(s, slot),
// and measures the iteration's change itself (standard/trait_expansion.h).
template <typename Latent, typename = void>
struct steps_on_slot : std::false_type {};
template <typename Latent>
struct steps_on_slot<Latent, std::void_t<decltype(std::declval<Latent&>().step(std::declval<state&>(), 0))>>
    : std::true_type {};

// Whether a latent step's parameters move with the items' in the squared
// extrapolation. Such a step has
//   extra_history& history();        its parameters at the three slots,
//   void keep(int slot);             records its current ones as slot's,
//   void restore(state& s, int slot) makes slot's current (node weights too).
template <typename Latent, typename = void>
struct extrapolates_latent : std::false_type {};
template <typename Latent>
struct extrapolates_latent<Latent, std::void_t<decltype(std::declval<Latent&>().keep(0))>> : std::true_type {};

// Runs EM from slot 0 until Max-Change over the free parameters falls below
// epsilon, max_iterations, a non-finite change or an interrupt. Each
// iteration is an E-step and an M-step; `accelerate` says what moves the
// sequence on between them (an E-step at a refused extrapolated point is
// not an iteration). The estimates end in slot (iterations mod 3).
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
// towards Max-Change; the acceleration moves the item parameters, and the
// latent step's too when it takes part (extrapolates_latent). A latent
// step with step(s, slot) instead moves the items the M-step wrote into
// `slot`, and its change is the iteration's Max-Change.
template <typename Family, typename Progress, typename ExpectedCounts, typename Latent>
em_outcome em_loop(state& s, const Family& family, double epsilon, unsigned max_iterations,
                   Progress& progress, ExpectedCounts&& expected_counts, Latent& latent,
                   acceleration accelerate = acceleration::ramsay, const em_position& resume = {},
                   const em_checkpoint& checkpoint = {}) {
    em_outcome outcome;
    // Ramsay's step depends on the iteration count modulo 3 and is not
    // resumed; the squared cycles go on from the position given.
    if (accelerate == acceleration::squared) outcome.iterations = resume.iterations;
    const std::vector<std::vector<char>>* free = s.free_entries.empty() ? nullptr : &s.free_entries;
    // The rest of an iteration whose E-step has run at `slot`: the M-step
    // into slot + 1, the latent step, the progress and the stops. True when
    // the loop ends.
    constexpr bool with_latent = extrapolates_latent<Latent>::value;
    auto iterate = [&](int slot) {
        double change = m_step(s, family, slot);
        if constexpr (steps_on_slot<Latent>::value) {
            change = latent.step(s, (slot + 1) % 3);
        } else {
            const double moved = latent.step(s);
            if constexpr (with_latent) latent.keep((slot + 1) % 3);
            if (moved > change || std::isnan(moved)) change = moved;
        }
        outcome.iterations += 1;
        outcome.last_change = change;
        progress.iteration(outcome.iterations, change, s.posterior_loglik);
        if (change < epsilon) {
            outcome.reason = stop_reason::converged;
            return true;
        }
        if (std::isnan(change)) {
            outcome.reason = stop_reason::non_finite_change;
            return true;
        }
        if (outcome.iterations >= max_iterations) {
            outcome.reason = stop_reason::iteration_limit;
            return true;
        }
        if (progress.interrupted()) {
            outcome.reason = stop_reason::interrupted;
            return true;
        }
        return false;
    };
    auto cycle = [&](int slot) {
        expected_counts(slot % 3);
        return iterate(slot % 3);
    };

    progress.start();
    if (accelerate == acceleration::ramsay) {
        int slot = 0;
        while (!cycle(slot)) {
            slot = static_cast<int>(outcome.iterations % 3);
            if (slot == 2) ramsay(s.zeta, s.fixed_items, free);
        }
    } else {
        int from = 0;       // the slot of p0
        int estimates = 0;  // the slot where the last M-step wrote
        double longest = accelerate == acceleration::squared ? resume.longest : 1.0;
        if constexpr (with_latent) latent.keep(0);
        for (;;) {
            if (checkpoint) checkpoint(from, em_position{outcome.iterations, longest});
            if (cycle(from)) { estimates = from + 1; break; }
            const double start_loglik = s.posterior_loglik;
            if (cycle(from + 1)) { estimates = from + 2; break; }
            double step = 1.0;
            if constexpr (with_latent) {
                step = squared_extrapolation(s.zeta, latent.history(), from, s.fixed_items, free, longest);
                latent.restore(s, from % 3);
            } else {
                step = squared_extrapolation(s.zeta, from, s.fixed_items, free, longest);
            }
            expected_counts(from % 3);
            if (step == 1.0 || s.posterior_loglik >= start_loglik) {
                if (step == longest) longest *= 4.0;
                if (iterate(from % 3)) { estimates = from + 1; break; }
                from += 1;
            } else {
                // Refused (a NaN log-likelihood too): on from p2.
                if (step == longest) longest = std::max(1.0, longest / 4.0);
                if constexpr (with_latent) latent.restore(s, (from + 2) % 3);
                if (cycle(from + 2)) { estimates = from; break; }
            }
            from %= 3;
        }
        // Where the callers look for the estimates.
        const std::size_t target = outcome.iterations % 3;
        if (static_cast<std::size_t>(estimates % 3) != target)
            s.zeta[target] = s.zeta[static_cast<std::size_t>(estimates % 3)];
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
