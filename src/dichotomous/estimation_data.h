// State of one dichotomous estimation run: the engine's tables with two
// categories per item (row 0 the wrong, row 1 the correct response), the
// model and the Bayesian mode's prior means.
#ifndef QUENMIRE_DICHOTOMOUS_ESTIMATION_DATA_H
#define QUENMIRE_DICHOTOMOUS_ESTIMATION_DATA_H

#include <memory>
#include <vector>

#include "dichotomous/model.h"
#include "engine/state.h"
#include "matrix.h"

namespace quenmire {
namespace dichotomous {

using engine::loglik_not_computed;

// The E-step keeps the totals f_g and the counts r_gj of correct responses
// (count_scheme::totals_and_upper_categories); the M-step reads f - r as the
// count of wrong responses.
class estimation_data : public engine::state {
public:
    matrix<signed char>* responses = nullptr;  // N x I, borrowed
    std::unique_ptr<dichotomous::model> model;
    matrix<double> prior_means;                // Bayesian mode: I rows of prior means
    bool fixed_guessing = false;

    estimation_data() = default;
    explicit estimation_data(int dims) : engine::state(dims) {}

    // r_gj: expected correct responses to item j at node g.
    double r_at(int node, int item) const { return expected_counts[row_offset(item, 1) + node]; }
    const double* r_row(int item) const { return expected_counts.data() + row_offset(item, 1); }
    // P_gj: probability of a correct response to item j at node g.
    double probability_at(int node, int item) const {
        return probabilities[row_offset(item, 1) + node];
    }
};

}  // namespace dichotomous
}  // namespace quenmire

#endif
