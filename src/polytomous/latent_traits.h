// Latent trait estimation for a polytomous estimation: the MAP objective.
// The estimators themselves are members of estimation (estimation.h).
#ifndef QUENMIRE_POLYTOMOUS_LATENT_TRAITS_H
#define QUENMIRE_POLYTOMOUS_LATENT_TRAITS_H

#include <cmath>

#include "numeric/types.h"
#include "polytomous/estimation.h"

namespace quenmire {
namespace polytomous {

// Log posterior of pattern `pattern` at theta with the item parameters of
// slot `zeta_slot`: the standard d-variate normal log density
// S - (d / 2) log(2 pi), S = -0.5 sum_k theta_k^2 (formed in log space, so it
// stays finite for any finite theta), plus sum_j log P_j(c_j) over the items.
// Requires: data outlives the object; theta has d entries.
// Throws: std::invalid_argument for a theta of another length;
// std::out_of_range for a pattern or slot outside the tables; whatever the
// model throws.
class estimation::posterior {
public:
    int pattern;
    int zeta_slot;
    const estimation_data* data;

    posterior(int pattern, int zeta_slot, const estimation_data* data);

    double operator()(const column_vector& theta) const;
};

}  // namespace polytomous
}  // namespace quenmire

#endif
