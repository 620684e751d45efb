// The E-step with expected counts as exact fixed-point sums. The patterns
// are taken in chunks of a fixed number; within a chunk the terms
// n_l * posterior are added as doubles in pattern order, and each chunk's
// sums are cut to a multiple of 2^-64 and added as 128-bit integers, whose
// sum does not depend on the order of its terms. Examinees split over
// shards at multiples of the chunk size therefore give, added together, the
// counts of one process holding them all, to the bit.
#ifndef QUENMIRE_ENGINE_EXACT_COUNTS_H
#define QUENMIRE_ENGINE_EXACT_COUNTS_H

#include <cstddef>
#include <vector>

#include "engine/state.h"

namespace quenmire {
namespace engine {

using exact_sum = __int128;

// Limbs of one exact sum in transit: three integers below 2^43, each exact
// in a double.
constexpr int limbs_per_sum = 3;

// Buffers of exact_e_step_from_table, sized by its first call and reused.
struct exact_workspace {
    std::vector<double> tile;     // the posteriors of a tile of patterns (two buffers)
    std::vector<double> part;     // per block of nodes: the open chunk's double sums
    std::vector<exact_sum> acc;   // per block of nodes: the exact sums of the closed chunks
};

// E-step on a filled table: the posteriors a tile of patterns at a time
// (tiles of whole chunks), and sums (count_table_rows x G, the layout of
// expected_counts, group totals included) = the exact counts over the count rows, in chunks of
// `chunk` patterns. Leaves pattern_loglik and posterior_loglik as
// e_step_from_table does; expected_counts is left alone.
// Requires: chunk >= 1; frequencies below 2^62 in total.
void exact_e_step_from_table(state& s, int chunk, exact_workspace& work,
                             std::vector<exact_sum>& sums);

// counts = sums as doubles (each rounded once).
void counts_from_exact(const std::vector<exact_sum>& sums, std::vector<double>& counts);

// out (limbs_per_sum values per sum) = the limbs of sums.
void to_limbs(const std::vector<exact_sum>& sums, double* out);

// sums += the sums whose limbs are `limbs` (limbs_per_sum * sums.size() values).
// Returns false when a limb is not a whole number in [0, 2^43).
bool add_limbs(const double* limbs, std::vector<exact_sum>& sums);

}  // namespace engine
}  // namespace quenmire

#endif
