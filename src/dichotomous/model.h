// Item response models for dichotomous (0/1) items.
#ifndef QUENMIRE_DICHOTOMOUS_MODEL_H
#define QUENMIRE_DICHOTOMOUS_MODEL_H

#include <cmath>
#include <vector>

#include "numeric/item_formulas.h"
#include "numeric/types.h"

namespace quenmire {
namespace dichotomous {

// Every model probability is clamped to [1e-10, 1 - 1e-10] so that log(P)
// and log(1 - P) stay finite, by the clamp and the logistic curve shared
// with the standard kinds (numeric/item_formulas.h).
constexpr double probability_floor = quenmire::minimum_probability;
constexpr double probability_ceiling = quenmire::maximum_probability;
using quenmire::clamp_probability;
using quenmire::logistic;

// The dichotomous model variants. The Bayesian variant is the onepl, twopl
// or threepl formula (by its parameter count) with its own guessing rule.
enum class model_kind { onepl, twopl, threepl, bayesian };

// Abstract item model: the probability of a correct response at latent
// trait theta for an item with parameter vector zeta. One object serves
// every item of an estimation; it is read concurrently and has no mutable state.
class model {
public:
    model_kind kind;
    int parameters;  // logistic parameters per item; decides the layout of zeta

    model(model_kind kind, int parameters) : kind(kind), parameters(parameters) {}
    bool is_bayesian() const { return kind == model_kind::bayesian; }
    virtual ~model() = default;

    // Requires: zeta has the layout of the model for theta.size() dimensions;
    // item is the 0-based item index (read by bayesian only).
    // Ensures: a value in [1e-10, 0.9999999999], or NaN for NaN input.
    // Allocates nothing.
    virtual double probability(const std::vector<double>& theta, const column_vector& zeta,
                               int item) const = 0;

    // The same with theta as a dlib vector; copies theta.
    double probability(const column_vector& theta, const column_vector& zeta, int item) const;
};

}  // namespace dichotomous
}  // namespace quenmire

#endif
