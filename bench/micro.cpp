// Micro-benchmarks of the dichotomous E-step and M-step, and of the
// standard routine's set-up and E-step beside the E-step's arithmetic bound.
// Built with the core's sources (no R) by bench/micro.R; prints a markdown
// table.
//   micro THREADS [standard]
// ("standard": the standard routine's lines alone).
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <time.h>
#include <utility>
#include <vector>

#include "dichotomous/family.h"
#include "engine/e_step.h"
#include "dichotomous/estimation.h"
#include "numeric/optimizer.h"
#include "numeric/parallel.h"
#include "numeric/vector_kernels.h"
#include "standard/estimation.h"
#include "standard/family.h"

using namespace quenmire;
using namespace quenmire::dichotomous;

namespace {

using clock_type = std::chrono::steady_clock;

// Sets the size of the thread team for the parallel regions that follow. A build without OpenMP
// ignores `n`, so the thread counts printed in the table are then just the number asked for.
void set_threads(int n) {
#ifdef _OPENMP
    omp_set_num_threads(n);
#else
    (void)n;
#endif
}

// Counts the calling thread alone: work done by the other threads of a team does not appear here,
// which is why the multi-threaded timings use wall time instead.
double thread_cpu_seconds() {
    timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

// Median seconds of `body` over repeated runs (at least 5 runs and 0.5 s):
// wall time, or with `cpu` the calling thread's CPU time, which other load on
// the machine disturbs less (for runs on one thread).
template <typename Body>
double median_seconds(Body&& body, bool cpu = false) {
    std::vector<double> times;
    double total = 0.0;
    // Both conditions must be met before the loop ends: a body of 1 ms runs about 500 times, one
    // of 2 s still runs five times. `total` adds up whichever clock was chosen.
    while (times.size() < 5 || total < 0.5) {
        const auto start = clock_type::now();
        const double cpu_start = thread_cpu_seconds();
        body();
        const double t = cpu ? thread_cpu_seconds() - cpu_start
                             : std::chrono::duration<double>(clock_type::now() - start).count();
        times.push_back(t);
        total += t;
        // Bounds the number of runs for very short bodies: one of 1 us stops after 1000 runs,
        // about 1 ms in total, long before the 0.5 s.
        if (times.size() >= 1000) break;
    }
    std::sort(times.begin(), times.end());
    // For an even number of runs this is the upper of the two middle times: with six runs, index 3
    // is the fourth smallest.
    return times[times.size() / 2];
}

// `points` counts the grid nodes along one dimension, so the full grid has points^dims nodes: 31
// points in 2 dimensions make 961.
struct workload {
    const char* name;
    int n, items, dims, points;
};

// 2PL responses: slopes uniform on [0.7, 2], intercepts N(0, 1), traits N(0, I).
matrix<signed char> simulate(const workload& w, unsigned seed) {
    // One generator feeds every draw, so the data depend on the order of the draws as well as on
    // the seed: the parameters item by item first, then each row's traits followed by its
    // responses. Reordering the loops changes the data set.
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> unif(0.0, 1.0);
    std::normal_distribution<double> norm(0.0, 1.0);
    std::vector<std::vector<double>> a(w.items, std::vector<double>(w.dims));
    std::vector<double> b(w.items);
    for (int j = 0; j < w.items; ++j) {
        for (int k = 0; k < w.dims; ++k) a[j][k] = 0.7 + 1.3 * unif(rng);
        b[j] = norm(rng);
    }
    matrix<signed char> x;
    x.rows.assign(w.n, std::vector<signed char>(w.items));
    std::vector<double> theta(w.dims);
    for (int i = 0; i < w.n; ++i) {
        for (double& t : theta) t = norm(rng);
        for (int j = 0; j < w.items; ++j) {
            double eta = b[j];
            for (int k = 0; k < w.dims; ++k) eta += a[j][k] * theta[k];
            // The logistic probability of a 1: eta = 0 gives 0.5, and a uniform draw below it
            // yields the response 1.
            x.rows[i][j] = unif(rng) < 1.0 / (1.0 + std::exp(-eta)) ? 1 : 0;
        }
    }
    return x;
}

// Builds the full product grid, equally spaced from -6 to 6 in every dimension, with weights
// proportional to the standard normal density. Needs at least 2 points, since the spacing divides
// by points - 1.
void grid(int points, int dims, matrix<double>& nodes, std::vector<double>& weights) {
    int g_count = 1;
    for (int k = 0; k < dims; ++k) g_count *= points;
    nodes.rows.assign(g_count, std::vector<double>(dims));
    weights.assign(g_count, 1.0);
    double sum = 0.0;
    for (int g = 0; g < g_count; ++g) {
        // Reads g as a number in base `points`, the first dimension being the lowest digit. With
        // 31 points, g = 33 has digits 2 and 1, so its node is (-5.2, -5.6).
        int rest = g;
        for (int k = 0; k < dims; ++k) {
            const double t = -6.0 + 12.0 * (rest % points) / (points - 1);
            rest /= points;
            nodes.rows[g][k] = t;
            weights[g] *= std::exp(-0.5 * t * t);
        }
        sum += weights[g];
    }
    // Normalised to sum to 1 over the grid, which also makes the density's constant factor
    // unnecessary above.
    for (double& w : weights) w /= sum;
}

// Counts the objective evaluations of one item's search.
struct counting {
    Qi objective;
    // A pointer, so that copies of this functor add to the same total and the const call operator
    // can still count.
    long* calls;
    double operator()(const column_vector& x) const {
        ++*calls;
        return objective(x);
    }
};

// Times the dichotomous E-step, its two parts and the M-step on one simulated workload, then a
// single objective evaluation, and scales each time to a unit of work so that workloads of
// different size compare.
void run(const workload& w, int threads) {
    // The seed depends on the dimensions alone, and run_standard uses the same rule, so both
    // routines see the same responses for equal workload sizes.
    matrix<signed char> x = simulate(w, 20251222u + static_cast<unsigned>(w.dims));
    matrix<double> nodes;
    std::vector<double> weights;
    grid(w.points, w.dims, nodes, weights);
    std::vector<double> row_weights;
    matrix<double> no_start;
    estimation e(x, static_cast<unsigned>(w.dims), 2, 1e-4, nodes, weights, row_weights, {},
                 no_start, false, false);
    estimation_data& d = e.data;
    const double g = d.node_count, s = d.pattern_count, items = d.item_count;
    const double cells = g * s * items;

    std::printf("| %s: N = %d, I = %d, d = %d, G = %d, s = %d patterns | | |\n", w.name, w.n,
                w.items, w.dims, d.node_count, d.pattern_count);

    // The CPU clock sees one thread only, so the team is cut to one before every timing that
    // passes `true`.
    set_threads(1);
    const auto probabilities = [&] {
        visit_family(d, [&](const auto& f) { engine::compute_probabilities(d, f, 0); });
    };
    const double t_prob = median_seconds(probabilities, true);
    std::vector<double> out(static_cast<std::size_t>(d.node_count));
    // Goes through all patterns in a plain loop, each writing to the same buffer of one value per
    // node; only the time matters, not the contents left in `out`.
    const double t_post = median_seconds([&] {
        for (int l = 0; l < d.pattern_count; ++l) engine::pattern_products(d, l, out.data());
    }, true);
    const double t_e1 = median_seconds([&] { e_step(d, 0); }, true);
    set_threads(threads);
    const double t_et = median_seconds([&] { e_step(d, 0); });

    // Seconds times 1e9 over the cell count. With 61 nodes, 10000 patterns and 40 items there are
    // 24.4 million cells, so an E-step of 24.4 ms prints as 1.000.
    std::printf("| E-step, 1 thread | ns per node x pattern x item | %.3f |\n", 1e9 * t_e1 / cells);
    std::printf("| E-step, %d threads | ns per node x pattern x item | %.3f |\n", threads,
                1e9 * t_et / cells);
    std::printf("| of which: posterior products, 1 thread | ns per node x pattern x item | %.3f |\n",
                1e9 * t_post / cells);
    std::printf("| of which: probability tables, 1 thread | ns per node x item | %.3f |\n",
                1e9 * t_prob / (g * items));

    // M-step on the expected counts of the starting values.
    e_step(d, 0);
    set_threads(1);
    const double t_m1 = median_seconds([&] { m_step(d, 0); }, true);
    set_threads(threads);
    const double t_mt = median_seconds([&] { m_step(d, 0); });
    // A separate pass that counts evaluations, kept out of the timed M-steps so that the counter
    // does not add to their time.
    long calls = 0;
    int estimated = 0;
    for (int j = 0; j < d.item_count; ++j) {
        // Fixed items are left out of `estimated` too, the divisor of all the per-item figures
        // below.
        if (d.fixed_items.count(j)) continue;
        ++estimated;
        // The search gets its own copy of the item's parameters, so d.zeta[0] stays as it was for
        // the evaluations timed afterwards.
        column_vector z = d.zeta[0][j];
        maximise(counting{Qi(j, &d), &calls}, z);
    }
    const column_vector z0 = d.zeta[0][d.item_count - 1];
    const Qi q(d.item_count - 1, &d);
    // Writing to a volatile keeps the compiler from dropping calls whose results are otherwise
    // unused.
    volatile double sink = 0.0;
    // One evaluation is short beside the cost of reading the clocks, so each timed run makes 1000
    // of them and the median is divided by 1000.
    const double t_q = median_seconds([&] {
        for (int k = 0; k < 1000; ++k) sink = sink + q(z0);
    }, true) / 1000.0;
    std::printf("| M-step, 1 thread | us per item | %.2f |\n", 1e6 * t_m1 / estimated);
    std::printf("| M-step, %d threads | us per item | %.2f |\n", threads, 1e6 * t_mt / estimated);
    std::printf("| objective evaluations per item (first M-step) | count | %.1f |\n",
                static_cast<double>(calls) / estimated);
    std::printf("| objective evaluation | ns per call | %.1f |\n", 1e9 * t_q);
    std::printf("| objective evaluation | ns per node | %.2f |\n", 1e9 * t_q / g);
}

// Multiply-adds per second of one core: eight independent running sums
// over an array that stays in the L1 cache, built with the core's flags.
double multiply_add_rate() {
    // Two arrays of 512 doubles take 8 KiB together. The length must stay a multiple of 8, as the
    // inner loop reads k to k + 7 without a remainder step.
    std::vector<double> x(512), y(512);
    for (std::size_t k = 0; k < x.size(); ++k) {
        // Values close to 1 keep the products and sums in the ordinary range: each of the eight
        // sums ends near 128000 (2000 rounds of 64 terms), with no overflow or subnormal numbers
        // to slow the arithmetic.
        x[k] = 1.0 + 1e-9 * static_cast<double>(k);
        y[k] = 1.0 - 1e-9 * static_cast<double>(k);
    }
    volatile double sink = 0.0;
    const int rounds = 2000;
    const double t = median_seconds([&] {
        // Each addition waits only for the previous one of its own sum; a single sum would measure
        // the latency of an addition rather than the throughput.
        double acc[8] = {};
        for (int r = 0; r < rounds; ++r)
            for (std::size_t k = 0; k < x.size(); k += 8)
#pragma GCC unroll 8
                for (int j = 0; j < 8; ++j) acc[j] += x[k + j] * y[k + j];
        double total = 0.0;
        for (double a : acc) total += a;
        sink = sink + total;
    }, true);
    // One run does 2000 x 512 = 1,024,000 multiply-adds.
    return static_cast<double>(rounds) * static_cast<double>(x.size()) / t;
}

#ifdef QUENMIRE_WIDE_KERNELS
// The same with the instructions of the E-step's dispatched kernels (AVX2
// without fused multiply-adds) and 32 running sums, enough to keep both of
// a core's vector pipes busy.
QUENMIRE_AVX2_KERNEL double wide_multiply_add_rate() {
    std::vector<double> x(512), y(512);
    for (std::size_t k = 0; k < x.size(); ++k) {
        x[k] = 1.0 + 1e-9 * static_cast<double>(k);
        y[k] = 1.0 - 1e-9 * static_cast<double>(k);
    }
    volatile double sink = 0.0;
    const int rounds = 2000;
    const double t = median_seconds([&] {
        // Thirty-two doubles fill eight AVX2 vectors of four. The array length must be a multiple
        // of 32: 512 gives 16 steps per round.
        double acc[32] = {};
        for (int r = 0; r < rounds; ++r)
            for (std::size_t k = 0; k < x.size(); k += 32)
#pragma GCC unroll 32
                for (int j = 0; j < 32; ++j) acc[j] += x[k + j] * y[k + j];
        double total = 0.0;
        for (double a : acc) total += a;
        sink = sink + total;
    }, true);
    return static_cast<double>(rounds) * static_cast<double>(x.size()) / t;
}
#endif

// Seconds of one exp and of one log (glibc), each timed over a table of cells.
void libm_seconds(double& exp_s, double& log_s) {
    // The arguments run from 0.001 to about 2.05, all positive, so every log is finite. The times
    // include the loop and the addition into `s`.
    std::vector<double> v(4096);
    for (std::size_t k = 0; k < v.size(); ++k) v[k] = 0.001 + 0.0005 * static_cast<double>(k);
    volatile double sink = 0.0;
    exp_s = median_seconds([&] {
        double s = 0.0;
        for (double x : v) s += std::exp(-x);
        sink = sink + s;
    }, true) / static_cast<double>(v.size());
    log_s = median_seconds([&] {
        double s = 0.0;
        for (double x : v) s += std::log(x);
        sink = sink + s;
    }, true) / static_cast<double>(v.size());
}

// The standard routine's estimation of a 2PL workload: the set-up (pattern
// table, categories, count rows, work tables) and the E-step (probability
// table, posteriors and expected counts, summed chunk by chunk), against the E-step's arithmetic
// bound: patterns x nodes x items multiply-adds at the rate of one core,
// plus one exp and two logs per item and node, divided among the threads.
void run_standard(const workload& w, int threads, double rate, double wide_rate, double exp_s,
                  double log_s) {
    const matrix<signed char> x = simulate(w, 20251222u + static_cast<unsigned>(w.dims));
    matrix<double> nodes;
    std::vector<double> weights;
    grid(w.points, w.dims, nodes, weights);
    standard::model_description description;
    description.dims = w.dims;
    std::vector<column_vector> start;
    for (int j = 0; j < w.items; ++j) {
        standard::item_description item;
        item.kind = standard::item_kind_named("logistic");
        // One flag per entry of the item's parameter vector: the slopes of all dimensions, then
        // the intercept, all set free.
        item.free.assign(static_cast<std::size_t>(w.dims) + 1, 1);
        description.items.push_back(item);
        column_vector z(w.dims + 1);
        // Assigning a scalar fills the whole vector; the last entry is then reset, so with two
        // dimensions the start is (1, 1, 0).
        z = 1.0;
        z(w.dims) = 0.0;
        start.push_back(z);
    }
    set_threads(threads);
    std::vector<double> setup;
    for (int k = 0; k < 3; ++k) {
        // Copied before the clock starts: the constructor is given the rows by move, so each
        // repeat needs a fresh set, and the copy is not part of the set-up time.
        matrix<signed char> responses = x;  // the driver hands its rows over
        const auto t0 = clock_type::now();
        standard::estimation probe(std::move(responses), {}, description, start, nodes, weights);
        // The clock is read while `probe` is still alive, so freeing its tables is not counted.
        setup.push_back(std::chrono::duration<double>(clock_type::now() - t0).count());
    }
    // Sorted so that setup[1], printed below, is the median of the three.
    std::sort(setup.begin(), setup.end());
    standard::estimation fit(x, {}, description, start, nodes, weights);
    // A reference into `fit`, so the steps timed below work on the estimation's own tables.
    engine::state& d = fit.data;
    const standard::family family(d, fit.description);
    // Multiplied in double: a million patterns, 61 nodes and 30 items make 1.83e9 cells, close to
    // the limit of a 32-bit int.
    const double cells = static_cast<double>(d.pattern_count) * d.node_count * d.item_count;
    const double libm = static_cast<double>(d.item_count) * d.node_count * (exp_s + 2.0 * log_s);
    // For example, 24.4 million cells at 8 multiply-adds per ns take 3.05 ms, to which the exp and
    // log time is added. The wide bound changes the first term only.
    const double bound1 = cells / rate + libm;
    const double wide_bound1 = cells / wide_rate + libm;

    set_threads(1);
    const double t_p1 = median_seconds([&] { engine::compute_probabilities(d, family, 0); }, true);
    // The call returns the setting it replaces, which is put back after the generic timing;
    // without that, the E-steps and M-steps below would not run on the dispatched kernels.
    const bool before = use_generic_kernels(true);
    const double t_g1 = median_seconds([&] { engine::chunked_e_step(d, family, 0); }, true);
    use_generic_kernels(before);
    const double t_e1 = median_seconds([&] { engine::chunked_e_step(d, family, 0); }, true);
    set_threads(threads);
    const double t_et = median_seconds([&] { engine::chunked_e_step(d, family, 0); });
    // The M-step on the counts of that E-step: every item's search, from
    // the same start each time.
    set_threads(1);
    const double t_m1 = median_seconds([&] { engine::m_step(d, family, 0); }, true);
    set_threads(threads);
    const double t_mt = median_seconds([&] { engine::m_step(d, family, 0); });

    std::printf("| standard routine, %s: N = %d, I = %d, d = %d, G = %d, s = %d patterns | | |\n",
                w.name, w.n, w.items, w.dims, d.node_count, d.pattern_count);
    std::printf("| set-up (patterns, categories, count rows, tables), %d threads | ms | %.1f |\n",
                threads, 1e3 * setup[1]);
    std::printf("| E-step, 1 thread, generic / dispatched kernels%s | ms | %.2f / %.2f |\n",
                wide_kernels() ? " (AVX2)" : "", 1e3 * t_g1, 1e3 * t_e1);
    std::printf("| of which: probability table, 1 thread | ms | %.3f |\n", 1e3 * t_p1);
    std::printf("| E-step, %d threads | ms | %.2f |\n", threads, 1e3 * t_et);
    std::printf("| M-step, 1 thread / %d threads | ms | %.2f / %.2f |\n", threads, 1e3 * t_m1, 1e3 * t_mt);
    std::printf("| arithmetic bound, 1 thread / %d threads | ms | %.3f / %.3f |\n", threads,
                1e3 * bound1, 1e3 * bound1 / threads);
    // The bound for several threads assumes perfect scaling: a bound of 8 ms is 2 ms on 4 threads,
    // so an E-step of 3 ms there has ratio 1.5.
    std::printf("| E-step over its bound, 1 thread / %d threads | ratio | %.1f / %.1f |\n", threads,
                t_e1 / bound1, t_et / (bound1 / threads));
    std::printf("| generic kernels over the bound, 1 thread | ratio | %.1f |\n", t_g1 / bound1);
    std::printf("| arithmetic bound at the wide rate, 1 thread | ms | %.3f |\n", 1e3 * wide_bound1);
    std::printf("| E-step over the wide bound, 1 thread | ratio | %.1f |\n", t_e1 / wide_bound1);
}

}  // namespace

int main(int argc, char** argv) {
    // atoi gives 0 for text that is not a number, and the maximum turns 0 and negative counts into
    // 1.
    const int threads = argc > 1 ? std::max(1, std::atoi(argv[1])) : 1;
    // Recognised as the second argument only, so a thread count must come before it.
    const bool standard_only = argc > 2 && std::string(argv[2]) == "standard";
    std::printf("| micro-benchmark (1 thread: CPU time; %d threads: wall time) | unit | value |\n"
                "|---|---|---|\n", threads);
    if (!standard_only) {
        run({"W1-like 2PL", 10000, 40, 1, 61}, threads);
        run({"W4-like 2PL", 5000, 30, 2, 31}, threads);
    }
    // The machine's rates are measured once, on the calling thread, and shared by all the standard
    // workloads.
    const double rate = multiply_add_rate();
#ifdef QUENMIRE_WIDE_KERNELS
    // The wide loop runs only where wide_kernels() reports the dispatched kernels in use;
    // otherwise the plain rate stands in and both bounds agree.
    const double wide_rate = wide_kernels() ? wide_multiply_add_rate() : rate;
#else
    const double wide_rate = rate;
#endif
    double exp_s = 0.0, log_s = 0.0;
    libm_seconds(exp_s, log_s);
    std::printf("| one core: multiply-adds (8 running sums in L1) | per ns | %.2f |\n", 1e-9 * rate);
    std::printf("| one core: multiply-adds, dispatched kernels' instructions (32 running sums) | per ns | %.2f |\n",
                1e-9 * wide_rate);
    std::printf("| one core: exp / log | ns | %.1f / %.1f |\n", 1e9 * exp_s, 1e9 * log_s);
    run_standard({"W1-like 2PL", 10000, 40, 1, 61}, threads, rate, wide_rate, exp_s, log_s);
    run_standard({"W4-like 2PL", 5000, 30, 2, 31}, threads, rate, wide_rate, exp_s, log_s);
    run_standard({"W4s-like 2PL", 3000, 30, 2, 31}, threads, rate, wide_rate, exp_s, log_s);
    // Fifteen points in three dimensions make 3375 nodes, the largest grid of the table.
    run_standard({"W5-like 2PL", 3000, 30, 3, 15}, threads, rate, wide_rate, exp_s, log_s);
    run_standard({"W6-like 2PL", 1000000, 30, 1, 61}, threads, rate, wide_rate, exp_s, log_s);
    return 0;
}
