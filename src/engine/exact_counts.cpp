#include "engine/exact_counts.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "engine/e_step.h"
#include "numeric/parallel.h"
#include "numeric/task_team.h"

namespace quenmire {
namespace engine {

namespace {

constexpr int limb_bits = 43;
// Nodes per task of the count sums: a cache line of doubles.
constexpr int node_block = 8;
// Patterns per task of the posteriors.
constexpr int posterior_patterns = 64;

// Posteriors per tile: 16 MB of doubles (two tiles' buffers at most).
constexpr long tile_doubles = 1L << 21;
const double two_to_64 = 18446744073709551616.0;

// x >= 0 in units of 2^-64, cut toward zero: its whole part and the 64 bits
// of its fraction.
exact_sum fixed_point(double x) {
    // Needs x below 2^64, or the cast of the whole part is undefined. 2.75 gives 2 in the high
    // half and 0.75 * 2^64 in the low half. Only values under 2^-12 can have bits below 2^-64 to
    // lose.
    const double whole = std::floor(x);
    const double fraction = (x - whole) * two_to_64;  // exact: a power-of-two scaling
    const exact_sum high = static_cast<exact_sum>(static_cast<std::uint64_t>(whole));
    const exact_sum low = static_cast<exact_sum>(static_cast<std::uint64_t>(fraction));
    return (high << 64) + low;
}

}  // namespace

void exact_e_step_from_table(state& s, int chunk, exact_workspace& work,
                             std::vector<exact_sum>& sums) {
    const int g_count = s.node_count;
    const int patterns = s.pattern_count;
    const std::size_t rows = s.count_table_rows();
    sums.assign(rows * static_cast<std::size_t>(g_count > 0 ? g_count : 0), 0);
    if (g_count <= 0) return;
    const std::size_t g = static_cast<std::size_t>(g_count);
    const int blocks = (g_count + node_block - 1) / node_block;
    const std::size_t line = rows * node_block;
    // Tiles of whole chunks, about tile_doubles posteriors each (more when
    // one chunk's are more); two buffers when there are several tiles of
    // at most tile_doubles, so that the sums of one tile are formed beside
    // the posteriors of the next.
    const long chunks_per_tile = std::max(1L, tile_doubles / g_count / chunk);
    const int tile = static_cast<int>(std::min<long>(chunks_per_tile * chunk, std::max(patterns, 1)));
    const int tiles = (patterns + tile - 1) / tile;
    const std::size_t tile_size = static_cast<std::size_t>(tile) * g;
    const std::size_t buffers = tiles > 1 && tile_size <= static_cast<std::size_t>(tile_doubles) ? 2 : 1;
    if (work.tile.size() != buffers * tile_size) work.tile.assign(buffers * tile_size, 0.0);
    work.part.assign(line * static_cast<std::size_t>(blocks), 0.0);
    work.acc.assign(line * static_cast<std::size_t>(blocks), 0);

    // The work of the posteriors: a product per observed response and node.
    const int team = team_for(static_cast<double>(s.count_rows.size() + static_cast<std::size_t>(patterns)) * g_count,
                              e_step_thread_products);
    const auto tile_count = [&](int t) { return std::min(tile, patterns - t * tile); };
    const auto tile_buffer = [&](int t) { return work.tile.data() + (static_cast<std::size_t>(t) % buffers) * tile_size; };
    exception_trap trap;
    // Per tile, the posteriors (posterior_patterns patterns per task), then
    // the sums (a block of nodes per task, which owns its nodes' sums of
    // every row and closes each chunk of the tile in turn). With two
    // buffers, the sums of one tile are formed in the job that forms the
    // posteriors of the next.
    run_two_stage_steps(
        tiles, team, buffers > 1, [&](int t) { return (tile_count(t) + posterior_patterns - 1) / posterior_patterns; }, blocks,
        [&](int t, int q) {
            trap.run([&] {
                double* posteriors = tile_buffer(t);
                const int j1 = std::min(tile_count(t), (q + 1) * posterior_patterns);
                for (int j = q * posterior_patterns; j < j1; ++j) {
                    const int l = t * tile + j;
                    s.pattern_loglik[static_cast<std::size_t>(l)] =
                        pattern_posterior(s, l, posteriors + static_cast<std::size_t>(j) * g);
                }
            });
        },
        [&](int t, int b) {
            trap.run([&] {
                const int first = t * tile;
                const int count = tile_count(t);
                const double* posteriors = tile_buffer(t);
                const int g0 = b * node_block;
                const int n = std::min(node_block, g_count - g0);
                double* part = work.part.data() + line * static_cast<std::size_t>(b);
                exact_sum* acc = work.acc.data() + line * static_cast<std::size_t>(b);
                double term[node_block] = {};  // entries from n on stay 0
                for (int c0 = 0; c0 < count; c0 += chunk) {
                    const int c1 = std::min(count, c0 + chunk);
                    for (int j = c0; j < c1; ++j) {
                        const int l = first + j;
                        const double f = s.frequencies[static_cast<std::size_t>(l)];
                        const double* post = posteriors + static_cast<std::size_t>(j) * g + g0;
                        for (int k = 0; k < n; ++k) term[k] = f * post[k];
                        for (int e = s.count_start[static_cast<std::size_t>(l)];
                             e < s.count_start[static_cast<std::size_t>(l) + 1]; ++e) {
                            double* row = part +
                                static_cast<std::size_t>(s.count_rows[static_cast<std::size_t>(e)]) * node_block;
                            QUENMIRE_OMP(omp simd)
                            for (int k = 0; k < node_block; ++k) row[k] += term[k];
                        }
                    }
                    for (std::size_t e = 0; e < line; ++e) {
                        if (part[e] == 0.0) continue;
                        acc[e] += fixed_point(part[e]);
                        part[e] = 0.0;
                    }
                }
            });
        });
    trap.rethrow();
    for (int b = 0; b < blocks; ++b) {
        const int g0 = b * node_block;
        const int n = std::min(node_block, g_count - g0);
        const exact_sum* acc = work.acc.data() + line * static_cast<std::size_t>(b);
        for (std::size_t r = 0; r < rows; ++r)
            for (int k = 0; k < n; ++k)
                sums[r * g + static_cast<std::size_t>(g0 + k)] = acc[r * node_block + static_cast<std::size_t>(k)];
    }
    double total = 0.0;
    for (int l = 0; l < patterns; ++l)
        total += s.frequencies[static_cast<std::size_t>(l)] * s.pattern_loglik[static_cast<std::size_t>(l)];
    s.posterior_loglik = total;
}

void counts_from_exact(const std::vector<exact_sum>& sums, std::vector<double>& counts) {
    counts.resize(sums.size());
    for (std::size_t k = 0; k < sums.size(); ++k) {
        const exact_sum v = sums[k];
        // Each half is rounded separately: 2 * 2^64 + 2^63 becomes 2 + 0.5.
        const double high = static_cast<double>(static_cast<std::uint64_t>(v >> 64));
        const double low = static_cast<double>(static_cast<std::uint64_t>(v));
        counts[k] = high + low / two_to_64;
    }
}

// Writes limbs_per_sum doubles per sum, lowest limb first: 2^43 + 5 becomes 5, 1, then zeros.
void to_limbs(const std::vector<exact_sum>& sums, double* out) {
    const exact_sum mask = (static_cast<exact_sum>(1) << limb_bits) - 1;
    for (std::size_t k = 0; k < sums.size(); ++k) {
        exact_sum v = sums[k];
        for (int j = 0; j < limbs_per_sum; ++j) {
            out[k * limbs_per_sum + static_cast<std::size_t>(j)] =
                static_cast<double>(static_cast<std::int64_t>(v & mask));
            v >>= limb_bits;
        }
    }
}

// Reverses to_limbs and adds the result to sums, which must already have the sender's size. On
// false, the entries before the bad one have already been added to.
bool add_limbs(const double* limbs, std::vector<exact_sum>& sums) {
    const double bound = std::ldexp(1.0, limb_bits);
    for (std::size_t k = 0; k < sums.size(); ++k) {
        exact_sum v = 0;
        for (int j = limbs_per_sum - 1; j >= 0; --j) {
            const double x = limbs[k * limbs_per_sum + static_cast<std::size_t>(j)];
            // The negated range test also rejects NaN, which fails both comparisons.
            if (!(x >= 0.0 && x < bound) || x != std::floor(x)) return false;
            v = (v << limb_bits) + static_cast<exact_sum>(static_cast<std::int64_t>(x));
        }
        sums[k] += v;
    }
    return true;
}

}  // namespace engine
}  // namespace quenmire
