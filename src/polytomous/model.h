// Graded response item models: the probability of each ordered response
// category of an item at a point of the latent trait space.
#ifndef QUENMIRE_POLYTOMOUS_MODEL_H
#define QUENMIRE_POLYTOMOUS_MODEL_H

#include <cmath>
#include <cstddef>
#include <vector>

#include "numeric/item_formulas.h"
#include "numeric/types.h"

namespace quenmire {
namespace polytomous {

// The clamp, the logistic curve, the capped boundary and the category
// limit are the formulas shared with the standard kinds (numeric/item_formulas.h).
using quenmire::capped_boundary;
using quenmire::clamp_probability;
using quenmire::logistic;
using quenmire::max_categories;
using quenmire::maximum_probability;
using quenmire::minimum_probability;

// The graded model variants: slopes fixed at 1, or free.
enum class model_kind { onepl, twopl };

// Abstract graded response model. An item with K categories has K - 1
// boundary curves; boundary k (0 <= k <= K - 2) is logistic(predictor_k),
// capped by boundary k - 1 where the intercepts are out of order, and the
// probability of category c is boundary(c - 1) - boundary(c), with
// boundary(-1) = 1 and boundary(K - 1) = 0, clamped as above. With ordered
// intercepts the cap never acts.
// The model keeps a reference to the estimation's category table, which must
// outlive it and must not be reallocated while it exists.
// Every operation is const and free of shared mutable state, so it may be
// called concurrently from the task team's threads.
class model {
public:
    model_kind kind;
    int parameters;  // 1 intercepts only, 2 slopes and intercepts
    const std::vector<int>& categories;  // K_i per item, not owned
    int dims;        // number of latent dimensions

    model(model_kind kind, int parameters, int dims, const std::vector<int>& categories);
    model(const model&) = delete;
    model& operator=(const model&) = delete;
    virtual ~model();

    // Probability of category `category` of item `item` at theta, clamped.
    // Requires: theta as described by the concrete model, zeta the item's
    // parameter vector in the model's layout.
    // Ensures: the result equals entry `category` of category_probabilities.
    // Allocates nothing.
    // Throws: std::out_of_range when item is outside the category table;
    // std::invalid_argument when category is outside [0, K - 1], zeta is
    // shorter than the model's layout or theta does not fit the model.
    virtual double probability(const std::vector<double>& theta, const column_vector& zeta,
                               int item, int category) const = 0;

    // All K_i category probabilities of item `item` at theta, written to
    // out[0], out[stride], ..., out[(K_i - 1) * stride]. Each boundary curve is
    // evaluated once, and the numbers are identical to those of probability().
    // Requires: out has room for K_i entries at that stride.
    // Allocates nothing. Throws: as probability().
    virtual void category_probabilities(const std::vector<double>& theta,
                                        const column_vector& zeta, int item, double* out,
                                        std::ptrdiff_t stride) const = 0;

    // The same as probability() with theta given as a column vector, which is
    // copied into a plain sequence (this overload allocates).
    double probability(const column_vector& theta, const column_vector& zeta, int item,
                       int category) const;

    // Length of item `item`'s parameter vector: K_i - 1 intercepts when
    // parameters is 1, else dims slopes followed by K_i - 1 intercepts.
    // Throws: std::out_of_range when item is outside the category table.
    int zeta_length(int item) const;

protected:
    // K_i of `item`, range-checked (std::out_of_range).
    int category_count(int item) const { return categories.at(static_cast<std::size_t>(item)); }
};

}  // namespace polytomous
}  // namespace quenmire

#endif
