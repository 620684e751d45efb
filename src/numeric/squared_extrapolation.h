// Squared extrapolation of an EM sequence (Varadhan and Roland, 2008): from
// three successive parameter vectors, a step along the path of the sequence
// whose length is fitted to its rate of convergence.
#ifndef QUENMIRE_NUMERIC_SQUARED_EXTRAPOLATION_H
#define QUENMIRE_NUMERIC_SQUARED_EXTRAPOLATION_H

#include <array>
#include <set>
#include <vector>

#include "numeric/types.h"

namespace quenmire {

// With p0, p1 = F(p0) and p2 = F(p1) in slots `from`, from + 1 and from + 2
// (mod 3), writes p0 + 2 a r + a^2 v into slot `from`, where r = p1 - p0,
// v = p2 - 2 p1 + p0 and a = sqrt(|r|^2 / |v|^2) over every entry of every
// item not in `fixed_items`, bounded to [1, longest]. At a = 1 the result
// is p2, copied bit for bit; a = 1 is also taken when nothing moved.
// With `free_entries` (one flag per entry of every item), only the flagged
// entries take part and are rewritten; the others keep slot `from`'s values.
// Returns a.
// Requires: every slot holds one vector per item, of equal lengths across
// the slots; longest >= 1.
double squared_extrapolation(parameter_history& history, int from, const std::set<int>& fixed_items,
                             const std::vector<std::vector<char>>* free_entries, double longest);

// Further parameters that move with the items' (such as a latent
// regression's coefficients): slot s of the same three (mod 3), every
// entry taking part.
using extra_history = std::array<std::vector<double>, 3>;

// The same over the items' entries and those of `extra` together: one
// step length a from both, both rewritten in slot `from`.
// Requires: as above, and the three slots of extra of equal lengths.
double squared_extrapolation(parameter_history& history, extra_history& extra, int from,
                             const std::set<int>& fixed_items,
                             const std::vector<std::vector<char>>* free_entries, double longest);

}  // namespace quenmire

#endif
