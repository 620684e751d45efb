// Metropolis-Hastings Robbins-Monro (Cai, 2010) for the standard models: the
// options and the outcome of estimation::mhrm (standard/mhrm.cpp).
//
// Each cycle draws every response row's traits by a few Metropolis-Hastings
// steps given the current parameters, and moves the parameters by a
// stochastic-approximation step on the complete-data log-likelihood of
// those draws: with gain g, Gamma <- Gamma + g (-H - Gamma) and
// zeta <- zeta + g Gamma^-1 s, s and H its gradient and Hessian (per item,
// and for the latent distribution's free entries). Stage 1 (burn-in) and
// stage 2 take gain 1, stage 2's iterates averaged into the start of
// stage 3, whose gains are 1/k. Stage 3 stops when the largest change
// is below tol in `window` successive cycles, or at its cycle limit.
// The observed information is then accumulated over further cycles of
// draws with the parameters held at the estimates, by Louis' identity
// E(-H) - (E(s s') - E(s) E(s)'), each expectation an average over the
// cycles. Report stage 4 is that of the information.
#ifndef QUENMIRE_STANDARD_MHRM_H
#define QUENMIRE_STANDARD_MHRM_H

#include <cstdint>
#include <functional>

#include "engine/em.h"
#include "inference/information.h"

namespace quenmire {
namespace standard {

struct mhrm_options {
    unsigned burn_in = 300;     // stage 1 cycles
    unsigned averaged = 100;    // stage 2 cycles
    unsigned max_cycles = 2000; // stage 3 cycles at most
    double tol = 1e-3;
    unsigned window = 3;
    unsigned information_cycles = 200;  // draws at the estimates for the information
    std::uint64_t seed = 0;
    // Called after every cycle: stage (1, 2, 3), the cycle within the stage,
    // the largest change and the acceptance rate of the cycle's draws.
    std::function<void(int, unsigned, double, double)> report;
    // Asked after every cycle on the calling thread; true ends the run.
    std::function<bool()> interrupted;
};

struct mhrm_outcome {
    unsigned cycles = 0;        // of every stage
    unsigned final_cycles = 0;  // of stage 3
    engine::stop_reason reason = engine::stop_reason::iteration_limit;
    double last_change = 0.0;
    double acceptance = 0.0;    // of stage 3's draws
    double proposal_scale = 0.0;
    inference::information information;  // gradient and Hessian (route louis)
};

}  // namespace standard
}  // namespace quenmire

#endif
