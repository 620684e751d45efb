#include "engine/exact_counts.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "numeric/parallel.h"

namespace quenmire {
namespace engine {

namespace {

constexpr int limb_bits = 43;
// Nodes per task of exact_counts.
constexpr int node_block = 8;
const double two_to_64 = 18446744073709551616.0;

// x >= 0 in units of 2^-64, cut toward zero: its whole part and the 64 bits
// of its fraction.
exact_sum fixed_point(double x) {
    const double whole = std::floor(x);
    const double fraction = (x - whole) * two_to_64;  // exact: a power-of-two scaling
    const exact_sum high = static_cast<exact_sum>(static_cast<std::uint64_t>(whole));
    const exact_sum low = static_cast<exact_sum>(static_cast<std::uint64_t>(fraction));
    return (high << 64) + low;
}

}  // namespace

void exact_counts(const state& s, int chunk, std::vector<exact_sum>& sums) {
    const int g_count = s.node_count;
    const std::size_t rows = s.table_rows();
    sums.assign(rows * static_cast<std::size_t>(g_count > 0 ? g_count : 0), 0);
    if (g_count <= 0) return;
    const int patterns = s.pattern_count;
    // Blocks of nodes in parallel: each task owns its nodes' sums of every
    // row, so that one pass over the patterns serves a cache line of nodes.
    const int blocks = (g_count + node_block - 1) / node_block;
    [[maybe_unused]] const bool parallel = worth_a_team(
        static_cast<double>(s.count_rows.size() + static_cast<std::size_t>(patterns)) * g_count);
    exception_trap trap;
    QUENMIRE_OMP(omp parallel if(parallel))
    {
        std::vector<double> part;
        std::vector<exact_sum> acc;
        QUENMIRE_OMP(omp for schedule(dynamic, 1))
        for (int b = 0; b < blocks; ++b) {
            trap.run([&] {
                const int g0 = b * node_block;
                const int n = std::min(node_block, g_count - g0);
                part.assign(rows * node_block, 0.0);
                acc.assign(rows * node_block, 0);
                double term[node_block] = {};
                for (int first = 0; first < patterns; first += chunk) {
                    const int last = std::min(patterns, first + chunk);
                    for (int l = first; l < last; ++l) {
                        const double f = s.frequencies[static_cast<std::size_t>(l)];
                        const double* post =
                            s.node_posterior.data() + static_cast<std::size_t>(l) * g_count + g0;
                        for (int k = 0; k < n; ++k) term[k] = f * post[k];
                        for (int e = s.count_start[static_cast<std::size_t>(l)];
                             e < s.count_start[static_cast<std::size_t>(l) + 1]; ++e) {
                            double* row = part.data() +
                                static_cast<std::size_t>(s.count_rows[static_cast<std::size_t>(e)]) * node_block;
                            QUENMIRE_OMP(omp simd)
                            for (int k = 0; k < node_block; ++k) row[k] += term[k];
                        }
                    }
                    for (std::size_t j = 0; j < part.size(); ++j) {
                        if (part[j] == 0.0) continue;
                        acc[j] += fixed_point(part[j]);
                        part[j] = 0.0;
                    }
                }
                for (std::size_t r = 0; r < rows; ++r)
                    for (int k = 0; k < n; ++k)
                        sums[r * static_cast<std::size_t>(g_count) + static_cast<std::size_t>(g0 + k)] =
                            acc[r * node_block + static_cast<std::size_t>(k)];
            });
        }
    }
    trap.rethrow();
}

void counts_from_exact(const std::vector<exact_sum>& sums, std::vector<double>& counts) {
    counts.resize(sums.size());
    for (std::size_t k = 0; k < sums.size(); ++k) {
        const exact_sum v = sums[k];
        const double high = static_cast<double>(static_cast<std::uint64_t>(v >> 64));
        const double low = static_cast<double>(static_cast<std::uint64_t>(v));
        counts[k] = high + low / two_to_64;
    }
}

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

bool add_limbs(const double* limbs, std::vector<exact_sum>& sums) {
    const double bound = std::ldexp(1.0, limb_bits);
    for (std::size_t k = 0; k < sums.size(); ++k) {
        exact_sum v = 0;
        for (int j = limbs_per_sum - 1; j >= 0; --j) {
            const double x = limbs[k * limbs_per_sum + static_cast<std::size_t>(j)];
            if (!(x >= 0.0 && x < bound) || x != std::floor(x)) return false;
            v = (v << limb_bits) + static_cast<exact_sum>(static_cast<std::int64_t>(x));
        }
        sums[k] += v;
    }
    return true;
}

}  // namespace engine
}  // namespace quenmire
