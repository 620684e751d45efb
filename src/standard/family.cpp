/*
 * Carries out the M-step for item parameters: it maximises an item's expected log likelihood plus
 * log prior over its free entries, alone or jointly for items tied by shared numbers. The
 * constructor works out the structure once: the free entries, the kinds, the linked groups and the
 * places each group parameter fills. update() and update_linked() then search on the objective
 * functions, with Newton steps where Hessians exist and a gradient search otherwise, and end by
 * limiting the logits of probability entries. change() measures how far an item moved between two
 * parameter vectors. The engine state and the description are held by reference, so both must
 * outlive the object.
 */
#include "numeric/item_formulas.h"
#include "standard/family.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <numeric>
#include <set>
#include <utility>


namespace quenmire {
namespace standard {

namespace {

// Climbs until an item is its own parent. The constructor hangs the larger root under the smaller,
// so the root found is the lowest item number in its tree.
int find_root(std::vector<int>& parent, int i) {
    while (parent[static_cast<std::size_t>(i)] != i) i = parent[static_cast<std::size_t>(i)];
    return i;
}

// Keeps the logits of the free probability entries of x inside
// [-probability_logit_limit, probability_logit_limit] (kind.h).
void keep_logits_inside(const kind& k, shape sh, const std::vector<long>& free, column_vector& x) {
    // Fixed entries are not in the list and keep their values even beyond the limit. With the
    // limit at 30, a free logit of 45 becomes 30 and one of -12 stays as it is.
    for (long e : free) {
        if (!k.probability_entry(sh, e)) continue;
        x(e) = std::min(probability_logit_limit, std::max(-probability_logit_limit, x(e)));
    }
}

}  // namespace

// Runs in stages that build on each other: free entries and kinds first, then the forest over
// shared numbers, then the groups, then their parameters. An item without a kind makes kind_of()
// throw, so no object is made. The free entries are listed in ascending order, which fixes the
// order of a group's parameters below.
family::family(const engine::state& s, const model_description& description)
    : s_(s), description_(description) {
    const int items = static_cast<int>(description.items.size());
    for (const item_description& item : description.items) {
        std::vector<long> free;
        for (std::size_t k = 0; k < item.free.size(); ++k)
            if (item.free[k]) free.push_back(static_cast<long>(k));
        free_.push_back(std::move(free));
        kinds_.push_back(&kind_of(item.kind));
    }

    // Items joined by a shared free entry, as a union-find forest.
    std::vector<int> parent(static_cast<std::size_t>(items));
    std::iota(parent.begin(), parent.end(), 0);
    std::map<int, int> first_item;  // shared number -> first item with it
    for (int i = 0; i < items; ++i) {
        const item_description& item = description.items[static_cast<std::size_t>(i)];
        for (long k : free_[static_cast<std::size_t>(i)]) {
            // The shared list may be shorter than the free list; an entry beyond its end counts as
            // 0, which means not shared.
            const int id = static_cast<std::size_t>(k) < item.shared.size() ? item.shared[static_cast<std::size_t>(k)] : 0;
            if (id <= 0) continue;
            // emplace() keeps the first item already stored under the number, so each later item
            // is joined to that one. Say item 0 has number 5, item 1 has number 7 and item 2 has
            // both: 5 hangs item 2 under 0, then 7 finds the roots 1 and 0 and hangs 1 under 0,
            // which leaves one tree of three.
            const auto found = first_item.emplace(id, i);
            const int a = find_root(parent, found.first->second);
            const int b = find_root(parent, i);
            if (a != b) parent[static_cast<std::size_t>(b > a ? b : a)] = b > a ? a : b;
        }
    }
    // The value -1 marks an item in no group; such an item is meant for update(), not
    // update_linked().
    group_of_.assign(static_cast<std::size_t>(items), -1);
    std::map<int, int> group_of_root;
    std::vector<int> size(static_cast<std::size_t>(items), 0);
    // Tree sizes are counted at the roots only, so they must be looked up through find_root().
    for (int i = 0; i < items; ++i) size[static_cast<std::size_t>(find_root(parent, i))] += 1;
    // An item alone whose own free entries share a number (two slopes held
    // equal) is a group of its own.
    const auto tied_within = [&](int i) {
        const item_description& item = description.items[static_cast<std::size_t>(i)];
        std::set<int> seen;
        for (long k : free_[static_cast<std::size_t>(i)]) {
            const int id = static_cast<std::size_t>(k) < item.shared.size() ? item.shared[static_cast<std::size_t>(k)] : 0;
            // insert() reports false when the number was met before in this same item, which is
            // the tie looked for.
            if (id > 0 && !seen.insert(id).second) return true;
        }
        return false;
    };
    for (int i = 0; i < items; ++i) {
        const int root = find_root(parent, i);
        if (size[static_cast<std::size_t>(root)] < 2 && !tied_within(i)) continue;
        // A root gets the next free group number the first time it turns up. As items are visited
        // in ascending order and a root is its tree's lowest item, groups come out in the order of
        // their first items and each lists its items in ascending order.
        const auto found = group_of_root.emplace(root, static_cast<int>(groups_.size()));
        if (found.second) groups_.emplace_back();
        groups_[static_cast<std::size_t>(found.first->second)].push_back(i);
        group_of_[static_cast<std::size_t>(i)] = found.first->second;
    }
    // The parameters of each group: one per shared number, one per free
    // entry that is not shared.
    for (const std::vector<int>& group : groups_) {
        std::vector<places> parameters;
        std::map<int, std::size_t> parameter_of;
        for (int i : group) {
            const item_description& item = description.items[static_cast<std::size_t>(i)];
            for (long k : free_[static_cast<std::size_t>(i)]) {
                const int id = static_cast<std::size_t>(k) < item.shared.size() ? item.shared[static_cast<std::size_t>(k)] : 0;
                if (id > 0) {
                    // Places with the same number are collected under one parameter. Two items,
                    // each with a slope of number 1 and a free intercept of its own, give three
                    // parameters: {(0,0), (1,0)}, {(0,1)} and {(1,1)}, where each pair is (item,
                    // entry).
                    const auto found = parameter_of.emplace(id, parameters.size());
                    if (found.second) parameters.emplace_back();
                    parameters[found.first->second].emplace_back(i, k);
                } else {
                    parameters.push_back(places{{i, k}});
                }
            }
        }
        parameters_.push_back(std::move(parameters));
    }
}

// The value is complete only up to the constant of the normal prior density, which does not move
// the maximum. The three objective functions return the same quantity, so a search may mix them.
double family::objective(int item, const column_vector& zeta) const {
    const item_description& d = description_.items[static_cast<std::size_t>(item)];
    return kinds_[static_cast<std::size_t>(item)]->expected_log_likelihood(s_, item, zeta) +
           log_prior(d, zeta);
}

double family::objective_gradient(int item, const column_vector& zeta, column_vector& g) const {
    const item_description& d = description_.items[static_cast<std::size_t>(item)];
    // The kind writes g first and the prior is added to it afterwards; the other way round the
    // prior's part would be overwritten.
    const double q =
        kinds_[static_cast<std::size_t>(item)]->expected_log_likelihood_gradient(s_, item, zeta, g);
    add_log_prior_gradient(d, zeta, g);
    return q + log_prior(d, zeta);
}

double family::objective_hessian(int item, const column_vector& zeta, column_vector& g,
                                 small_matrix& h) const {
    const item_description& d = description_.items[static_cast<std::size_t>(item)];
    const double q =
        kinds_[static_cast<std::size_t>(item)]->expected_log_likelihood_hessian(s_, item, zeta, g, h);
    add_log_prior_gradient(d, zeta, g);
    // The priors are independent across entries, so only the diagonal changes. A prior sd of 0.5
    // takes 4 off its diagonal entry, which makes the objective more sharply curved there.
    for_each_prior(d, zeta, [&](long k, double, double sd) { h(k, k) -= 1.0 / (sd * sd); });
    return q + log_prior(d, zeta);
}

void add_log_prior_gradient(const item_description& d, const column_vector& zeta,
                            column_vector& g) {
    // For an entry at 1 with prior mean 0 and sd 2, g falls by 0.25, the slope of the 0.125 that
    // log_prior() takes off at that point.
    for_each_prior(d, zeta, [&](long k, double mean, double sd) { g(k) -= (zeta(k) - mean) / (sd * sd); });
}

double log_prior(const item_description& d, const column_vector& zeta) {
    double p = 0.0;
    for_each_prior(d, zeta, [&](long k, double mean, double sd) {
        const double z = (zeta(k) - mean) / sd;
        p -= 0.5 * z * z;
    });
    return p;
}

// The limit comes after the search and works on the parameters themselves, so it holds whichever
// way search() ended, including a search on the kind's own scale.
void family::update(int item, const column_vector& old, column_vector& x) const {
    search(item, old, x);
    const std::size_t i = static_cast<std::size_t>(item);
    keep_logits_inside(*kinds_[i], shape_of(description_.items[i], description_.dims), free_[i], x);
}

void family::search(int item, const column_vector&, column_vector& x) const {
    const std::size_t i = static_cast<std::size_t>(item);
    const std::vector<long>& free = free_[i];
    const auto q = [&](const column_vector& v) { return objective(item, v); };
    const auto qg = [&](const column_vector& v, column_vector& g) {
        return objective_gradient(item, v, g);
    };
    const shape sh = shape_of(description_.items[i], description_.dims);
    column_vector u;
    // The finiteness test comes first, so a kind is not asked to convert a vector with NaN or
    // infinite entries; such a start is searched directly on x.
    if (!dlib::is_finite(x) || !kinds_[i]->to_search_scale(sh, description_.items[i].free, x, u)) {
        // Newton steps where the kind has its Hessian; from wherever they
        // give up, the search on the gradient.
        if (kinds_[i]->has_hessian() &&
            masked_newton_search([&](const column_vector& v, column_vector& g,
                                     small_matrix& h) { return objective_hessian(item, v, g, h); },
                                 free, x))
            return;
        // When Newton gives up, x already holds the point it reached, so this search goes on from
        // there and not from the original start.
        masked_gradient_search(qg, q, free, x, polish_);
        return;
    }
    // The kind's own search scale, on which the fixed entries keep their
    // places.
    column_vector candidate = x;
    column_vector gx;
    // Both functions write into the same full-length candidate, which began as a copy of x. Each
    // evaluation maps the search vector back to parameters, so the objective and its prior are
    // computed on the parameters themselves.
    masked_gradient_search(
        [&](const column_vector& v, column_vector& g) {
            kinds_[i]->from_search_scale(sh, v, candidate);
            const double value = objective_gradient(item, candidate, gx);
            // gx is the gradient over the parameters; the kind turns it into one over v, which is
            // what the optimiser steps in.
            kinds_[i]->search_scale_gradient(sh, v, gx, g);
            return value;
        },
        [&](const column_vector& v) {
            kinds_[i]->from_search_scale(sh, v, candidate);
            return objective(item, candidate);
        },
        free, u, polish_);
    kinds_[i]->from_search_scale(sh, u, x);
}

// The group must be one from linked_groups(), since its first item is used to look up the
// parameters and an ungrouped item has no valid index. The vectors in updated serve as working
// storage during the search: each evaluation overwrites the group's free entries.
void family::update_linked(const std::vector<int>& group, const std::vector<column_vector>&,
                           std::vector<column_vector>& updated) const {
    if (group.empty()) return;
    const std::vector<places>& parameters =
        parameters_[static_cast<std::size_t>(group_of_[static_cast<std::size_t>(group.front())])];
    if (parameters.empty()) return;
    column_vector v(static_cast<long>(parameters.size()));
    for (std::size_t p = 0; p < parameters.size(); ++p) {
        const auto& first = parameters[p].front();
        // A shared parameter starts from its first place. If two tied slopes come in as 1.0 and
        // 1.2, the search starts at 1.0 for both.
        v(static_cast<long>(p)) = updated[static_cast<std::size_t>(first.first)](first.second);
    }
    const auto place = [&](const column_vector& values) {
        for (std::size_t p = 0; p < parameters.size(); ++p)
            for (const auto& at : parameters[p])
                updated[static_cast<std::size_t>(at.first)](at.second) = values(static_cast<long>(p));
    };
    // The last candidate tried need not be the best one, so the final values are placed again
    // before the limit is applied.
    const auto finish = [&](const column_vector& values) {
        place(values);
        for (int i : group) {
            const std::size_t at = static_cast<std::size_t>(i);
            keep_logits_inside(*kinds_[at], shape_of(description_.items[at], description_.dims), free_[at],
                               updated[at]);
        }
    };
    // The gradient of a parameter is the sum over the places it fills, and
    // its Hessian entries the sums over the pairs of places in one item.
    // Where every kind of the group has its Hessian, Newton steps on the
    // group's parameters first (the partial credit model's items share one
    // slope: a search on the gradient alone would need of the order of
    // their number of steps); from wherever they give up, the search on the
    // gradient.
    bool hessians = true;
    for (int i : group) hessians = hessians && kinds_[static_cast<std::size_t>(i)]->has_hessian();
    // A start that is not finite skips Newton and goes to the gradient search.
    if (hessians && dlib::is_finite(v)) {
        // Each item's (parameter, entry) pairs.
        std::vector<std::vector<std::pair<long, long>>> filled(group.size());
        for (std::size_t p = 0; p < parameters.size(); ++p)
            for (const auto& at : parameters[p]) {
                // The pairs are filed by position in the group, not by item number, to match the
                // loop over m below.
                const auto member = std::find(group.begin(), group.end(), at.first);
                if (member != group.end())
                    filled[static_cast<std::size_t>(member - group.begin())].emplace_back(static_cast<long>(p), at.second);
            }
        column_vector item_g;
        small_matrix item_h;
        const bool done = maximise_newton(
            [&](const column_vector& candidate, column_vector& g, small_matrix& h) {
                // The candidate must be in place before any item is evaluated. g and h are cleared
                // because the items add to them.
                place(candidate);
                g.set_size(candidate.size());
                g = 0.0;
                h.set_size(candidate.size(), candidate.size());
                h = 0.0;
                double q = 0.0;
                for (std::size_t m = 0; m < group.size(); ++m) {
                    const std::size_t i = static_cast<std::size_t>(group[m]);
                    q += objective_hessian(group[m], updated[i], item_g, item_h);
                    for (const auto& a : filled[m]) {
                        g(a.first) += item_g(a.second);
                        // Runs over ordered pairs, so a parameter that fills two entries of one
                        // item collects both diagonal terms and the cross term twice: a block of
                        // -4, 1, 1, -3 gives -5. Items add no cross terms between each other, as
                        // each objective depends on its own vector alone.
                        for (const auto& b : filled[m]) h(a.first, b.first) += item_h(a.second, b.second);
                    }
                }
                return q;
            },
            v);
        if (done) {
            finish(v);
            return;
        }
    }
    column_vector item_gradient;
    maximise_with_gradient(
        [&](const column_vector& candidate, column_vector& g) {
            place(candidate);
            double q = 0.0;
            g.set_size(candidate.size());
            g = 0.0;
            for (int i : group) {
                q += objective_gradient(i, updated[static_cast<std::size_t>(i)], item_gradient);
                // With item gradients of 0.3 and -0.1 at a shared slope, the parameter's gradient
                // is 0.2.
                for (std::size_t p = 0; p < parameters.size(); ++p)
                    for (const auto& at : parameters[p])
                        if (at.first == i) g(static_cast<long>(p)) += item_gradient(at.second);
            }
            return q;
        },
        [&](const column_vector& candidate) {
            place(candidate);
            double q = 0.0;
            for (int i : group) q += objective(i, updated[static_cast<std::size_t>(i)]);
            return q;
        },
        v, polish_);
    finish(v);
}

double family::change(int item, const column_vector& old, const column_vector& x) const {
    const std::size_t i = static_cast<std::size_t>(item);
    const shape sh = shape_of(description_.items[i], description_.dims);
    double largest = 0.0;
    for (long k : free_[i]) {
        // A logit going from -20 to -25 moves by 5, yet the probability moves by about 2e-9.
        // Compared as logits, an entry drifting towards its bound would keep the change large.
        const double change = kinds_[i]->probability_entry(sh, k)
                                  ? std::fabs(logistic(x(k)) - logistic(old(k)))
                                  : std::fabs(x(k) - old(k));
        // NaN is returned at once, because the comparison below is false for it and the failure
        // would be lost. With no free entries the result is 0.
        if (std::isnan(change)) return change;
        if (change > largest) largest = change;
    }
    return largest;
}

}  // namespace standard
}  // namespace quenmire
