// Timings of the polytomous core (not a test: it asserts nothing).
//
// Build and run from the repository root:
//   g++ -std=c++17 -O2 -fopenmp -Isrc -I<dlib include> -I<BH include>
//       bench/polytomous_estep.cpp src/polytomous/*.cpp src/numeric/*.cpp src/engine/*.cpp -o bench
//   OMP_NUM_THREADS=2 ./bench
//
// For each shape it reports the set-up, one E-step, the same E-step written
// plainly in the published table shapes (one model call per category, a
// node-major posterior, counts gathered per node and item) for comparison,
// one M-step, the log-likelihood and a full EM run.

#include <chrono>
#include <cmath>
#include <cstdio>
#include <random>
#include <vector>

#include "numeric/parallel.h"
#include "polytomous/e_step.h"
#include "polytomous/estimation.h"
#include "polytomous/log_likelihood.h"
#include "polytomous/m_step.h"

using quenmire::matrix;
using namespace quenmire::polytomous;

namespace {

using clock_type = std::chrono::steady_clock;

double seconds_since(clock_type::time_point start) {
    return std::chrono::duration<double>(clock_type::now() - start).count();
}

matrix<signed char> simulate(int n, int items, int k, int dims, unsigned seed) {
    std::mt19937 engine(seed);
    std::normal_distribution<double> normal;
    std::uniform_real_distribution<double> uniform;
    matrix<signed char> m;
    for (int r = 0; r < n; ++r) {
        std::vector<double> theta(static_cast<std::size_t>(dims));
        for (double& t : theta) t = normal(engine);
        std::vector<signed char> row;
        for (int i = 0; i < items; ++i) {
            double predictor = 0.0;
            for (int j = 0; j < dims; ++j) predictor += (0.8 + 0.1 * ((i + j) % 5)) * theta[j];
            // The k - 1 steps are drawn independently and the last success decides: with k = 5,
            // successes at b = 0 and b = 2 give code 4, and no success leaves 1. The step
            // intercepts fall evenly, here 0.9, 0.3, -0.3 and -0.9.
            int response = 1;
            for (int b = 0; b < k - 1; ++b)
                if (uniform(engine) <
                    1.0 / (1.0 + std::exp(-(1.5 - 3.0 * (b + 1) / k + predictor))))
                    response = b + 2;
            row.push_back(static_cast<signed char>(response));
        }
        m.rows.push_back(row);
    }
    return m;
}

// `per_axis` points on [-4, 4] per dimension, normal weights.
void product_grid(int per_axis, int dims, matrix<double>& nodes, std::vector<double>& weights) {
    // The axis is built once and reused for each dimension. Nodes and weights are appended, so the
    // caller must pass both containers empty.
    std::vector<double> x, w;
    double total = 0.0;
    for (int g = 0; g < per_axis; ++g) {
        x.push_back(-4.0 + 8.0 * g / (per_axis - 1));
        w.push_back(std::exp(-0.5 * x.back() * x.back()));
        total += w.back();
    }
    int count = 1;
    for (int j = 0; j < dims; ++j) count *= per_axis;
    for (int g = 0; g < count; ++g) {
        std::vector<double> node;
        double weight = 1.0;
        // The digits of g in base per_axis pick the coordinates, lowest digit first: with 21
        // points, node 25 has digits 4 and 1, hence -2.4 and -3.6.
        for (int j = 0, rest = g; j < dims; ++j, rest /= per_axis) {
            node.push_back(x[rest % per_axis]);
            // Each axis weight is divided by the axis total, so the products over the grid sum to
            // one without a second pass.
            weight *= w[rest % per_axis] / total;
        }
        nodes.rows.push_back(node);
        weights.push_back(weight);
    }
}

// The comparison E-step: probabilities, then posteriors, then counts, each pass needing the one
// before it complete. The caller shapes `p` (items x categories per node) and `posterior` (nodes x
// patterns). The result overwrites the counts in d.r.
void plain_e_step(estimation_data& d, int slot, std::vector<matrix<double>>& p,
                  matrix<double>& posterior) {
    const int nodes = d.node_count, items = d.item_count, patterns = d.pattern_count;
    QUENMIRE_OMP(omp parallel for schedule(dynamic, 1))
    for (int g = 0; g < nodes; ++g)
        for (int i = 0; i < items; ++i)
            for (int c = 0; c < d.categories[i]; ++c)
                p[g].rows[i][c] = d.model->probability(d.nodes.rows[g], d.zeta[slot][i], i, c);
    // A thread writes only the posterior column of its own pattern, so no locking is needed.
    QUENMIRE_OMP(omp parallel for schedule(dynamic, 1))
    for (int l = 0; l < patterns; ++l) {
        double sum = 0.0;
        for (int g = 0; g < nodes; ++g) {
            // Starts from the node's weight and multiplies in the probability of each observed
            // response. Codes start at 1 and table columns at 0, hence the subtraction.
            double& v = posterior.rows[g][l];
            v = d.weights[g];
            for (int i = 0; i < items; ++i) v *= p[g].rows[i][d.patterns.rows[l][i] - 1];
            sum += v;
        }
        // Dividing by the sum over the nodes turns the products into a posterior that sums to one
        // for the pattern.
        for (int g = 0; g < nodes; ++g) posterior.rows[g][l] /= sum;
    }
    QUENMIRE_OMP(omp parallel for schedule(dynamic, 1))
    for (long t = 0; t < static_cast<long>(nodes) * items; ++t) {
        // Node and item share one loop index so that threads can divide the pairs: with 30 items,
        // t = 65 is node 2, item 5. Each pair owns its row of counts.
        const int g = static_cast<int>(t / items), i = static_cast<int>(t % items);
        std::vector<double>& row = d.r[g].rows[i];
        // The counts are accumulated below, so those of an earlier E-step must be cleared first.
        for (double& v : row) v = 0.0;
        for (int l = 0; l < patterns; ++l)
            row[d.patterns.rows[l][i] - 1] += d.frequencies[l] * posterior.rows[g][l];
    }
}

void run(const char* name, int n, int items, int k, int dims, int per_axis) {
    matrix<signed char> responses = simulate(n, items, k, dims, 7);
    matrix<double> nodes;
    std::vector<double> weights, row_weights;
    product_grid(per_axis, dims, nodes, weights);
    clock_type::time_point start = clock_type::now();
    estimation e(responses, static_cast<unsigned>(dims), 2, 1e-4, nodes, weights, row_weights,
                 {}, matrix<double>());
    const double setup = seconds_since(start);
    estimation_data& d = e.data;

    const int repeats = 3;
    start = clock_type::now();
    // Each repetition starts from the parameters in slot 0, and the mean is reported.
    for (int r = 0; r < repeats; ++r) e_step(d, 0);
    const double e_time = seconds_since(start) / repeats;

    std::vector<matrix<double>> p(static_cast<std::size_t>(d.node_count));
    // Rows are as wide as their item's number of categories, so a table may be ragged. Building
    // them here keeps allocation out of the comparison time.
    for (matrix<double>& m : p)
        for (int i = 0; i < d.item_count; ++i) m.add_row(d.categories[i]);
    matrix<double> posterior(d.node_count, d.pattern_count);
    start = clock_type::now();
    for (int r = 0; r < repeats; ++r) plain_e_step(d, 0, p, posterior);
    const double plain_time = seconds_since(start) / repeats;

    // The plain version has overwritten the counts, so the core's own E-step is run again,
    // untimed, before the M-step that uses them.
    e_step(d, 0);
    start = clock_type::now();
    m_step(d, 0);
    const double m_time = seconds_since(start);
    start = clock_type::now();
    log_likelihood(d, 0);
    const double ll_time = seconds_since(start);
    start = clock_type::now();
    // The full run comes last because it iterates on the state that the single steps above are
    // timed on; get_iterations then reports its length.
    e.em(false);
    const double em_time = seconds_since(start);
    std::printf(
        "%-16s N=%-5d I=%-5d K=%d d=%d G=%-5d s=%-5d setup %.3fs  E %.4fs (plain %.4fs)  "
        "M %.4fs  loglik %.4fs  EM %u it %.2fs\n",
        name, n, items, k, dims, d.node_count, d.pattern_count, setup, e_time, plain_time,
        m_time, ll_time, e.get_iterations(), em_time);
}

}  // namespace

// The grids have 41, 21, 441 and 1331 nodes, so the runs put the load in turn on rows, items and
// nodes.
int main() {
    run("many rows", 5000, 30, 5, 1, 41);
    run("long test", 1000, 3000, 3, 1, 21);
    run("two dimensions", 2000, 20, 4, 2, 21);
    run("three dimensions", 1000, 15, 3, 3, 11);
}
