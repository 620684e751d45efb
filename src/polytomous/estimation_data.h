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

#include "engine/state.h"
#include "matrix.h"
#include "polytomous/model.h"

namespace quenmire {
namespace polytomous {

using engine::loglik_not_computed;

// Notation: N response rows, I items, d dimensions, G nodes, s patterns,
// K_i categories of item i.
//
// Work tables kept in flat arrays for speed share one layout, "item-major":
// the (item i, category c) pair owns one row of G contiguous node values
// starting at (category_offset[i] + c) * G. The accessors below read them
// by (node, item, category); node posteriors are computed when asked for.
//
// The estimation that owns this object must not move or copy it: the model
// keeps a reference to `categories`.
class estimation_data : public engine::state {
public:
    // Every container empty, no model.
    estimation_data();
    explicit estimation_data(int dims);
    estimation_data(const estimation_data&) = delete;
    estimation_data& operator=(const estimation_data&) = delete;
    ~estimation_data() override;

    matrix<signed char>* responses = nullptr;  // the caller's N x I responses, borrowed

    // Expected counts in the published shape: matrix g has I rows and row i
    // has K_i entries, r[g](i, c) = expected number of examinees at node g
    // responding in category c of item i. Written by publish_counts.
    std::vector<matrix<double>> r;

    std::unique_ptr<polytomous::model> model;  // owned item model

    // Range-checked reads of the flat tables (std::out_of_range outside).
    double probability_at(int node, int item, int category) const {
        return probabilities.at(checked_row_offset(item, category) + checked_node(node));
    }
    double expected_count_at(int node, int item, int category) const {
        return expected_counts.at(checked_row_offset(item, category) + checked_node(node));
    }
    // The posterior of `pattern` at `node` from the filled probability
    // table (engine::pattern_posterior).
    double node_posterior_at(int node, int pattern);

private:
    std::size_t checked_row_offset(int item, int category) const;
    std::size_t checked_node(int node) const;
};

}  // namespace polytomous
}  // namespace quenmire

#endif
