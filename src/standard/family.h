// The item family of the standard routines: items of every kind in one
// test, each with its own free parameters, and parameters shared by items.
// The kind is looked up once per item and call, outside the node loops.
#ifndef QUENMIRE_STANDARD_FAMILY_H
#define QUENMIRE_STANDARD_FAMILY_H

#include <cmath>
#include <cstddef>
#include <utility>
#include <vector>

#include "engine/state.h"
#include "numeric/optimizer.h"
#include "standard/description.h"
#include "standard/kind.h"

namespace quenmire {
namespace standard {

// Maximises objective(x) over the entries of x listed in `free` (in place);
// the others keep their values. value_and_gradient(x, g) returns the
// objective at x and writes its gradient over every entry of x to g. With
// `polish` the search ends with polish_on_gradient() (numeric/optimizer.h).
template <typename ValueAndGradient, typename Objective>
void masked_gradient_search(const ValueAndGradient& value_and_gradient, const Objective& objective,
                            const std::vector<long>& free, column_vector& x, bool polish = false) {
    const free_entries entries{free};
    if (free.empty()) return;
    if (entries.all_of(x)) {
        maximise_with_gradient(value_and_gradient, objective, x, polish);
        return;
    }
    column_vector v;
    entries.gather(x, v);
    column_vector w = x;
    column_vector whole;
    maximise_with_gradient(
        [&](const column_vector& candidate, column_vector& g) {
            entries.scatter(candidate, w);
            const double q = value_and_gradient(w, whole);
            entries.gather(whole, g);
            return q;
        },
        [&](const column_vector& candidate) {
            entries.scatter(candidate, w);
            return objective(w);
        },
        v, polish);
    entries.scatter(v, x);
}

// Newton's method (maximise_newton) over the entries of x listed in `free`
// (in place); the others keep their values. value_gradient_hessian(x, g, h)
// returns the objective at x and writes its gradient and Hessian over every
// entry of x. Returns what maximise_newton returns.
template <typename ValueGradientHessian>
bool masked_newton_search(const ValueGradientHessian& value_gradient_hessian,
                          const std::vector<long>& free, column_vector& x) {
    const free_entries entries{free};
    if (free.empty()) return true;
    if (entries.all_of(x)) return maximise_newton(value_gradient_hessian, x);
    column_vector v;
    entries.gather(x, v);
    column_vector w = x;
    column_vector whole_g;
    small_matrix whole_h;
    const bool done = maximise_newton(
        [&](const column_vector& candidate, column_vector& g, small_matrix& h) {
            entries.scatter(candidate, w);
            const double q = value_gradient_hessian(w, whole_g, whole_h);
            entries.gather(whole_g, g);
            entries.gather(whole_h, h);
            return q;
        },
        v);
    entries.scatter(v, x);
    return done;
}

// Calls f(k, mean, sd) for each entry k of zeta with a normal prior (a
// finite positive sd).
template <typename F>
void for_each_prior(const item_description& item, const column_vector& zeta, F&& f) {
    for (std::size_t k = 0; k < item.prior_sd.size() && static_cast<long>(k) < zeta.size(); ++k) {
        const double sd = item.prior_sd[k];
        if (sd > 0.0 && std::isfinite(sd)) f(static_cast<long>(k), item.prior_mean[k], sd);
    }
}

// Sum over the entries with a prior of the normal log density, up to its
// constant: -((x - mean) / sd)^2 / 2.
double log_prior(const item_description& item, const column_vector& zeta);
// Adds the gradient of log_prior to g.
void add_log_prior_gradient(const item_description& item, const column_vector& zeta,
                            column_vector& g);

class family {
public:
    family(const engine::state& s, const model_description& description);

    void item_probabilities(int item, const column_vector& zeta, double* rows) const {
        kinds_[static_cast<std::size_t>(item)]->node_probabilities(s_, item, zeta, rows);
    }
    double objective(int item, const column_vector& zeta) const;
    // Whether the item's objective at a vector of `length` entries includes
    // a log prior (some entry has a normal prior).
    bool has_prior(int item, long length) const {
        const item_description& d = description_.items[static_cast<std::size_t>(item)];
        for (std::size_t k = 0; k < d.prior_sd.size() && static_cast<long>(k) < length; ++k)
            if (d.prior_sd[k] > 0.0 && std::isfinite(d.prior_sd[k])) return true;
        return false;
    }
    // The objective at zeta, returned, and its gradient over zeta, to g.
    double objective_gradient(int item, const column_vector& zeta, column_vector& g) const;
    // The same with the Hessian over zeta, to h.
    // Requires: the item's kind has_hessian().
    double objective_hessian(int item, const column_vector& zeta, column_vector& g, small_matrix& h) const;
    // Whether the item's kind gives the Hessian of its objective.
    bool has_hessian(int item) const { return kinds_[static_cast<std::size_t>(item)]->has_hessian(); }
    // The M-step of one item: its free entries searched from x, in place,
    // with the logits of probability entries kept inside the limit.
    void update(int item, const column_vector& old, column_vector& x) const;
    // Updates the items of one linked group together: their shared entries
    // are one parameter each, searched on the sum of their objectives.
    // Requires: updated holds copies of current for the group's items.
    void update_linked(const std::vector<int>& group, const std::vector<column_vector>& current,
                       std::vector<column_vector>& updated) const;
    // Largest change over the free entries; probability entries on the
    // probability scale.
    double change(int item, const column_vector& old, const column_vector& x) const;
    double log_probability(int item, const std::vector<double>& theta, const column_vector& zeta,
                           int category) const {
        const std::size_t i = static_cast<std::size_t>(item);
        return kinds_[i]->log_probability(shape_of(description_.items[i], description_.dims), theta,
                                          zeta, category);
    }

    // The item's parameters for the trait moved by offset + B z
    // (kind::move_trait); false when its kind cannot.
    bool move_trait(int item, const std::vector<double>& offset, const std::vector<double>& factor,
                    column_vector& zeta) const {
        const std::size_t i = static_cast<std::size_t>(item);
        return kinds_[i]->move_trait(shape_of(description_.items[i], description_.dims), offset, factor,
                                     zeta);
    }

    // The groups of two or more items that share a free parameter, each in
    // item order, the groups in the order of their first items.
    const std::vector<std::vector<int>>& linked_groups() const { return groups_; }

    // The EM's tolerance: below fine_em_tolerance the searches on the
    // gradient end with polish_on_gradient() (numeric/optimizer.h).
    void set_em_tolerance(double tol) { polish_ = tol < fine_em_tolerance; }

private:
    // The search of update(), before the limit.
    void search(int item, const column_vector& old, column_vector& x) const;

    // One parameter of a linked group: the (item, entry) places it fills.
    using places = std::vector<std::pair<int, long>>;

    const engine::state& s_;
    const model_description& description_;
    std::vector<const kind*> kinds_;
    std::vector<std::vector<long>> free_;  // per item, the free entries
    std::vector<std::vector<int>> groups_;
    std::vector<int> group_of_;                    // per item: its group, or -1
    std::vector<std::vector<places>> parameters_;  // per group, its parameters
    bool polish_ = false;
};

}  // namespace standard
}  // namespace quenmire

#endif
