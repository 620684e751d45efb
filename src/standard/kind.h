// An item kind of the standard routines: everything the engine needs to
// know about one family of items. A kind gives its parameter layout, the
// category probabilities at a trait point and over the nodes, the M-step
// objective, the scale its parameters are searched and compared on, and the
// log probability of one response. Only the first two are required; the
// rest default to the formulas that follow from the probabilities.
#ifndef QUENMIRE_STANDARD_KIND_H
#define QUENMIRE_STANDARD_KIND_H

#include <cstddef>
#include <vector>

#include "engine/state.h"
#include "numeric/types.h"
#include "standard/description.h"

namespace quenmire {
namespace standard {

// The size of one item: dimensions and categories.
struct shape {
    int dims;
    int categories;
};

class kind {
public:
    virtual ~kind() = default;

    // Length of the parameter vector.
    virtual long length(shape s) const = 0;

    // The number of categories every item of the kind has; 0 for any.
    virtual int fixed_categories() const { return 0; }

    // Whether entry k is a probability, which the core keeps as its logit
    // and compares on the probability scale.
    virtual bool probability_entry(shape, long) const { return false; }

    // The K category probabilities at theta, to out[0], out[stride], ...
    // each inside [1e-10, 1 - 1e-10].
    // Requires: zeta of length(s) entries, theta of s.dims coordinates.
    virtual void probabilities(shape s, const std::vector<double>& theta,
                               const column_vector& zeta, double* out,
                               std::ptrdiff_t stride) const = 0;

    // The K rows of G node values of item `item` (row c at rows + c * G).
    virtual void node_probabilities(const engine::state& s, int item, const column_vector& zeta,
                                    double* rows) const;

    // The M-step objective sum_g sum_c r_gic log P_gic(zeta), nodes outer.
    virtual double expected_log_likelihood(const engine::state& s, int item,
                                           const column_vector& zeta) const;

    // log P of one category at theta.
    virtual double log_probability(shape s, const std::vector<double>& theta,
                                   const column_vector& zeta, int category) const;

    // A scale to search an item on alone: fills u and returns true, or
    // returns false to search zeta as it is. `free` flags the free entries;
    // entries that stay fixed must keep their places in u.
    virtual bool to_search_scale(shape, const std::vector<char>&, const column_vector&,
                                 column_vector&) const {
        return false;
    }
    // The inverse of to_search_scale.
    virtual void from_search_scale(shape, const column_vector&, column_vector&) const {}
};

// The kind of each item_kind; the objects live as long as the program.
const kind& kind_of(item_kind k);

// The shape of an item in d dimensions.
inline shape shape_of(const item_description& item, int dims) { return shape{dims, item.categories}; }

// The kinds, one per source file (kind_*.cpp).
const kind& logistic_kind();
const kind& guessing_kind();
const kind& four_parameter_kind();
const kind& graded_kind();
const kind& partial_credit_kind();
const kind& rating_scale_kind();
const kind& nominal_kind();

// Entries of probabilities kept inside [1e-10, 1 - 1e-10], as every kind's.
double clamp(double p);

// Normalised exponentials of the K predictors z (overwritten), clamped,
// to out[c * stride]: the category probabilities of divide-by-total kinds.
void softmax(double* z, int categories, double* out, std::ptrdiff_t stride);

}  // namespace standard
}  // namespace quenmire

#endif
