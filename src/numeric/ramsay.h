// Ramsay (1975) acceleration of an EM sequence.
#ifndef QUENMIRE_NUMERIC_RAMSAY_H
#define QUENMIRE_NUMERIC_RAMSAY_H

#include <set>
#include <vector>

#include "numeric/types.h"

namespace quenmire {

// The smallest acceleration factor: the new parameters lie at most six
// times the last EM step beyond the previous ones.
constexpr double ramsay_minimum_alpha = -5.0;

// Rewrites slot 2 of `history` (the newest parameters) as b + ratio (c - b),
// where a, b, c are slots 0, 1, 2 and ratio = sqrt(sum (c - b)^2 /
// sum ((c - b) - (b - a))^2) over every entry of every item not in
// `fixed_items`, with 1 - ratio bounded below by -5. Item i's length is taken
// from slot 0.
// Requires: slots 1 and 2 hold at least as many vectors as slot 0, each at
// least as long as its slot-0 counterpart.
// Ensures: when nothing moved (0/0) the slots are left unchanged.
// With `free_entries` (one flag per entry of every item), only the flagged
// entries are rewritten, so values held fixed keep every bit.
void ramsay(parameter_history& history, const std::set<int>& fixed_items,
            const std::vector<std::vector<char>>* free_entries = nullptr);

}  // namespace quenmire

#endif
