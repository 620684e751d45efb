#include "polytomous/log_likelihood.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "numeric/log_space.h"
#include "numeric/parallel.h"
#include "polytomous/e_step.h"

namespace quenmire {
namespace polytomous {

namespace {

// Adds f_l log L_l over the patterns l with underflowing[l] == in_log_space,
// per thread, merging the partial sums into `total` in one critical section.
// Direct patterns that turn out to underflow are flagged for the log pass.
void add_pattern_terms(estimation_data& data, bool in_log_space, double& total,
                       exception_trap& trap) {
    const int nodes = data.node_count;
    const int patterns = data.pattern_count;
    QUENMIRE_OMP(omp parallel)
    {
        std::vector<double> scratch;
        trap.run([&] { scratch.assign(static_cast<std::size_t>(nodes), 0.0); });
        const bool ready = scratch.size() == static_cast<std::size_t>(nodes);
        double partial = 0.0;
        QUENMIRE_OMP(omp for schedule(dynamic, 1) nowait)
        for (int l = 0; l < patterns; ++l) {
            trap.run([&] {
                if (!ready) return;  // the allocation failure is in the trap
                if (in_log_space) {
                    if (!data.underflowing[l]) return;
                    log_node_products(data, l, scratch.data());
                    partial += data.frequencies[l] * log_sum_exp(scratch.data(), nodes);
                } else {
                    const double likelihood = node_products(data, l, scratch.data());
                    const bool lost = underflows(likelihood);
                    data.underflowing[l] = lost ? 1 : 0;
                    if (!lost) partial += data.frequencies[l] * std::log(likelihood);
                }
            });
        }
        QUENMIRE_OMP(omp critical)
        total += partial;
    }
}

}  // namespace

double log_likelihood(estimation_data& data, int slot) {
    compute_probabilities(data, slot);
    double total = 0.0;
    exception_trap trap;
    add_pattern_terms(data, false, total, trap);
    trap.rethrow();
    if (std::find(data.underflowing.begin(), data.underflowing.end(), 1) !=
        data.underflowing.end()) {
        compute_log_probabilities(data);
        add_pattern_terms(data, true, total, trap);
        trap.rethrow();
    }
    return total;
}

double estimation::log_likelihood() {
    // Any other value, NaN included, is a cached result.
    if (data.loglik != loglik_not_computed) return data.loglik;
    data.loglik = polytomous::log_likelihood(data, static_cast<int>(iterations % 3));
    return data.loglik;
}

}  // namespace polytomous
}  // namespace quenmire
