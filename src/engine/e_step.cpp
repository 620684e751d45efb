#include "engine/e_step.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <type_traits>
#include <utility>

#include "engine/bifactor.h"
#include "numeric/log_space.h"
#include "numeric/vector_kernels.h"

namespace quenmire {
namespace engine {

namespace {

// Widest and narrowest blocks of nodes handled by one task of the
// expected-count step. A wide block reads each posterior as a run of
// cache lines and amortises the walk over the pattern's count rows; the
// narrow ones leave enough blocks for the team on small grids.
constexpr int max_node_block = 64;
constexpr int narrow_node_block = 8;

// A block's sums (count rows + 1 lines of its width) stay within this many
// bytes, so that they are added in the core's first-level cache.
constexpr std::size_t block_sums_bytes = 32 * 1024;

// Patterns per scheduling chunk of the posterior step hold at least this
// many products, so that chunks are not dominated by scheduling.
constexpr long posterior_chunk_products = 16384;

// The probability rows of one segment of nodes stay within this many bytes,
// and a group of patterns' products within group_products_bytes, so that
// both stay in the core's second-level cache while the group's products are
// formed segment after segment.
constexpr std::size_t segment_table_bytes = 160 * 1024;
constexpr std::size_t group_products_bytes = 224 * 1024;
constexpr int max_group_patterns = 16;

// Block width for the expected counts on a team of `team`: the widest power
// of two from 16 to max_node_block that leaves at least three blocks per
// thread and whose sums fit block_sums_bytes; else a cache line, or half of
// one when that leaves fewer blocks than threads. The width changes which
// task adds a count, never the order of its terms.
int node_block_width(const state& s, int team) {
    const int g_count = s.node_count;
    const std::size_t lines = s.count_table_rows() + 1;
    for (int w = max_node_block; w > narrow_node_block; w /= 2) {
        const int blocks = (g_count + w - 1) / w;
        if (blocks >= 3 * team && lines * static_cast<std::size_t>(w) * sizeof(double) <= block_sums_bytes)
            return w;
    }
    return (g_count + narrow_node_block - 1) / narrow_node_block >= team ? narrow_node_block
                                                                        : narrow_node_block / 2;
}

// Calls f(std::integral_constant<int, W>) for the block width `width`.
template <typename F>
void with_block_width(int width, F f) {
    switch (width) {
        case 64: f(std::integral_constant<int, 64>()); break;
        case 32: f(std::integral_constant<int, 32>()); break;
        case 16: f(std::integral_constant<int, 16>()); break;
        case 8: f(std::integral_constant<int, 8>()); break;
        default: f(std::integral_constant<int, 4>()); break;
    }
}

// Nodes per segment of the posterior step: all of them when the table fits
// segment_table_bytes, else a multiple of 16 whose rows do.
int node_segment(const state& s) {
    const std::size_t row_bytes = std::max<std::size_t>(s.table_rows(), 1) * sizeof(double);
    const long fit = static_cast<long>(segment_table_bytes / row_bytes) / 16 * 16;
    return static_cast<int>(std::min<long>(s.node_count, std::max(16L, fit)));
}

// Work of one pass over the patterns, in products.
double pattern_work(const state& s) {
    return static_cast<double>(s.pattern_count) * static_cast<double>(s.node_count) *
           static_cast<double>(std::max(s.item_count, 1));
}

[[maybe_unused]] int posterior_chunk(const state& s) {
    const long products = static_cast<long>(s.node_count) * std::max(s.item_count, 1);
    return static_cast<int>(std::max(1L, posterior_chunk_products / std::max(products, 1L)));
}

// out[g0 .. g0 + W - 1] = w_g times the probability of every observed
// response of the pattern, items in order: each_factor(f) calls f with the
// table offset of each of them. The W running products stay in registers
// and each entry of `out` is written once.
template <int W, typename Factors>
void multiply_block(const state& s, const double* weights, const Factors& each_factor, int g0,
                    double* out) {
    const double* table = s.probabilities.data() + g0;
    double acc[W];
#pragma GCC unroll 16
    for (int k = 0; k < W; ++k) acc[k] = weights[g0 + k];
    each_factor([&](std::size_t offset) {
        const double* factor = table + offset;
#pragma GCC unroll 16
        for (int k = 0; k < W; ++k) acc[k] *= factor[k];
    });
#pragma GCC unroll 16
    for (int k = 0; k < W; ++k) out[g0 + k] = acc[k];
}

// The products of one pattern over nodes g_begin .. g_end - 1: blocks of 16
// nodes, then 8, 4, 2 and 1 for the rest.
template <typename Factors>
void multiply_blocks(const state& s, const double* weights, const Factors& each_factor, int g_begin,
                     int g_end, double* out) {
    int g0 = g_begin;
    while (g_end - g0 >= 16) {
        multiply_block<16>(s, weights, each_factor, g0, out);
        g0 += 16;
    }
    if (g_end - g0 >= 8) {
        multiply_block<8>(s, weights, each_factor, g0, out);
        g0 += 8;
    }
    if (g_end - g0 >= 4) {
        multiply_block<4>(s, weights, each_factor, g0, out);
        g0 += 4;
    }
    if (g_end - g0 >= 2) {
        multiply_block<2>(s, weights, each_factor, g0, out);
        g0 += 2;
    }
    if (g_end - g0 >= 1) multiply_block<1>(s, weights, each_factor, g0, out);
}

// Pattern l's products over nodes g_begin .. g_end - 1 into out (indexed by
// node); the generic variant of segment_products.
void generic_segment_products(const state& s, int l, int g_begin, int g_end, double* out) {
    if (s.factor_start.empty()) {
        // Every response observed: the offsets follow from the categories.
        const signed char* c = s.categories_of(l);
        const int items = s.item_count;
        multiply_blocks(s, s.node_weights(l), [&](const auto& multiply) {
            for (int i = 0; i < items; ++i) multiply(s.row_offset(i, c[i]));
        }, g_begin, g_end, out);
    } else {
        // Some responses missing: the pattern's list of observed responses,
        // so that no branch per item decides whether to multiply.
        const std::size_t* first = s.factor_offsets.data() + s.factor_start[static_cast<std::size_t>(l)];
        const std::size_t* last = s.factor_offsets.data() + s.factor_start[static_cast<std::size_t>(l) + 1];
        multiply_blocks(s, s.node_weights(l), [&](const auto& multiply) {
            for (const std::size_t* e = first; e != last; ++e) multiply(*e);
        }, g_begin, g_end, out);
    }
}

#ifdef QUENMIRE_WIDE_KERNELS
QUENMIRE_AVX2_KERNEL void wide_segment_products(const state& s, int l, int g_begin, int g_end, double* out) {
    generic_segment_products(s, l, g_begin, g_end, out);
}
#endif

// The products of generic_segment_products, in the processor's widest
// variant.
void segment_products(const state& s, int l, int g_begin, int g_end, double* out) {
#ifdef QUENMIRE_WIDE_KERNELS
    if (wide_kernels()) {
        wide_segment_products(s, l, g_begin, g_end, out);
        return;
    }
#endif
    generic_segment_products(s, l, g_begin, g_end, out);
}

double node_sum(const double* out, int g_count) {
    double sum = 0.0;
    for (int g = 0; g < g_count; ++g) sum += out[g];
    return sum;
}

// Turns pattern l's products `out`, whose sum is `sum`, into its posterior
// and returns log L_l (see pattern_posterior).
double posterior_from_products(state& s, int l, double sum, double* out);

// Posteriors of patterns first .. first + count - 1 into out (G values
// each) and their log L_l into loglik. The products are formed a segment
// of nodes at a time for the whole group, so that the segment's rows of the
// probability table are read from cache by every pattern of the group;
// each product is the one pattern_products forms.
void group_posteriors(state& s, int first, int count, int segment, double* out, double* loglik) {
    const int g_count = s.node_count;
    for (int g0 = 0; g0 < g_count; g0 += segment) {
        const int g1 = std::min(g_count, g0 + segment);
        for (int j = 0; j < count; ++j)
            segment_products(s, first + j, g0, g1, out + static_cast<std::size_t>(j) * g_count);
    }
    for (int j = 0; j < count; ++j) {
        double* post = out + static_cast<std::size_t>(j) * g_count;
        loglik[j] = posterior_from_products(s, first + j, node_sum(post, g_count), post);
    }
}

// Patterns per group of group_posteriors: one scheduling chunk when the
// whole table is one segment, else as many as keep the group's products
// within group_products_bytes (at least one, at most max_group_patterns).
int group_size(const state& s, int segment, int chunk) {
    if (segment >= s.node_count) return chunk;
    const std::size_t bytes = static_cast<std::size_t>(std::max(s.node_count, 1)) * sizeof(double);
    return static_cast<int>(std::max<std::size_t>(
        1, std::min<std::size_t>(max_group_patterns, group_products_bytes / bytes)));
}

// Adds the expected counts of patterns first .. first + count - 1, whose
// posteriors are the rows of `tile` (G values each), for nodes g0 .. g0 + n
// - 1 (n <= W) to `acc`: rows + 1 lines of W, the totals first, then the
// table rows. Each task owns the buffer of its block of nodes, so threads
// do not write one cache line, and the patterns arrive in order, tile after
// tile, so every entry adds them in pattern order.
template <int W>
void add_tile(const state& s, int first, int count, const double* tile, int g0, int n,
              double* acc) {
    const int g_count = s.node_count;
    const bool totals = s.counting == count_scheme::totals_and_upper_categories;
    double* f = acc;
    double* r = f + W;
    double c[W] = {};  // entries from n on stay 0 and are never copied out
    const int* start = s.count_start.data();
    const int* row_index = s.count_rows.data();
    for (int j = 0; j < count; ++j) {
        const int l = first + j;
        const double n_l = s.frequencies[static_cast<std::size_t>(l)];
        const double* post = tile + static_cast<std::size_t>(j) * g_count + g0;
        if (n == W) {
#pragma GCC unroll 8
            for (int k = 0; k < W; ++k) c[k] = n_l * post[k];
        } else {
            for (int k = 0; k < n; ++k) c[k] = n_l * post[k];
        }
        if (totals) {
#pragma GCC unroll 8
            for (int k = 0; k < W; ++k) f[k] += c[k];
        }
        for (int e = start[l]; e < start[l + 1]; ++e) {
            double* rj = r + static_cast<std::size_t>(row_index[e]) * W;
            QUENMIRE_OMP(omp simd)
            for (int k = 0; k < W; ++k) rj[k] += c[k];
        }
    }
}

// Copies the sums of one block of nodes out to totals and expected_counts;
// with the totals scheme, each item's first category is the totals less its
// other categories.
template <int W>
void finish_block(state& s, int g0, int n, double* acc) {
    const int g_count = s.node_count;
    const std::size_t rows = s.count_table_rows();
    double* f = acc;
    double* r = f + W;
    if (s.counting == count_scheme::totals_and_upper_categories) {
        for (int k = 0; k < n; ++k) s.totals[static_cast<std::size_t>(g0 + k)] = f[k];
        for (int i = 0; i < s.item_count; ++i) {
            const int first = s.category_offset[static_cast<std::size_t>(i)];
            const int categories = s.categories[static_cast<std::size_t>(i)];
            double* r0 = r + static_cast<std::size_t>(first) * W;
            for (int k = 0; k < W; ++k) r0[k] = f[k];
            for (int c = 1; c < categories; ++c) {
                const double* rc = r + static_cast<std::size_t>(first + c) * W;
                for (int k = 0; k < W; ++k) r0[k] -= rc[k];
            }
        }
    }
    for (std::size_t row = 0; row < rows; ++row) {
        double* out = s.expected_counts.data() + row * g_count + g0;
        const double* rj = r + row * W;
        for (int k = 0; k < n; ++k) out[k] = rj[k];
    }
}

// Doubles of the posteriors of one tile: 16 MB. Each tile costs the team the
// end of a job, where the caller waits for the helpers still at a task, and
// on a busy machine for a helper that the scheduler took off its processor,
// so tiles are large; two of them are a fixed cost in
// place of the s x G posteriors of every pattern (363 MB for 750,000
// patterns on 61 nodes).
constexpr long tile_doubles = 1L << 21;

// posterior_loglik from the per-pattern terms, added in pattern order.
void sum_pattern_loglik(state& s) {
    double total = 0.0;
    for (int l = 0; l < s.pattern_count; ++l)
        total += s.frequencies[static_cast<std::size_t>(l)] * s.pattern_loglik[static_cast<std::size_t>(l)];
    s.posterior_loglik = total;
}

}  // namespace

double pattern_products(const state& s, int l, double* out) {
    segment_products(s, l, 0, s.node_count, out);
    return node_sum(out, s.node_count);
}

void log_pattern_products(const state& s, int l, double* out) {
    const int g_count = s.node_count;
    const double* weights = s.node_weights(l);
    for (int g = 0; g < g_count; ++g) out[g] = std::log(weights[g]);
    s.for_each_response(l, [&](int i, int c) {
        const double* term = s.log_probabilities.data() + s.row_offset(i, c);
        QUENMIRE_OMP(omp simd)
        for (int g = 0; g < g_count; ++g) out[g] += term[g];
    });
}

void ensure_logs(state& s) { ensure_logs(s, true); }

void ensure_logs(state& s, bool team) {
    if (s.logs_current) return;
    const std::size_t size = s.probabilities.size();
    if (s.log_probabilities.size() != size) s.log_probabilities.assign(size, 0.0);
    const double* p = s.probabilities.data();
    double* lp = s.log_probabilities.data();
    const long cells = static_cast<long>(size);
    if (team)
        parallel_for(cells, static_cast<double>(cells) * 20, [&](long e) { lp[e] = std::log(p[e]); });
    else
        for (long e = 0; e < cells; ++e) lp[e] = std::log(p[e]);
    s.logs_current = true;
}

double pattern_posterior(state& s, int l, double* out) {
    return posterior_from_products(s, l, pattern_products(s, l, out), out);
}

namespace {

double posterior_from_products(state& s, int l, double sum, double* out) {
    const int g_count = s.node_count;
    const bool lost = underflows(sum);
    s.underflowing[static_cast<std::size_t>(l)] = lost ? 1 : 0;
    if (!lost) {
        for (int g = 0; g < g_count; ++g) out[g] = out[g] / sum;
        return std::log(sum);
    }
    {
        // The first pattern that needs the table fills it, on its own
        // thread (it may be a helper of the task team, which must not start
        // a team of its own).
        static std::mutex table_mutex;
        std::lock_guard<std::mutex> lock(table_mutex);
        ensure_logs(s, false);
    }
    log_pattern_products(s, l, out);
    return normalise_log_terms(out, g_count);
}

}  // namespace

void e_step_from_table(state& s) {
    if (s.reduced) return reduced_e_step_from_table(s);
    const int g_count = s.node_count;
    const int patterns = s.pattern_count;
    if (g_count <= 0) return;
    const int team = team_for(pattern_work(s), e_step_thread_products);
    const int width = node_block_width(s, team);
    const int blocks = (g_count + width - 1) / width;
    const std::size_t line = (s.count_table_rows() + 1) * static_cast<std::size_t>(width);
    // Patterns that fit in two tiles' space form one tile: fewer jobs, and
    // one buffer. Otherwise tiles of tile_doubles, in two buffers.
    const long all = static_cast<long>(std::max(patterns, 1)) * g_count;
    const int tile = all <= 2 * tile_doubles
                         ? std::max(patterns, 1)
                         : static_cast<int>(std::max(1L, tile_doubles / g_count));
    const int tiles = (patterns + tile - 1) / tile;
    const std::size_t tile_size = static_cast<std::size_t>(tile) * static_cast<std::size_t>(g_count);
    // Sized once per fit; later E-steps reuse the buffers.
    const std::size_t buffers = tiles > 1 ? 2 : 1;
    if (s.tile_products.size() != buffers * tile_size) s.tile_products.assign(buffers * tile_size, 0.0);
    if (s.block_counts.size() != line * blocks) s.block_counts.assign(line * blocks, 0.0);
    std::fill(s.block_counts.begin(), s.block_counts.end(), 0.0);

    const int segment = node_segment(s);
    const int group = group_size(s, segment, posterior_chunk(s));
    const auto tile_first = [&](int t) { return t * tile; };
    const auto tile_count = [&](int t) { return std::min(tile, patterns - t * tile); };
    const auto tile_buffer = [&](int t) {
        return s.tile_products.data() + (static_cast<std::size_t>(t) % buffers) * tile_size;
    };
    exception_trap trap;
    // The counts of block b from one tile; after the last tile, the block's
    // sums are final and are copied out by the same task.
    const auto add = [&](int first, int count, const double* products, int b, bool last) {
        const int g0 = b * width;
        const int n = std::min(width, g_count - g0);
        double* acc = s.block_counts.data() + line * static_cast<std::size_t>(b);
        with_block_width(width, [&](auto w) {
            add_tile<decltype(w)::value>(s, first, count, products, g0, n, acc);
            if (last) finish_block<decltype(w)::value>(s, g0, n, acc);
        });
    };
    // Per tile, the posteriors (a group of patterns per task), then the
    // counts (a block of nodes per task, which adds the tile's patterns in
    // order). The counts of one tile are added in the job that forms the
    // posteriors of the next, in the other buffer.
    run_two_stage_steps(
        tiles, team, buffers > 1, [&](int t) { return (tile_count(t) + group - 1) / group; }, blocks,
        [&](int t, int q) {
            trap.run([&] {
                const int j = q * group;
                const int first = tile_first(t) + j;
                group_posteriors(s, first, std::min(group, tile_count(t) - j), segment,
                                 tile_buffer(t) + static_cast<std::size_t>(j) * static_cast<std::size_t>(g_count),
                                 s.pattern_loglik.data() + first);
            });
        },
        [&](int t, int b) {
            trap.run([&] { add(tile_first(t), tile_count(t), tile_buffer(t), b, t == tiles - 1); });
        });
    if (tiles == 0) {
        // No pattern: every count is 0.
        for (int b = 0; b < blocks; ++b) add(0, 0, s.tile_products.data(), b, true);
    }
    trap.rethrow();
    sum_pattern_loglik(s);
}

namespace {

// Chunks of the chunked E-step: at least chunk_products products each, so
// that adding a chunk's buffer to the others is a small share of its work;
// at most max_chunks, enough for a team to even out threads that the
// scheduler runs late; their buffers within chunk_buffers_bytes together.
constexpr double chunk_products = 2.5e5;
constexpr long max_chunks = 64;
constexpr std::size_t chunk_buffers_bytes = std::size_t{32} << 20;
// From this many adds on, the chunks' buffers are added up by the team.
constexpr double team_reduction_adds = 1e6;
// Nodes per task of that reduction: a cache line of doubles.
constexpr int reduction_nodes = 8;
// A segment of nodes of a chunk's count rows within this many bytes: the
// core's second-level cache, with room for the group's posteriors.
constexpr std::size_t chunk_segment_bytes = 128 * 1024;

// Doubles of one chunk's buffer: the totals (G), then the count rows.
std::size_t chunk_line(const state& s) {
    return (s.count_table_rows() + 1) * static_cast<std::size_t>(std::max(s.node_count, 0));
}

// Adds the counts of patterns first .. first + count - 1 to acc (a chunk's
// buffer). `post` holds their posteriors (G each), which are scaled here by
// the patterns' frequencies; every entry adds the patterns in order. On
// large grids the nodes are taken in segments whose count rows fit
// chunk_segment_bytes, so that the sums stay in cache while the group's
// patterns are added (the order of each entry's terms is the same). The
// generic variant of add_group_counts.
void generic_add_group_counts(const state& s, int first, int count, double* post, double* acc) {
    const int g_count = s.node_count;
    const bool totals = s.counting == count_scheme::totals_and_upper_categories;
    double* f = acc;
    double* r = acc + g_count;
    const int* start = s.count_start.data();
    const int* row_index = s.count_rows.data();
    for (int j = 0; j < count; ++j) {
        const double n_l = s.frequencies[static_cast<std::size_t>(first + j)];
        double* p = post + static_cast<std::size_t>(j) * g_count;
        QUENMIRE_OMP(omp simd)
        for (int g = 0; g < g_count; ++g) p[g] *= n_l;
    }
    const std::size_t line_bytes = (s.count_table_rows() + 1) * sizeof(double);
    const int width = static_cast<int>(std::min<std::size_t>(
        static_cast<std::size_t>(g_count), std::max<std::size_t>(8, chunk_segment_bytes / line_bytes / 8 * 8)));
    for (int g0 = 0; g0 < g_count; g0 += width) {
        const int g1 = std::min(g_count, g0 + width);
        for (int j = 0; j < count; ++j) {
            const int l = first + j;
            const double* p = post + static_cast<std::size_t>(j) * g_count;
            if (totals) {
                QUENMIRE_OMP(omp simd)
                for (int g = g0; g < g1; ++g) f[g] += p[g];
            }
            for (int e = start[l]; e < start[l + 1]; ++e) {
                double* rj = r + static_cast<std::size_t>(row_index[e]) * g_count;
                QUENMIRE_OMP(omp simd)
                for (int g = g0; g < g1; ++g) rj[g] += p[g];
            }
        }
    }
}

#ifdef QUENMIRE_WIDE_KERNELS
QUENMIRE_AVX2_KERNEL void wide_add_group_counts(const state& s, int first, int count, double* post, double* acc) {
    generic_add_group_counts(s, first, count, post, acc);
}
#endif

void add_group_counts(const state& s, int first, int count, double* post, double* acc) {
#ifdef QUENMIRE_WIDE_KERNELS
    if (wide_kernels()) {
        wide_add_group_counts(s, first, count, post, acc);
        return;
    }
#endif
    generic_add_group_counts(s, first, count, post, acc);
}

// totals and expected_counts over nodes g0 .. g1 - 1: the chunks' buffers
// added in chunk order; with the totals scheme each item's first category
// is then the totals less its other categories.
void reduce_chunks(state& s, int chunks, int g0, int g1) {
    const std::size_t g_count = static_cast<std::size_t>(s.node_count);
    const std::size_t line = chunk_line(s);
    const std::size_t rows = s.count_table_rows();
    const bool totals = s.counting == count_scheme::totals_and_upper_categories;
    const double* buffers = s.chunk_counts.data();
    const auto add = [&](std::size_t at, double* out) {
        for (int g = g0; g < g1; ++g) out[g] = 0.0;
        for (int k = 0; k < chunks; ++k) {
            const double* in = buffers + static_cast<std::size_t>(k) * line + at;
            for (int g = g0; g < g1; ++g) out[g] += in[g];
        }
    };
    if (totals) add(0, s.totals.data());
    for (std::size_t row = 0; row < rows; ++row)
        add(g_count + row * g_count, s.expected_counts.data() + row * g_count);
    if (!totals) return;
    for (int i = 0; i < s.item_count; ++i) {
        double* r0 = s.expected_counts.data() + s.row_offset(i, 0);
        for (int g = g0; g < g1; ++g) r0[g] = s.totals[static_cast<std::size_t>(g)];
        for (int c = 1; c < s.categories[static_cast<std::size_t>(i)]; ++c) {
            const double* rc = s.expected_counts.data() + s.row_offset(i, c);
            for (int g = g0; g < g1; ++g) r0[g] -= rc[g];
        }
    }
}

// The posterior moments of patterns first .. first + count - 1 (their
// posteriors in post, G each) into s.posterior_moments, before the counts
// scale them.
void record_moments(state& s, int first, int count, const double* post) {
    const int d = s.dims;
    const int g_count = s.node_count;
    const std::size_t stride = static_cast<std::size_t>(d + d * d);
    for (int j = 0; j < count; ++j) {
        const double* p = post + static_cast<std::size_t>(j) * g_count;
        double* m = s.posterior_moments.data() + static_cast<std::size_t>(first + j) * stride;
        double* second = m + d;
        std::fill(m, m + stride, 0.0);
        for (int g = 0; g < g_count; ++g) {
            const double* x = s.nodes.rows[static_cast<std::size_t>(g)].data();
            for (int a = 0; a < d; ++a) {
                const double px = p[g] * x[a];
                m[a] += px;
                for (int b = 0; b <= a; ++b) second[a * d + b] += px * x[b];
            }
        }
        for (int a = 0; a < d; ++a)
            for (int b = 0; b < a; ++b) second[b * d + a] = second[a * d + b];
    }
}

}  // namespace

chunk_layout chunks_of(const state& s) {
    chunk_layout c;
    const long patterns = s.pattern_count;
    if (patterns <= 0 || s.node_count <= 0) return c;
    const double products = static_cast<double>(patterns) * s.node_count * std::max(s.item_count, 1);
    long most = std::min(max_chunks, patterns);
    most = std::min<long>(most, std::max<long>(1, static_cast<long>(chunk_buffers_bytes / (chunk_line(s) * sizeof(double)))));
    most = std::min<long>(most, std::max(1L, static_cast<long>(products / chunk_products)));
    c.patterns = static_cast<int>((patterns + most - 1) / most);
    c.chunks = static_cast<int>((patterns + c.patterns - 1) / c.patterns);
    return c;
}

void chunked_e_step_from_table(state& s) {
    if (s.reduced) return reduced_e_step_from_table(s);
    const int g_count = s.node_count;
    if (g_count <= 0) return;
    const chunk_layout c = chunks_of(s);
    const std::size_t line = chunk_line(s);
    // Sized once per fit; each chunk clears its own buffer.
    const std::size_t size = line * static_cast<std::size_t>(c.chunks);
    if (s.chunk_counts.size() != size) s.chunk_counts.assign(size, 0.0);
    const int segment = node_segment(s);
    const int group = std::max(1, std::min(c.patterns, group_size(s, segment, posterior_chunk(s))));
    const int team = std::min(team_for(pattern_work(s), e_step_thread_products), std::max(c.chunks, 1));
    const bool team_reduction =
        team > 1 && static_cast<double>(c.chunks) * static_cast<double>(line) >= team_reduction_adds;
    const int blocks = (g_count + reduction_nodes - 1) / reduction_nodes;
    const bool moments = !s.posterior_moments.empty();
    exception_trap trap;
    run_tasks(c.chunks, team, [&](int k) {
        trap.run([&] {
            std::vector<double> post(static_cast<std::size_t>(group) * static_cast<std::size_t>(g_count));
            double* acc = s.chunk_counts.data() + line * static_cast<std::size_t>(k);
            std::fill(acc, acc + line, 0.0);
            const int first = k * c.patterns;
            const int last = std::min(s.pattern_count, first + c.patterns);
            for (int l = first; l < last; l += group) {
                const int n = std::min(group, last - l);
                group_posteriors(s, l, n, segment, post.data(), s.pattern_loglik.data() + l);
                if (moments) record_moments(s, l, n, post.data());
                add_group_counts(s, l, n, post.data(), acc);
            }
        });
    });
    trap.rethrow();
    if (team_reduction) {
        run_tasks(blocks, team, [&](int b) {
            trap.run([&] {
                const int g0 = b * reduction_nodes;
                reduce_chunks(s, c.chunks, g0, std::min(g_count, g0 + reduction_nodes));
            });
        });
        trap.rethrow();
    } else {
        reduce_chunks(s, c.chunks, 0, g_count);
    }
    sum_pattern_loglik(s);
    s.moments_current = moments;
}

double log_likelihood_from_table(state& s) {
    if (s.reduced) return reduced_log_likelihood_from_table(s);
    const int g_count = s.node_count;
    const int patterns = s.pattern_count;
    if (g_count <= 0) return patterns > 0 ? -INFINITY : 0.0;
    std::vector<double> terms(static_cast<std::size_t>(patterns), 0.0);
    // Patterns in blocks on the task team, each block with its own scratch.
    const double work = pattern_work(s);
    const int team = team_for(work, minimum_parallel_work);
    const long block = std::max(1L, static_cast<long>(posterior_chunk(s)) * 4);
    const int blocks = static_cast<int>((patterns + block - 1) / block);
    exception_trap trap;
    const auto over_blocks = [&](auto body) {
        run_tasks(blocks, team, [&](int b) {
            trap.run([&] {
                std::vector<double> scratch(static_cast<std::size_t>(g_count));
                const int last = static_cast<int>(std::min<long>(patterns, (b + 1) * block));
                for (int l = static_cast<int>(b * block); l < last; ++l) body(l, scratch.data());
            });
        });
        trap.rethrow();
    };
    over_blocks([&](int l, double* scratch) {
        const double sum = pattern_products(s, l, scratch);
        const bool lost = underflows(sum);
        s.underflowing[static_cast<std::size_t>(l)] = lost ? 1 : 0;
        if (!lost) terms[static_cast<std::size_t>(l)] = std::log(sum);
    });

    if (std::find(s.underflowing.begin(), s.underflowing.end(), 1) != s.underflowing.end()) {
        ensure_logs(s);
        over_blocks([&](int l, double* scratch) {
            if (!s.underflowing[static_cast<std::size_t>(l)]) return;
            log_pattern_products(s, l, scratch);
            terms[static_cast<std::size_t>(l)] = log_sum_exp(scratch, g_count);
        });
    }

    double total = 0.0;
    for (int l = 0; l < patterns; ++l)
        total += s.frequencies[static_cast<std::size_t>(l)] * terms[static_cast<std::size_t>(l)];
    return total;
}

void eap_from_table(state& s) {
    const int g_count = s.node_count;
    const int d = s.dims;
    s.latent_traits.assign(static_cast<std::size_t>(s.pattern_count), column_vector());
    for_each_posterior(s, [&](int l, const double* post) {
        column_vector theta(d);
        theta = 0.0;
        for (int g = 0; g < g_count; ++g)
            for (int k = 0; k < d; ++k)
                theta(k) += s.nodes.rows[static_cast<std::size_t>(g)][static_cast<std::size_t>(k)] * post[g];
        s.latent_traits[static_cast<std::size_t>(l)] = theta;
    });
}

void expand_to_individuals(state& s) {
    if (s.sparse_layout) return;  // a pattern per examinee already
    const std::vector<column_vector> per_pattern = std::move(s.latent_traits);
    s.latent_traits.assign(static_cast<std::size_t>(s.examinees), column_vector());
    for (std::size_t l = 0; l < s.pattern_rows.size(); ++l)
        for (int row : s.pattern_rows.rows_of(l))
            s.latent_traits.at(static_cast<std::size_t>(row)) = per_pattern.at(l);
}

}  // namespace engine
}  // namespace quenmire
