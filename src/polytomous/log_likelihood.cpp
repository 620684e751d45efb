#include "polytomous/log_likelihood.h"

#include "engine/e_step.h"
#include "polytomous/e_step.h"

namespace quenmire {
namespace polytomous {

double log_likelihood(estimation_data& data, int slot) {
    compute_probabilities(data, slot);
    return engine::log_likelihood_from_table(data);
}

double estimation::log_likelihood() {
    // Any other value, NaN included, is a cached result.
    if (data.loglik != loglik_not_computed) return data.loglik;
    data.loglik = polytomous::log_likelihood(data, static_cast<int>(iterations % 3));
    return data.loglik;
}

}  // namespace polytomous
}  // namespace quenmire
