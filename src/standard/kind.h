// An item kind of the standard routines: everything the engine needs to
// know about one family of items. A kind gives its parameter layout, the
// category probabilities at a trait point and over the nodes, the M-step
// objective, the scale its parameters are searched and compared on, and the
// log probability of one response. Only the first two are required; the
// rest default to the formulas that follow from the probabilities (the
// objective's gradient to central differences of the objective).
#ifndef QUENMIRE_STANDARD_KIND_H
#define QUENMIRE_STANDARD_KIND_H

#include <cmath>
#include <cstddef>
#include <stdexcept>
#include <vector>

#include "engine/state.h"
#include "numeric/types.h"
#include "polytomous/model.h"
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

    // The objective at zeta, returned, and its gradient over zeta, to g
    // (resized to zeta's length). The default takes central differences of
    // expected_log_likelihood; kinds override it with the analytic one.
    virtual double expected_log_likelihood_gradient(const engine::state& s, int item,
                                                    const column_vector& zeta,
                                                    column_vector& g) const;

    // Whether the kind gives the analytic Hessian of its objective; the
    // M-step then takes Newton steps on the parameters as they are (kinds
    // with a search scale are searched on that scale, without it).
    virtual bool has_hessian() const { return false; }
    // The objective at zeta, returned, its gradient to g and its Hessian to
    // h (resized to zeta's length).
    // Requires: has_hessian().
    virtual double expected_log_likelihood_hessian(const engine::state&, int, const column_vector&,
                                                   column_vector&, small_matrix&) const {
        throw std::logic_error("this item kind has no analytic Hessian");
    }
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
    // The gradient on the search scale at u from the gradient gx over zeta
    // there (gu may be gx).
    virtual void search_scale_gradient(shape, const column_vector&, const column_vector& gx,
                                       column_vector& gu) const {
        gu = gx;
    }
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

// For divide-by-total kinds: the objective of `item`, returned, after
// calling score(theta, e) at each node with e_c = r_c - n P_c, the
// objective's derivative over predictor z_c (n: the node's count over the
// categories).
template <typename Score>
double softmax_scores(const kind& k, const engine::state& s, int item, const column_vector& zeta,
                      Score score) {
    const int nodes = s.node_count;
    const int categories = s.categories[static_cast<std::size_t>(item)];
    const shape sh{s.dims, categories};
    const double* counts = s.expected_counts.data() + s.row_offset(item, 0);
    double p[polytomous::max_categories];
    double e[polytomous::max_categories];
    double q = 0.0;
    for (int g = 0; g < nodes; ++g) {
        const std::vector<double>& theta = s.nodes.rows[static_cast<std::size_t>(g)];
        k.probabilities(sh, theta, zeta, p, 1);
        double n = 0.0;
        for (int c = 0; c < categories; ++c) {
            const double r = counts[static_cast<std::size_t>(c) * nodes + g];
            q = q + r * std::log(p[c]);
            n += r;
        }
        for (int c = 0; c < categories; ++c)
            e[c] = counts[static_cast<std::size_t>(c) * nodes + g] - n * p[c];
        score(theta, e);
    }
    return q;
}

}  // namespace standard
}  // namespace quenmire

#endif
