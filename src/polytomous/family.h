// The graded item family as the engine sees it: category probabilities at
// the nodes, the M-step objective and search, the Max-Change rule and the
// response log-probability of the MAP search.
#ifndef QUENMIRE_POLYTOMOUS_FAMILY_H
#define QUENMIRE_POLYTOMOUS_FAMILY_H

#include <array>
#include <cmath>
#include <cstddef>
#include <vector>

#include "numeric/optimizer.h"
#include "polytomous/estimation_data.h"
#include "polytomous/onepl.h"
#include "polytomous/twopl.h"

namespace quenmire {
namespace polytomous {

// Largest |now_j - old_j| over the entries of one item's vector; NaN when
// any difference is NaN (a NaN is never hidden by a later, larger entry).
// 0 for empty vectors.
// Requires: old and now have the same length (std::invalid_argument otherwise).
double parameter_change(const column_vector& old, const column_vector& now);

// Expected complete-data log-likelihood of one item,
// Q(zeta) = sum over nodes g (in order) and categories c (in order) of
// r_gic log P_gic(zeta), with the concrete model's formulas.
template <typename Model>
double expected_log_likelihood(const engine::state& data, const Model& m, int item,
                               const column_vector& zeta) {
    const int nodes = data.node_count;
    const int k = data.categories[static_cast<std::size_t>(item)];
    const double* counts = data.expected_counts.data() + data.row_offset(item, 0);
    std::array<double, max_categories> p;
    double q = 0.0;
    for (int g = 0; g < nodes; ++g) {
        m.Model::category_probabilities(data.nodes.rows[static_cast<std::size_t>(g)], zeta, item,
                                        p.data(), 1);
        for (int c = 0; c < k; ++c)
            q = q + counts[static_cast<std::size_t>(c) * nodes + g] * std::log(p[c]);
    }
    return q;
}

// The ordered scale of graded intercepts, to_ordered_scale and
// from_ordered_scale, is shared with the standard kinds
// (numeric/item_formulas.h).

// Maximises objective(x) over x in place, where the entries from `first` on
// are intercepts that must stay in decreasing order: the search runs over
// the entries before `first` (the slopes), the first intercept and the
// logarithms of the gaps between consecutive intercepts. A crossing would
// give the category between two intercepts probability 0 at every node,
// where EM could never move it again. With one intercept there is no order
// to keep, and non-finite values have no gaps to take logarithms of: both
// are searched as they are.
template <typename Objective>
void ordered_search(const Objective& objective, long first, column_vector& x) {
    if (x.size() - first < 2 || !dlib::is_finite(x)) {
        maximise(objective, x);
        return;
    }
    column_vector u = x;
    to_ordered_scale(x, first, u);
    column_vector candidate = x;
    maximise(
        [&](const column_vector& v) {
            from_ordered_scale(v, first, candidate);
            return objective(candidate);
        },
        u);
    from_ordered_scale(u, first, x);
}

template <typename Model>
class family {
public:
    family(const estimation_data& data, const Model& m) : data_(data), model_(m) {}

    void item_probabilities(int item, const column_vector& zeta, double* rows) const {
        const int nodes = data_.node_count;
        for (int g = 0; g < nodes; ++g)
            model_.Model::category_probabilities(data_.nodes.rows[static_cast<std::size_t>(g)],
                                                 zeta, item, rows + g, nodes);
    }

    double objective(int item, const column_vector& zeta) const {
        return expected_log_likelihood(data_, model_, item, zeta);
    }

    void update(int item, const column_vector&, column_vector& x) const {
        ordered_search([&](const column_vector& v) { return objective(item, v); },
                       model_.parameters == 1 ? 0 : data_.dims, x);
    }

    double change(int, const column_vector& old, const column_vector& x) const {
        return parameter_change(old, x);
    }

    double log_probability(int item, const std::vector<double>& theta, const column_vector& zeta,
                           int category) const {
        return std::log(model_.Model::probability(theta, zeta, item, category));
    }

private:
    const estimation_data& data_;
    const Model& model_;
};

// Calls visit(family) with the family of the estimation's model: the one
// place where the model variant selects a model type.
template <typename Visitor>
decltype(auto) visit_family(const estimation_data& data, Visitor&& visit) {
    const model& m = *data.model;
    if (m.kind == model_kind::onepl)
        return visit(family<onepl>(data, static_cast<const onepl&>(m)));
    return visit(family<twopl>(data, static_cast<const twopl&>(m)));
}

}  // namespace polytomous
}  // namespace quenmire

#endif
