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
#include <string>
#include <vector>

#include "engine/state.h"
#include "numeric/item_formulas.h"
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

    // The K category probabilities at theta, as probabilities(), to out,
    // and their derivatives along `direction` (s.dims values) to dout, each
    // at [c * stride]. The default takes central differences of
    // probabilities(); kinds override it with the exact derivative.
    virtual void probability_slopes(shape s, const std::vector<double>& theta,
                                    const column_vector& zeta, const std::vector<double>& direction,
                                    double* out, double* dout, std::ptrdiff_t stride) const;

    // The names of the parameter vector's entries, in its order: a1 ... for
    // the slopes, then the kind's own (d, d1 ..., t1 ..., g, u).
    virtual std::vector<std::string> parameter_names(shape s) const = 0;

    // Starting values of one item: the slopes (s.dims), the number of
    // responses in each category (K), and the spread of the latent predictor
    // (the front end's sqrt(1 + |a / 1.702|^2), 1.702 the logistic scale of
    // the normal ogive), by which logits of observed proportions are
    // stretched to the item's scale. Returns the parameter vector in the
    // front end's layout (probability entries as probabilities).
    virtual column_vector start(shape s, const double* slopes, const double* tallies,
                                double spread) const = 0;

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
    // Rewrites zeta so that the item answers at every trait point z as it
    // did at offset + B z, B lower triangular (d x d, row-major, in
    // `factor`): the same item once the trait is moved by that map.
    // Returns false, zeta unchanged, for a kind whose parameters cannot
    // follow the trait so.
    virtual bool move_trait(shape, const std::vector<double>&, const std::vector<double>&,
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

// The kind an item_kind points to.
// Throws: std::invalid_argument for an item without a kind.
const kind& kind_of(item_kind k);

// The names of the registered kinds, in the registry's order.
std::vector<std::string> kind_names();

// The shape of an item in d dimensions.
inline shape shape_of(const item_description& item, int dims) { return shape{dims, item.categories}; }

// Slope names a1 ... ad, the first entries of most kinds' names.
std::vector<std::string> slope_names(int dims);

// a1 ... ad, then one intercept per category boundary, d1 ... d(K-1): the
// names of the graded, sequential and partial credit kinds.
std::vector<std::string> slope_intercept_names(shape s);

// A starting vector of the kind's length with the slopes in its first
// s.dims entries; the kind fills the rest.
column_vector start_with_slopes(long length, shape s, const double* slopes);

// move_trait() of a kind whose predictors are a'theta plus each of the
// `intercepts` entries after the slopes: a becomes B'a and every intercept
// gains a'offset.
void move_slopes_and_intercepts(shape s, const std::vector<double>& offset,
                                const std::vector<double>& factor, long intercepts,
                                column_vector& zeta);

// The logit of the proportion of responses at or above category k of K,
// with half a response added to each side so that it stays finite.
double start_boundary_logit(const double* tallies, int categories, int k);

// Entries of probabilities kept inside [1e-10, 1 - 1e-10], as every kind's.
double clamp(double p);

// The M-step keeps the logit of a free probability entry (guessing, upper
// asymptote) inside [-30, 30]. Where the likelihood rises all the way to
// g = 0 or u = 1 the search would otherwise run the logit off without end,
// until the probability is exactly 0 or 1 and the logit infinite. At 30 the
// probability is within 1e-13 of its bound, below the clamp of every
// response probability (1e-10), so the likelihood cannot tell the two
// apart; yet it stays strictly inside (0, 1) in double precision, and the
// fit's estimates go back to the core (standard errors, scores) as they
// came out.
constexpr double probability_logit_limit = 30.0;

// A free probability entry whose estimate lies within 1e-6 of 0 or 1 is at
// its bound: the information of its logit shrinks with its distance to
// the bound, so that the data no longer give it a standard error, and the
// EM, which measures changes on the probability scale, does not resolve it
// from the bound. Its standard error is NA and the other parameters' are
// computed with it held where it is.
constexpr double boundary_margin = 1e-6;

// Whether a probability entry with this logit is at its bound.
bool at_probability_bound(double logit);

// Normalised exponentials of the K predictors z (overwritten), clamped,
// to out[c * stride]: the category probabilities of divide-by-total kinds.
void softmax(double* z, int categories, double* out, std::ptrdiff_t stride);

// For divide-by-total kinds: softmax() of the predictors z (overwritten),
// and the derivatives dP_c = P_c (r_c - sum_m P_m r_m) from the rates r_c at
// which the predictors change along a direction, to dout[c * stride].
void softmax_slopes(double* z, const double* rates, int categories, double* out, double* dout,
                    std::ptrdiff_t stride);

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
    double p[max_categories];
    double e[max_categories];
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
