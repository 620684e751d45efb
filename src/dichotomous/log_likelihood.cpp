/*
 * Computes the marginal log-likelihood by adding frequency-weighted pattern terms across threads,
 * and caches it for the estimation. The probability tables are refreshed before any pattern is
 * evaluated.
 */
#include "dichotomous/log_likelihood.h"

#include <cmath>
#include <vector>

#include "dichotomous/e_step.h"
#include "dichotomous/estimation.h"
#include "numeric/parallel.h"

namespace quenmire {
namespace dichotomous {

double compute_log_likelihood(estimation_data& data, int slot) {
    compute_probabilities(data, slot);
    const int g_count = data.node_count;
    const int s = data.pattern_count;
    // Without nodes the sum inside each log is empty, hence log 0; without patterns there is
    // nothing to add.
    if (g_count <= 0) return s > 0 ? -INFINITY : 0.0;

    double total = 0.0;
    exception_trap trap;
    const bool parallel = worth_a_team(static_cast<double>(s) * g_count *
                                       static_cast<double>(data.item_count > 0 ? data.item_count : 1));
    QUENMIRE_OMP(omp parallel if(parallel))
    {
        std::vector<double> scratch;
        double partial = 0.0;
        trap.run([&] { scratch.assign(static_cast<std::size_t>(g_count), 0.0); });
        QUENMIRE_OMP(omp for schedule(dynamic, 1))
        for (int l = 0; l < s; ++l) {
            trap.run([&] {
                // Empty means this thread's allocation failed. It must still enter the shared
                // loop, and rethrow reports the error afterwards.
                if (scratch.empty()) return;
                partial += data.frequencies[l] * pattern_posterior(data, l, scratch.data());
            });
        }
        QUENMIRE_OMP(omp critical)
        total += partial;
    }
    trap.rethrow();
    return total;
}

double estimation::log_likelihood() {
    // The cached value is returned until loglik is set back to the sentinel, so code that changes
    // the parameters must reset it.
    if (data.loglik != loglik_not_computed) return data.loglik;
    data.loglik = compute_log_likelihood(data, static_cast<int>(iterations % 3));
    return data.loglik;
}

}  // namespace dichotomous
}  // namespace quenmire
