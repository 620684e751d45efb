// State of one polytomous estimation run: the pattern table, the quadrature
// grid, the work tables of the EM algorithm, the model and the parameter
// history.
#ifndef QUENMIRE_POLYTOMOUS_ESTIMATION_DATA_H
#define QUENMIRE_POLYTOMOUS_ESTIMATION_DATA_H

#include <cstddef>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "matrix.h"
#include "numeric/pattern_table.h"
#include "numeric/types.h"
#include "polytomous/model.h"

namespace quenmire {
namespace polytomous {

// The value of `loglik` while the log-likelihood has not been computed:
// -(2^31 - 1), the most negative int plus one, a value that a computed
// log-likelihood practically never equals exactly. Any other value, NaN
// included, is a cached result.
constexpr double loglik_not_computed = -2147483647.0;

// Notation: N response rows, I items, d dimensions, G nodes, s patterns,
// K_i categories of item i.
//
// Work tables kept in flat arrays for speed share one layout, "item-major":
// the (item i, category c) pair owns one row of G contiguous node values
// starting at (category_offset[i] + c) * G. The node posteriors are kept
// pattern-major: pattern l owns the G contiguous values starting at l * G.
// The accessors below read them by (node, item, category) or (node, pattern).
//
// The estimation that owns this object must not move or copy it: the model
// keeps a reference to `categories`.
class estimation_data {
public:
    // Every container empty, no model.
    estimation_data();
    explicit estimation_data(int dims);
    estimation_data(const estimation_data&) = delete;
    estimation_data& operator=(const estimation_data&) = delete;
    virtual ~estimation_data();

    matrix<signed char>* responses = nullptr;  // the caller's N x I responses, borrowed
    int dims = 0;                              // d
    matrix<signed char> patterns;              // s x I distinct rows, in pattern_rows order
    std::vector<double> frequencies;           // s: sum of 1 / w over each pattern's rows
    int examinees = 0;                         // N
    int pattern_count = 0;                     // s
    int item_count = 0;                        // I
    int node_count = 0;                        // G
    std::vector<int> categories;               // I: K_i, the largest response of item i
    matrix<double> nodes;                      // G x d quadrature nodes
    std::vector<double> weights;               // G quadrature weights

    // Expected counts in the published shape: matrix g has I rows and row i
    // has K_i entries, r[g](i, c) = expected number of examinees at node g
    // responding in category c of item i. Written at the end of every E-step
    // from `expected_counts`.
    std::vector<matrix<double>> r;

    // Item-major category probabilities P_gic at the current parameters.
    std::vector<double> probabilities;
    // log of `probabilities`, filled only when some pattern needs log space.
    std::vector<double> log_probabilities;
    // Item-major expected counts r_gic (the M-step reads these).
    std::vector<double> expected_counts;
    // Pattern-major posterior weight of each node for each pattern; the G
    // values of a pattern sum to 1.
    std::vector<double> node_posterior;
    // s flags, scratch of the E-step and the log-likelihood: 1 for a pattern
    // whose direct products underflow and that is computed in log space.
    std::vector<char> underflowing;
    // I + 1 entries: category_offset[i] = K_0 + ... + K_{i-1}.
    std::vector<int> category_offset;

    std::set<int> fixed_items;                 // 0-based items held at their starting values
    std::unique_ptr<polytomous::model> model;  // owned item model
    double loglik = loglik_not_computed;       // cached log-likelihood
    parameter_history zeta;                    // three slots of I parameter vectors
    pattern_map pattern_rows;  // row -> row indices
    std::vector<column_vector> latent_traits;  // per pattern, or per row after expansion

    // Offset of the G node values of (item, category) in the item-major tables.
    std::size_t row_offset(int item, int category) const {
        return (static_cast<std::size_t>(category_offset[static_cast<std::size_t>(item)]) +
                static_cast<std::size_t>(category)) *
               static_cast<std::size_t>(node_count);
    }

    // Range-checked reads of the flat tables (std::out_of_range outside).
    double probability_at(int node, int item, int category) const {
        return probabilities.at(checked_row_offset(item, category) + checked_node(node));
    }
    double expected_count_at(int node, int item, int category) const {
        return expected_counts.at(checked_row_offset(item, category) + checked_node(node));
    }
    double node_posterior_at(int node, int pattern) const {
        return node_posterior.at(static_cast<std::size_t>(pattern) *
                                     static_cast<std::size_t>(node_count) +
                                 checked_node(node));
    }

private:
    std::size_t checked_row_offset(int item, int category) const;
    std::size_t checked_node(int node) const;
};

}  // namespace polytomous
}  // namespace quenmire

#endif
