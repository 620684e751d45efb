// The M-step of Bock-Aitkin EM: every item not held fixed is updated from
// the expected counts by its family, items in parallel.
#ifndef QUENMIRE_ENGINE_M_STEP_H
#define QUENMIRE_ENGINE_M_STEP_H

#include <algorithm>
#include <cmath>
#include <type_traits>
#include <utility>
#include <vector>

#include "engine/state.h"
#include "numeric/parallel.h"
#include "numeric/task_team.h"

namespace quenmire {
namespace engine {

// Whether Family updates linked groups of items (update_linked).
template <typename Family, typename = void>
struct updates_linked_items : std::false_type {};
template <typename Family>
struct updates_linked_items<
    Family, std::void_t<decltype(std::declval<const Family&>().update_linked(
                std::declval<const std::vector<int>&>(),
                std::declval<const std::vector<column_vector>&>(),
                std::declval<std::vector<column_vector>&>()))>> : std::true_type {};

// Updates the items from slot `slot` into slot (slot + 1) mod 3 with
// family.update(i, old, x) (x arrives as a copy of old), and returns
// Max-Change: the largest family.change(i, old, x) over the items, NaN when
// any change is NaN, 0 when every item is fixed. Items held fixed keep
// whatever the target slot holds. The items of each group in linked_items
// are updated together by family.update_linked(group, current, updated)
// instead, as one more unit of the loop.
// Throws: what the family throws, on the calling thread.
template <typename Family>
double m_step(state& s, const Family& family, int slot) {
    const int next = (slot + 1) % 3;
    const int items = s.item_count;
    std::vector<column_vector>& current = s.zeta[static_cast<std::size_t>(slot)];
    std::vector<column_vector>& updated = s.zeta[static_cast<std::size_t>(next)];
    if (updated.empty()) updated = current;
    // One change per item, written by its own iteration and combined below
    // in item order, so the result does not depend on the scheduling.
    const int groups = static_cast<int>(s.linked_items.size());
    std::vector<char> linked(static_cast<std::size_t>(items > 0 ? items : 0), 0);
    for (const std::vector<int>& group : s.linked_items)
        for (int i : group) linked[static_cast<std::size_t>(i)] = 1;
    std::vector<double> changes(static_cast<std::size_t>(items > 0 ? items + groups : 0), 0.0);

    // A search takes of the order of a hundred objective evaluations, each a
    // pass over the nodes: with that much work, the items run on the task
    // team, at least two per thread.
    const int team = worth_a_team(100.0 * static_cast<double>(items) * static_cast<double>(s.node_count))
                         ? std::max(1, std::min(session_team(), (items + groups) / 2))
                         : 1;
    exception_trap trap;
    run_tasks(items + groups, team, [&](int i) {
        trap.run([&] {
            if (i >= items) {
                if constexpr (updates_linked_items<Family>::value) {
                    const std::vector<int>& group = s.linked_items[static_cast<std::size_t>(i - items)];
                    for (int j : group) updated[static_cast<std::size_t>(j)] = current[static_cast<std::size_t>(j)];
                    family.update_linked(group, current, updated);
                    double largest = 0.0;
                    for (int j : group) {
                        const double c = family.change(j, current[static_cast<std::size_t>(j)],
                                                       updated[static_cast<std::size_t>(j)]);
                        if (std::isnan(c) || c > largest) largest = c;
                        if (std::isnan(c)) break;
                    }
                    changes[static_cast<std::size_t>(i)] = largest;
                }
                return;
            }
            if (s.fixed_items.count(i) || linked[static_cast<std::size_t>(i)]) return;
            const column_vector& old = current[static_cast<std::size_t>(i)];
            column_vector& x = updated[static_cast<std::size_t>(i)];
            x = old;
            family.update(i, old, x);
            changes[static_cast<std::size_t>(i)] = family.change(i, old, x);
        });
    });
    trap.rethrow();

    double largest = 0.0;
    for (double c : changes) {
        if (std::isnan(c)) return c;
        if (c > largest) largest = c;
    }
    return largest;
}

// Largest absolute difference between two parameter vectors of one length;
// NaN as soon as one difference is NaN.
inline double largest_change(const column_vector& old, const column_vector& now, long length) {
    double largest = 0.0;
    for (long k = 0; k < length; ++k) {
        const double d = std::fabs(now(k) - old(k));
        if (std::isnan(d)) return d;
        if (d > largest) largest = d;
    }
    return largest;
}

}  // namespace engine
}  // namespace quenmire

#endif
