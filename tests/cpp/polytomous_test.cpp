// Unit tests of the polytomous (graded response) core.
//
// Build (from the repository root):
//   g++ -std=c++17 -O2 -Wall -Wextra -fopenmp -Isrc -I<dlib include> -I<BH include>
//       tests/cpp/polytomous_test.cpp src/polytomous/*.cpp src/numeric/*.cpp
//
// References below are computed from the model formulas in plain loops
// (node by node, in log space where products would underflow), not through
// the library's tables.

#include <cfloat>
#include <cmath>
#include <limits>
#include <memory>
#include <random>
#include <stdexcept>
#include <vector>

#include "harness.h"
#include "engine/e_step.h"
#include "numeric/optimizer.h"
#include "numeric/parallel.h"
#include "polytomous/e_step.h"
#include "polytomous/estimation.h"
#include "polytomous/latent_traits.h"
#include "polytomous/log_likelihood.h"
#include "polytomous/m_step.h"
#include "polytomous/onepl.h"
#include "polytomous/twopl.h"

using quenmire::column_vector;
using quenmire::matrix;
using namespace quenmire::polytomous;

namespace {

// Used as an input that has to propagate and as padding behind short rows of start matrices. NaN
// compares unequal to itself, so results are tested with std::isnan.
const double nan_value = std::numeric_limits<double>::quiet_NaN();

// ---------------------------------------------------------------- builders

matrix<signed char> rows_of(const std::vector<std::vector<int>>& values) {
    // Rows may differ in length or be empty, which the constructor tests rely on. Values from -128
    // to 127 survive the cast unchanged, so the cases with -1 and 127 reach the library as
    // written.
    matrix<signed char> m;
    for (const auto& row : values) {
        std::vector<signed char> r;
        for (int v : row) r.push_back(static_cast<signed char>(v));
        m.rows.push_back(r);
    }
    return m;
}

// Rows keep their own lengths, so a test can pass a start matrix that is deliberately too short or
// ragged.
matrix<double> real_rows(const std::vector<std::vector<double>>& values) {
    matrix<double> m;
    m.rows = values;
    return m;
}

// An empty list gives a vector of length 0, which is what the one-parameter model takes for an
// item with a single category.
column_vector vec(const std::vector<double>& values) {
    column_vector v(static_cast<long>(values.size()));
    for (std::size_t j = 0; j < values.size(); ++j) v(static_cast<long>(j)) = values[j];
    return v;
}

// G equally spaced nodes on [-4, 4] with normal-density weights summing to 1.
void normal_grid(int count, matrix<double>& nodes, std::vector<double>& weights) {
    // Both outputs are replaced, so a caller may reuse its variables without old nodes staying in
    // front of the new ones.
    nodes = matrix<double>();
    weights.clear();
    double total = 0.0;
    for (int g = 0; g < count; ++g) {
        // With count = 1 the division would be 0 / 0, so the single node is put at 0. With count =
        // 5 the nodes are -4, -2, 0, 2 and 4.
        const double x = count == 1 ? 0.0 : -4.0 + 8.0 * g / (count - 1);
        nodes.rows.push_back({x});
        weights.push_back(std::exp(-0.5 * x * x));
        total += weights.back();
    }
    // After this the weights sum to 1 up to rounding, so a pattern without items has a marginal
    // likelihood of 1 and a logarithm of about 0.
    for (double& w : weights) w /= total;
}

// The product grid of `per_axis` points per dimension in two dimensions.
void normal_grid_2d(int per_axis, matrix<double>& nodes, std::vector<double>& weights) {
    matrix<double> axis;
    std::vector<double> axis_weights;
    normal_grid(per_axis, axis, axis_weights);
    nodes = matrix<double>();
    weights.clear();
    // Node (a, b) lands at index a * per_axis + b, and its weight is pushed in the same step, so
    // the two lists stay aligned. Seven points per axis give 49 nodes. The products sum to 1
    // because each axis does.
    for (int a = 0; a < per_axis; ++a)
        for (int b = 0; b < per_axis; ++b) {
            nodes.rows.push_back({axis.rows[a][0], axis.rows[b][0]});
            weights.push_back(axis_weights[a] * axis_weights[b]);
        }
}

// Inputs of one run, with defaults for the common case: one dimension, the two-parameter model, no
// fixed items and no start matrix. An empty row_weights stands for weight 1 on each row. Tests set
// just the fields they are about.
struct run_arguments {
    matrix<signed char> responses;
    unsigned dims = 1;
    int model_code = 2;
    double epsilon = 1e-4;
    matrix<double> nodes;
    std::vector<double> weights;
    std::vector<double> row_weights;
    std::vector<int> fixed;
    matrix<double> start;
};

// Takes the arguments by non-const reference because construction can change them: responses coded
// from 0 are shifted up by one and an empty row_weights is filled with ones. Tests read these
// fields back, and a second build() from the same object starts from the changed values.
std::unique_ptr<estimation> build(run_arguments& a) {
    return std::unique_ptr<estimation>(new estimation(a.responses, a.dims, a.model_code,
                                                      a.epsilon, a.nodes, a.weights,
                                                      a.row_weights, a.fixed, a.start));
}

// Graded responses (1 ... K) of `n` examinees drawn from a one-dimensional
// model with slope `slope` and evenly spread intercepts.
matrix<signed char> simulate(int n, const std::vector<int>& categories, unsigned seed,
                             int dims = 1) {
    // The engine is seeded from the argument, so the same call gives the same matrix again within
    // one build. The round-trip test depends on this when it simulates the data of its second run.
    std::mt19937 engine(seed);
    std::normal_distribution<double> normal(0.0, 1.0);
    std::uniform_real_distribution<double> uniform(0.0, 1.0);
    matrix<signed char> m;
    for (int e = 0; e < n; ++e) {
        double theta = 0.0;
        // In several dimensions theta is the sum of independent standard normal traits, so each
        // dimension contributes equally and the variance equals dims.
        for (int k = 0; k < dims; ++k) theta += normal(engine);
        std::vector<signed char> row;
        for (std::size_t i = 0; i < categories.size(); ++i) {
            const int k = categories[i];
            // Slopes cycle through 0.8, 0.9, 1.0, 1.1 and 1.2 by item index, so neighbouring items
            // differ in how well they discriminate.
            const double slope = 0.8 + 0.1 * static_cast<double>(i % 5);
            int response = 1;
            for (int b = 0; b < k - 1; ++b) {
                // For K = 3 the base intercepts are 1.5 - 1 = 0.5 and 1.5 - 2 = -0.5. The last
                // term moves the whole item by -0.2, 0 or +0.2 depending on its index modulo 3.
                // Within an item the intercepts fall as b grows.
                const double intercept = 1.5 - 3.0 * (b + 1) / k + 0.2 * ((i % 3) - 1.0);
                // Each boundary uses its own uniform draw and the highest one passed sets the
                // response. With K = 4, failing b = 0, passing b = 1 and failing b = 2 gives
                // response 3. Passing none leaves 1.
                if (uniform(engine) < 1.0 / (1.0 + std::exp(-(intercept + slope * theta))))
                    response = b + 2;
            }
            row.push_back(static_cast<signed char>(response));
        }
        m.rows.push_back(row);
    }
    return m;
}

// ---------------------------------------------------------------- references

double ref_logistic(double x) { return 1.0 / (1.0 + std::exp(-x)); }

// Category probability of the graded response model, from the formula:
// boundary k is logistic(intercept_k + slopes . theta) (slopes 1 for the
// one-parameter model), category c is boundary(c - 1) - boundary(c).
double ref_probability(int model_code, int dims, const column_vector& zeta, int k,
                       const std::vector<double>& theta, int c) {
    // The fixed values 1 below the first boundary and 0 above the last let one subtraction serve
    // the end categories too. The differences telescope to 1 - 0, so before clamping the
    // categories sum to 1. With k = 1 both ends meet and category 0 gets 1.
    auto boundary = [&](int b) {
        if (b < 0) return 1.0;
        if (b >= k - 1) return 0.0;
        double x = 0.0;
        if (model_code == 1) {
            x = zeta(b);
            for (double t : theta) x += t;
        } else {
            // The two-parameter vector holds the dims slopes first and the k - 1 intercepts after
            // them. The one-parameter vector has no slopes, so its intercepts start at index 0.
            x = zeta(dims + b);
            for (int j = 0; j < dims; ++j) x += zeta(j) * theta[static_cast<std::size_t>(j)];
        }
        return ref_logistic(x);
    };
    double p = boundary(c - 1) - boundary(c);
    // The clamp keeps the logarithm finite and uses the same limits the probability tests expect
    // from the library. A negative difference, which arises when intercepts are in the wrong
    // order, also ends at the lower limit.
    if (p < 1e-10) p = 1e-10;
    if (p > 0.9999999999) p = 0.9999999999;
    return p;
}

// log w_g + sum_i log P for pattern l at node g, from the formula.
long double ref_log_term(const estimation& e, int slot, int l, int g) {
    // Patterns store responses from 1 while categories count from 0, hence the - 1 in the call
    // below. The model's parameters field, 1 or 2, serves as the model code. Adding logarithms
    // instead of multiplying keeps the value usable for thousands of items.
    const estimation_data& d = e.data;
    long double t = std::log(static_cast<long double>(d.weights[g]));
    for (int i = 0; i < d.item_count; ++i)
        t += std::log(static_cast<long double>(
            ref_probability(d.model->parameters, d.dims, d.zeta[slot][i], d.categories[i],
                            d.nodes.rows[g], d.patterns.rows[l][i] - 1)));
    return t;
}

long double ref_log_sum_exp(const std::vector<long double>& t) {
    // Subtracting the largest term makes the greatest exponent 0, so the sum lies between 1 and
    // the number of terms and cannot underflow. Two terms of -2000 give s = 2 and the result -2000
    // + log 2. At least one term has to be finite, since -inf minus -inf is NaN.
    long double top = -INFINITY;
    for (long double v : t) top = v > top ? v : top;
    long double s = 0.0L;
    for (long double v : t) s += std::exp(v - top);
    return top + std::log(s);
}

// Marginal log-likelihood and node posteriors in log space.
long double ref_log_likelihood(const estimation& e, int slot) {
    const estimation_data& d = e.data;
    long double total = 0.0L;
    for (int l = 0; l < d.pattern_count; ++l) {
        std::vector<long double> t;
        for (int g = 0; g < d.node_count; ++g) t.push_back(ref_log_term(e, slot, l, g));
        // Equal rows share one pattern, so its log-likelihood is multiplied by the pattern's
        // frequency instead of being computed once for each examinee.
        total += d.frequencies[l] * ref_log_sum_exp(t);
    }
    return total;
}

std::vector<double> ref_posterior(const estimation& e, int slot, int l) {
    const estimation_data& d = e.data;
    std::vector<long double> t;
    for (int g = 0; g < d.node_count; ++g) t.push_back(ref_log_term(e, slot, l, g));
    // Subtracting the log of the sum before exponentiating normalises the posterior, so it adds up
    // to 1. A common factor in the node weights cancels here.
    const long double lse = ref_log_sum_exp(t);
    std::vector<double> out;
    for (long double v : t) out.push_back(static_cast<double>(std::exp(v - lse)));
    return out;
}

bool all_finite(const std::vector<double>& values) {
    for (double v : values)
        if (!std::isfinite(v)) return false;
    return true;
}

// The node posteriors of every pattern from the filled table, pattern after
// pattern (G values each).
std::vector<double> all_posteriors(estimation_data& d) {
    // The cast comes before the multiplication so that the product is formed in std::size_t and
    // not in int. Pattern l starts at offset l * G, and the pointer arithmetic below follows the
    // same rule.
    std::vector<double> out(static_cast<std::size_t>(d.pattern_count) * d.node_count);
    for (int l = 0; l < d.pattern_count; ++l)
        quenmire::engine::pattern_posterior(d, l, out.data() + static_cast<std::size_t>(l) * d.node_count);
    return out;
}

}  // namespace

// ====================================================================== models

TEST(category_probabilities_at_the_edge_cases) {
    // The item index in each row of the table picks K from this list. A two-parameter vector needs
    // dims + K - 1 values and a one-parameter vector K - 1, so item 4 with two dimensions takes 2
    // + 3 = 5.
    const std::vector<int> categories = {2, 1, 3, 2, 4};
    const onepl one_d1(1, categories);
    const onepl one_d2(2, categories);
    const twopl two_d1(1, categories);
    const twopl two_d2(2, categories);
    // The model pointer refers to one of the four local models above, which outlive the table.
    struct probability_case {
        const model* m;
        column_vector zeta;
        int item;
        std::vector<double> theta;
        int category;
        double expected;
    };
    // Worked values: for intercepts -1 and 1 at theta 0 the boundaries are 0.269 and 0.731. The
    // cap lowers the second to 0.269, giving about 0.731, 0 and 0.269. In the K = 4 rows the
    // predictors are -3 + 0.5 - 2 = -4.5 for the last boundary and 2 + 0.5 - 2 = 0.5 for the
    // first.
    const std::vector<probability_case> cases = {
        // K = 2: category 0 is 1 - logistic(d_0 + a theta), category 1 logistic(...).
        {&two_d1, vec({1.2, 0.3}), 0, {0.5}, 0, 1.0 - ref_logistic(0.3 + 1.2 * 0.5)},
        {&two_d1, vec({1.2, 0.3}), 0, {0.5}, 1, ref_logistic(0.3 + 1.2 * 0.5)},
        // K = 1: 1 - 0, returned as the upper clamp, with or without slopes.
        {&two_d1, vec({1.0}), 1, {0.3}, 0, 0.9999999999},
        {&one_d1, column_vector(), 1, {0.3}, 0, 0.9999999999},
        // Intercepts in the wrong order: the second boundary is capped by the
        // first, so the middle category gets nothing (the lower clamp) and
        // the probabilities still sum to 1 instead of 1 + the overlap.
        {&two_d1, vec({1.0, -1.0, 1.0}), 2, {0.0}, 0, 1.0 - ref_logistic(-1.0)},
        {&two_d1, vec({1.0, -1.0, 1.0}), 2, {0.0}, 1, 1e-10},
        {&two_d1, vec({1.0, -1.0, 1.0}), 2, {0.0}, 2, ref_logistic(-1.0)},
        // onepl, two dimensions, theta (0.5, -0.5): the predictor is the intercept.
        {&one_d2, vec({0.7}), 3, {0.5, -0.5}, 1, ref_logistic(0.7)},
        // twopl, d = 2, K = 4: boundary 2 uses zeta[4] and slopes zeta[0], zeta[1].
        {&two_d2, vec({0.5, -1.0, 2.0, 0.0, -3.0}), 4, {1.0, 2.0}, 3,
         ref_logistic(-3.0 + 0.5 * 1.0 - 1.0 * 2.0)},
        {&two_d2, vec({0.5, -1.0, 2.0, 0.0, -3.0}), 4, {1.0, 2.0}, 0,
         1.0 - ref_logistic(2.0 + 0.5 - 2.0)},
        // A very large predictor: category 0 underflows towards 0, clamped.
        {&two_d1, vec({1.0, 40.0}), 0, {0.0}, 0, 1e-10},
        {&two_d1, vec({1.0, 40.0}), 0, {0.0}, 1, 0.9999999999},
    };
    // The tolerance of 1e-15 leaves room for a few roundings of numbers below 1, because the
    // expected values may be formed in another order. The two overloads are compared exactly, as
    // they should do the same arithmetic.
    for (const probability_case& c : cases) {
        CHECK_NEAR(c.m->probability(c.theta, c.zeta, c.item, c.category), c.expected, 1e-15);
        // The column-vector overload gives the same number.
        CHECK(c.m->probability(vec(c.theta), c.zeta, c.item, c.category) ==
              c.m->probability(c.theta, c.zeta, c.item, c.category));
    }
    // For K = 4 the real boundaries are 0 to 2. Indexes -1 and 3 are the fixed ends, and the
    // checks demand exactly 1 and 0 from them, whatever the parameters are.
    CHECK(two_d2.cumulative_probability(std::vector<double>{1.0, 2.0}, vec({0.5, -1.0, 2.0, 0.0, -3.0}), 4, 2) ==
          ref_logistic(-3.0 + 0.5 * 1.0 - 1.0 * 2.0));
    CHECK(two_d2.cumulative_probability(std::vector<double>{1.0, 2.0}, vec({0.5, -1.0, 2.0, 0.0, -3.0}), 4, -1) ==
          1.0);
    CHECK(two_d2.cumulative_probability(std::vector<double>{1.0, 2.0}, vec({0.5, -1.0, 2.0, 0.0, -3.0}), 4, 3) ==
          0.0);
    // NaN passes through the clamp.
    CHECK(std::isnan(two_d1.probability(std::vector<double>{0.0}, vec({nan_value, 0.0}), 0, 0)));
}

TEST(batched_category_probabilities_equal_single_calls) {
    const std::vector<int> categories = {5, 3, 1};
    const onepl one(2, categories);
    const twopl two(2, categories);
    // Lengths follow from K = 5, 3 and 1 in two dimensions: 4, 2 and 0 values for the
    // one-parameter model, and two slopes more, 6, 4 and 2, for the other.
    const std::vector<std::pair<const model*, std::vector<column_vector>>> models = {
        {&one, {vec({2.0, 0.5, -0.3, -1.7}), vec({0.4, -0.9}), column_vector()}},
        {&two, {vec({1.3, 0.4, 2.0, 0.5, -0.3, -1.7}), vec({0.2, 1.1, 0.4, -0.9}), vec({1, 1})}},
    };
    const std::vector<std::vector<double>> points = {{0.0, 0.0}, {-1.3, 2.2}, {3.7, -0.4}};
    for (const auto& entry : models)
        for (int i = 0; i < 3; ++i)
            for (const auto& theta : points) {
                // The last argument of the call is the stride: category c is read from out[2 * c].
                // Five categories reach index 8, which fits in ten elements. Using 2 rather than 1
                // shows that the stride is honoured.
                double out[10];
                entry.first->category_probabilities(theta, entry.second[i], i, out, 2);
                for (int c = 0; c < categories[i]; ++c)
                    CHECK(out[2 * c] == entry.first->probability(theta, entry.second[i], i, c));
            }
}

// Each call breaks one rule for an item with K = 3. Categories run from 0 to 2, the vector needs 3
// values with a slope and 2 without, and theta needs one value. Boundary 3 is K and lies beyond
// the fixed end at K - 1. An unknown item index is the one case that expects std::out_of_range.
TEST(model_rejects_arguments_outside_its_tables) {
    const std::vector<int> categories = {3};
    const onepl one(1, categories);
    const twopl two(1, categories);
    CHECK_THROWS(two.probability(std::vector<double>{0.0}, vec({1.0, 0.5, -0.5}), 0, 3), std::invalid_argument);
    CHECK_THROWS(two.probability(std::vector<double>{0.0}, vec({1.0, 0.5, -0.5}), 0, -1), std::invalid_argument);
    CHECK_THROWS(two.probability(std::vector<double>{0.0}, vec({1.0, 0.5}), 0, 0), std::invalid_argument);
    CHECK_THROWS(two.probability(std::vector<double>{0.0, 1.0}, vec({1.0, 0.5, -0.5}), 0, 0), std::invalid_argument);
    CHECK_THROWS(one.probability(std::vector<double>{0.0}, vec({0.5}), 0, 0), std::invalid_argument);
    CHECK_THROWS(one.probability(std::vector<double>{0.0}, vec({0.5, -0.5}), 1, 0), std::out_of_range);
    CHECK_THROWS(two.cumulative_probability(std::vector<double>{0.0}, vec({1.0, 0.5, -0.5}), 0, 3),
                 std::invalid_argument);
}

// ====================================================================== set-up

TEST(pattern_table_frequencies_and_categories) {
    // Expected patterns are listed in ascending lexicographic order, not in order of appearance,
    // and pattern_rows holds for each pattern its row numbers from 0 in ascending order.
    struct table_case {
        std::vector<std::vector<int>> rows;
        std::vector<double> row_weights;
        std::vector<std::vector<int>> patterns;
        std::vector<double> frequencies;
        std::vector<std::vector<int>> pattern_rows;
        std::vector<int> categories;
        std::vector<std::vector<int>> shifted;  // the caller's matrix afterwards
    };
    // A row adds the reciprocal of its weight to the frequency. In the second case rows 0 and 2
    // share a pattern and have weights 2 and 4, so the pattern gets 1/2 + 1/4 = 0.75. These sums
    // are exact in binary, so the vectors can be compared with ==.
    const std::vector<table_case> cases = {
        {{{1, 2}, {2, 1}, {1, 2}, {3, 3}}, {},
         {{1, 2}, {2, 1}, {3, 3}}, {2, 1, 1}, {{0, 2}, {1}, {3}}, {3, 3},
         {{1, 2}, {2, 1}, {1, 2}, {3, 3}}},
        {{{1, 2}, {2, 1}, {1, 2}, {3, 3}}, {2, 1, 4, 1},
         {{1, 2}, {2, 1}, {3, 3}}, {0.75, 1, 1}, {{0, 2}, {1}, {3}}, {3, 3},
         {{1, 2}, {2, 1}, {1, 2}, {3, 3}}},
        // Coded from 0: a single 0 shifts the whole matrix.
        {{{0, 1}, {2, 2}, {1, 2}}, {},
         {{1, 2}, {2, 3}, {3, 3}}, {1, 1, 1}, {{0}, {2}, {1}}, {3, 3},
         {{1, 2}, {3, 3}, {2, 3}}},
        // An item observed only as 1 and 3 still has K = 3.
        {{{1, 1}, {3, 1}, {1, 2}}, {},
         {{1, 1}, {1, 2}, {3, 1}}, {1, 1, 1}, {{0}, {2}, {1}}, {3, 2},
         {{1, 1}, {3, 1}, {1, 2}}},
    };
    for (const table_case& c : cases) {
        run_arguments a;
        a.responses = rows_of(c.rows);
        normal_grid(5, a.nodes, a.weights);
        a.row_weights = c.row_weights;
        std::unique_ptr<estimation> e = build(a);
        const estimation_data& d = e->data;
        CHECK(d.pattern_count == static_cast<int>(c.patterns.size()));
        CHECK(d.patterns.rows == rows_of(c.patterns).rows);
        CHECK(d.frequencies == c.frequencies);
        CHECK(d.categories == c.categories);
        CHECK(d.examinees == static_cast<int>(c.rows.size()));
        CHECK(d.item_count == 2);
        // The shift of responses coded from 0 happens in the caller's matrix, so later use of the
        // same object sees values from 1.
        CHECK(a.responses.rows == rows_of(c.shifted).rows);
        std::vector<std::vector<int>> lists;
        // pattern_rows hands out a range for each pattern; copying the ranges into plain vectors
        // makes the whole structure comparable in one check.
        for (std::size_t l = 0; l < d.pattern_rows.size(); ++l) {
            const auto rows = d.pattern_rows.rows_of(l);
            lists.emplace_back(rows.begin(), rows.end());
        }
        CHECK(lists == c.pattern_rows);
        // An empty row_weights vector comes back holding N ones.
        if (c.row_weights.empty())
            CHECK(a.row_weights == std::vector<double>(c.rows.size(), 1.0));
    }
}

// The items have K = 2, 4 and 2. With 7 nodes the probability table therefore holds 8 * 7 = 56
// entries, and item 1 has one slope and three intercepts. After construction just slot 0 of the
// three parameter slots is filled; the EM steps fill the others.
TEST(work_tables_have_the_published_shapes) {
    run_arguments a;
    a.responses = rows_of({{1, 4, 2}, {2, 1, 2}, {1, 3, 1}});
    normal_grid(7, a.nodes, a.weights);
    std::unique_ptr<estimation> e = build(a);
    const estimation_data& d = e->data;
    CHECK(d.r.size() == 7u);
    for (const matrix<double>& m : d.r) {
        CHECK(m.row_count() == 3u);
        for (int i = 0; i < 3; ++i) CHECK(m.rows[i].size() == static_cast<std::size_t>(d.categories[i]));
    }
    CHECK(d.underflowing.size() == 3u && d.pattern_loglik.size() == 3u);
    CHECK(d.probabilities.size() == (2u + 4u + 2u) * 7u);
    CHECK(d.zeta[0].size() == 3u && d.zeta[1].empty() && d.zeta[2].empty());
    CHECK(d.zeta[0][1].size() == 1 + 3);
    CHECK(d.loglik == -2147483647.0);
    CHECK(e->get_iterations() == 0u);
}

TEST(model_code_selects_the_model) {
    // Pairs of the code passed in and the model expected. Code 1 selects the one-parameter model,
    // and the other values tried here, including 0 and a negative one, lead to the two-parameter
    // model.
    const std::vector<std::pair<int, int>> cases = {{1, 1}, {2, 2}, {7, 2}, {0, 2}, {-3, 2}};
    for (const auto& c : cases) {
        run_arguments a;
        a.responses = rows_of({{1, 2}, {2, 1}, {2, 2}});
        normal_grid(3, a.nodes, a.weights);
        a.model_code = c.first;
        std::unique_ptr<estimation> e = build(a);
        CHECK(e->data.model->kind == (c.second == 1 ? model_kind::onepl : model_kind::twopl));
        CHECK(e->data.model->parameters == c.second);
    }
}

// Each row of the table is meant to break one rule and keep the rest valid. That is why
// node_length is 0 where dims is 0, and 2 where dims is 2 except in the case about short nodes.
TEST(constructor_rejects_inconsistent_arguments) {
    struct bad_case {
        std::vector<std::vector<int>> rows;
        unsigned dims;
        std::vector<double> row_weights;
        std::vector<int> fixed;
        int nodes;
        int weights;
        int node_length;
    };
    const std::vector<bad_case> cases = {
        {{{1, 2}, {2, 1}}, 0, {}, {}, 3, 3, 0},            // dims = 0
        {{}, 1, {}, {}, 3, 3, 1},                          // no rows
        {{{1, 2}, {2}}, 1, {}, {}, 3, 3, 1},               // unequal rows
        {{{0, 2}, {2, -1}}, 1, {}, {}, 3, 3, 1},           // negative response
        {{{0, 127}, {2, 1}}, 1, {}, {}, 3, 3, 1},          // 127 cannot be shifted
        {{{1, 2}, {2, 1}}, 1, {1.0}, {}, 3, 3, 1},         // row weights too short
        {{{1, 2}, {2, 1}}, 1, {1.0, 1.0, 1.0}, {}, 3, 3, 1},
        {{{1, 2}, {2, 1}}, 2, {}, {1, 3}, 3, 3, 2},        // fixed item above I
        {{{1, 2}, {2, 1}}, 2, {}, {0, 1}, 3, 3, 2},        // fixed item 0
        {{{1, 2}, {2, 1}}, 1, {}, {}, 3, 2, 1},            // weights != nodes
        {{{1, 2}, {2, 1}}, 2, {}, {}, 3, 3, 1},            // node rows shorter than dims
    };
    for (const bad_case& c : cases) {
        run_arguments a;
        a.responses = rows_of(c.rows);
        // The copy shows that checking comes before shifting. The matrix with 0 and -1 contains a
        // 0, which would start the shift, so a constructor that shifted first would leave the
        // caller with altered data after throwing.
        const matrix<signed char> before = a.responses;
        a.dims = c.dims;
        a.row_weights = c.row_weights;
        a.fixed = c.fixed;
        for (int g = 0; g < c.nodes; ++g)
            a.nodes.rows.push_back(std::vector<double>(static_cast<std::size_t>(c.node_length), 0.0));
        a.weights.assign(static_cast<std::size_t>(c.weights), 1.0 / c.weights);
        CHECK_THROWS(build(a), std::invalid_argument);
        CHECK(a.responses.rows == before.rows);  // nothing shifted
    }
}

// ================================================================ fixed items

TEST(one_dimension_fixes_widest_item_when_built_and_item_zero_when_loaded) {
    // One item has to stay fixed to settle the scale of the trait. With built start values it is
    // the item with the most categories, and the first one on a tie: items 1 and 2 both have 5, so
    // item 1 is taken. With loaded values it is item 0.
    run_arguments a;
    // Categories (3, 5, 5, 2).
    a.responses = rows_of({{1, 5, 2, 1}, {3, 1, 5, 2}, {2, 3, 4, 1}, {1, 2, 1, 2}, {3, 4, 3, 1}});
    normal_grid(5, a.nodes, a.weights);
    std::unique_ptr<estimation> built = build(a);
    CHECK(built->data.categories == std::vector<int>({3, 5, 5, 2}));
    CHECK(built->data.fixed_items == std::set<int>({1}));

    // A row holds the slope, then K - 1 intercepts, then NaN up to the width of the widest item,
    // here 1 + 4 = 5.
    a.start = real_rows({{1, 0.5, -0.5, nan_value, nan_value},
                         {1, 1, 0.5, 0, -1},
                         {1, 1, 0.5, 0, -1},
                         {1, 0.2, nan_value, nan_value, nan_value}});
    std::unique_ptr<estimation> loaded = build(a);
    CHECK(loaded->data.fixed_items == std::set<int>({0}));
    // A start matrix with one row is ignored: values are built.
    a.start = real_rows({{1, 0.5, -0.5}});
    CHECK(build(a)->data.fixed_items == std::set<int>({1}));
}

TEST(several_dimensions_use_given_or_default_anchors) {
    // The fixed numbers count items from 1 and the anchors from 0, so {3, 1} becomes {0, 2}.
    // Default anchors lie ceil(items / dims) apart starting at item 0: ten items in two dimensions
    // give 0 and 5. Four items in three dimensions give 0 and 2, since 4 is out of range.
    struct anchor_case {
        int model_code;
        unsigned dims;
        int items;
        std::vector<int> fixed;
        bool load;
        std::set<int> anchors;
    };
    const std::vector<anchor_case> cases = {
        {2, 2, 10, {}, false, {0, 5}}, {2, 2, 10, {}, true, {0, 5}},
        {2, 2, 9, {}, false, {0, 5}},  // step ceil(9 / 2) = 5
        {2, 3, 4, {}, false, {0, 2}},  // step 2: the third dimension has no anchor
        {2, 2, 10, {3, 1}, false, {0, 2}}, {2, 2, 10, {3, 1}, true, {0, 2}},
        {2, 2, 10, {3, 3}, false, {2}},  // duplicates collapse
        {2, 2, 10, {4}, false, {0, 5}},  // not exactly d numbers: ignored
        {1, 2, 10, {}, false, {0, 5}}, {1, 2, 10, {3, 1}, true, {0, 2}},
    };
    const std::vector<double> loaded_slopes = {0.7, 0.9, 1.3};
    for (const anchor_case& c : cases) {
        run_arguments a;
        a.responses = simulate(40, std::vector<int>(static_cast<std::size_t>(c.items), 3), 11);
        a.dims = c.dims;
        a.model_code = c.model_code;
        // These nodes only have to have the right shape, because the test looks at the parameters
        // straight after construction and runs no E-step.
        for (int g = 0; g < 5; ++g) {
            std::vector<double> node;
            for (unsigned k = 0; k < c.dims; ++k) node.push_back(-1.0 + 0.5 * g + 0.1 * k);
            a.nodes.rows.push_back(node);
            a.weights.push_back(0.2);
        }
        a.fixed = c.fixed;
        if (c.load)
            for (int i = 0; i < c.items; ++i) {
                std::vector<double> row;
                // Slopes precede the intercepts in a two-parameter row. A one-parameter row
                // consists of the two intercepts alone.
                if (c.model_code == 2)
                    row.assign(loaded_slopes.begin(), loaded_slopes.begin() + c.dims);
                row.push_back(0.5);
                row.push_back(-0.5);
                a.start.rows.push_back(row);
            }
        std::unique_ptr<estimation> e = build(a);
        CHECK(e->data.fixed_items == c.anchors);
        const std::vector<column_vector>& z = e->data.zeta[0];
        for (int i = 0; i < c.items; ++i) {
            if (c.model_code == 1) {
                CHECK(z[i].size() == 2);  // no slopes to constrain
                continue;
            }
            // The k-th anchor keeps only its slope on dimension k.
            int rank = -1, k = 0;
            // std::set iterates in ascending order, so the position of an anchor in the set is the
            // dimension it belongs to. With anchors 0 and 5, item 5 has rank 1 and keeps its
            // second slope.
            for (int anchor : c.anchors) {
                if (anchor == i) rank = k;
                ++k;
            }
            for (unsigned j = 0; j < c.dims; ++j) {
                // Built slopes start at 1 and loaded ones keep their value, unless the item is an
                // anchor for another dimension. Item 5 of the loaded case with anchors 0 and 5
                // should hold (0, 0.9), item 0 (0.7, 0), and a free item (0.7, 0.9).
                const double free_slope = c.load ? loaded_slopes[j] : 1.0;
                const double expected = rank < 0 || rank == static_cast<int>(j) ? free_slope : 0.0;
                CHECK(z[i](j) == expected);
            }
        }
    }
}

// ===================================================================== E-step

TEST(e_step_matches_direct_products_exactly_and_counts_agree_across_items) {
    run_arguments a;
    a.responses = simulate(300, {2, 3, 4, 5, 3, 2}, 3);
    normal_grid(21, a.nodes, a.weights);
    a.row_weights.assign(300, 1.0);
    // Weight 2 on each seventh row makes those rows count one half, so the frequencies are not
    // simply numbers of rows.
    for (int n = 0; n < 300; n += 7) a.row_weights[n] = 2.0;
    std::unique_ptr<estimation> e = build(a);
    e_step(e->data, 0);
    estimation_data& d = e->data;
    const int G = d.node_count;

    // Probabilities: the model's single-category call at every node.
    bool probabilities_equal = true;
    // Differences are collected in one flag, so a broken table prints one failure instead of
    // thousands of lines.
    for (int g = 0; g < G; ++g)
        for (int i = 0; i < d.item_count; ++i)
            for (int c = 0; c < d.categories[i]; ++c)
                if (d.probability_at(g, i, c) !=
                    d.model->probability(d.nodes.rows[g], d.zeta[0][i], i, c))
                    probabilities_equal = false;
    CHECK(probabilities_equal);

    // Posteriors: w_g times the items in order, divided by the node-order sum.
    bool posteriors_equal = true;
    for (int l = 0; l < d.pattern_count; ++l) {
        std::vector<double> value(static_cast<std::size_t>(G));
        double sum = 0.0;
        for (int g = 0; g < G; ++g) {
            // The reference starts from the weight and multiplies the items in ascending order.
            // Floating-point products depend on that order, and the comparison below is exact, so
            // reordering the factors here or in the library can break it.
            value[g] = d.weights[g];
            for (int i = 0; i < d.item_count; ++i)
                value[g] *= d.model->probability(d.nodes.rows[g], d.zeta[0][i], i,
                                                 d.patterns.rows[l][i] - 1);
            sum += value[g];
        }
        for (int g = 0; g < G; ++g)
            if (d.node_posterior_at(g, l) != value[g] / sum) posteriors_equal = false;
    }
    CHECK(posteriors_equal);

    // Expected counts: every item spreads the same examinees over its
    // categories, sum_c r_gic = sum_l f_l posterior(g, l), for every node.
    double total_frequency = 0.0;
    for (double f : d.frequencies) total_frequency += f;
    double expected_total = 0.0;
    for (int g = 0; g < G; ++g) {
        double at_node = 0.0;
        for (int l = 0; l < d.pattern_count; ++l)
            at_node += d.frequencies[l] * d.node_posterior_at(g, l);
        expected_total += at_node;
        for (int i = 0; i < d.item_count; ++i) {
            double sum = 0.0;
            for (int c = 0; c < d.categories[i]; ++c) {
                // The count is summed in pattern order because it has to match the table bit for
                // bit. The accessor is then checked against the same entry.
                double count = 0.0;  // patterns in order
                for (int l = 0; l < d.pattern_count; ++l)
                    if (d.patterns.rows[l][i] == c + 1)
                        count += d.frequencies[l] * d.node_posterior_at(g, l);
                CHECK(d.r[g].rows[i][c] == count);
                CHECK(d.r[g].rows[i][c] == d.expected_count_at(g, i, c));
                sum += d.r[g].rows[i][c];
            }
            // A tolerance is needed here because the two sums add the same terms in different
            // orders. Its size grows with the count at the node.
            CHECK_NEAR(sum, at_node, 1e-12 * (1.0 + at_node));
        }
    }
    // Each pattern's posterior sums to 1 over the nodes, so adding up all nodes has to give back
    // the total frequency.
    CHECK_NEAR(expected_total, total_frequency, 1e-10);
}

TEST(e_step_with_one_node_and_unused_category) {
    run_arguments a;
    // Item 1 is observed as 1 and 3 only: category index 1 is never used.
    a.responses = rows_of({{1, 1}, {2, 3}, {2, 1}, {1, 3}, {2, 3}});
    a.nodes = real_rows({{0.3}});
    // The weight is deliberately not 1. With a single node the posterior is a number divided by
    // itself, which is exactly 1, so the expected counts are whole numbers of rows: two and three
    // for item 0, and two, zero and three for item 1.
    a.weights = {2.5};
    std::unique_ptr<estimation> e = build(a);
    e_step(e->data, 0);
    estimation_data& d = e->data;
    for (int l = 0; l < d.pattern_count; ++l) CHECK(d.node_posterior_at(0, l) == 1.0);
    CHECK(d.r[0].rows[0] == std::vector<double>({2.0, 3.0}));
    CHECK(d.r[0].rows[1] == std::vector<double>({2.0, 0.0, 3.0}));
}

// All comparisons are exact, so sums formed in parallel have to be combined in an order that does
// not depend on which thread finishes first. In a build without OpenMP, set_threads() changes
// nothing and both runs are the same.
TEST(e_step_and_m_step_do_not_depend_on_the_thread_count) {
    std::vector<std::vector<double>> posterior, counts;
    std::vector<std::vector<double>> parameters;
    std::vector<double> changes;
    // Keeps the caller's team size, restored after the loop, so that later cases run with the
    // setting they would have had alone.
    const int team = harness::set_threads(1);
    for (int threads : {1, 4}) {
        harness::set_threads(threads);
        run_arguments a;
        a.responses = simulate(400, {2, 3, 4, 5, 3, 2, 4, 4}, 5);
        normal_grid(150, a.nodes, a.weights);  // several node blocks
        std::unique_ptr<estimation> e = build(a);
        e_step(e->data, 0);
        posterior.push_back(all_posteriors(e->data));
        counts.push_back(e->data.expected_counts);
        // m_step(data, 0) reads slot 0 and writes slot 1, which is why the parameters are
        // collected from zeta[1] below.
        changes.push_back(m_step(e->data, 0));
        std::vector<double> flat;
        for (const column_vector& z : e->data.zeta[1])
            for (long j = 0; j < z.size(); ++j) flat.push_back(z(j));
        parameters.push_back(flat);
    }
    harness::set_threads(team);
    CHECK(posterior[0] == posterior[1]);
    CHECK(counts[0] == counts[1]);
    CHECK(parameters[0] == parameters[1]);
    CHECK(changes[0] == changes[1]);
}

// An exception that leaves an OpenMP region ends the program, so the library has to carry it out
// of the loop and throw it again in the calling thread. If it did not, this case would abort the
// whole run instead of failing.
TEST(errors_inside_parallel_loops_reach_the_caller) {
    run_arguments a;
    a.responses = simulate(50, {3, 3, 3}, 2);
    normal_grid(9, a.nodes, a.weights);
    std::unique_ptr<estimation> e = build(a);
    e->data.zeta[0][1] = vec({1.0});  // too short for a three-category item
    CHECK_THROWS(e_step(e->data, 0), std::invalid_argument);
    CHECK_THROWS(e->log_likelihood(), std::invalid_argument);
    // Slots are numbered 0 to 2, so 3 is the first invalid one.
    CHECK_THROWS(e_step(e->data, 3), std::invalid_argument);
}

// ============================================================ log-likelihood

TEST(log_likelihood_agrees_with_an_independent_computation) {
    run_arguments a;
    a.responses = simulate(200, {2, 4, 3, 5}, 9, 2);
    a.dims = 2;
    normal_grid_2d(7, a.nodes, a.weights);
    a.row_weights.assign(200, 1.0);
    // One row of weight 4 counts a quarter, so the frequencies enter the sum with a value that is
    // not whole.
    a.row_weights[3] = 4.0;
    std::unique_ptr<estimation> e = build(a);
    // Move the anchors' parameters away from the start so slopes differ.
    e->data.zeta[0][1](0) = 0.6;
    e->data.zeta[0][2](1) = 1.4;
    const double value = e->log_likelihood();
    const long double reference = ref_log_likelihood(*e, 0);
    CHECK(std::isfinite(value));
    CHECK_NEAR(value, static_cast<double>(reference), 1e-10 * std::fabs(value));

    // The cache: a second call returns the stored value even though the
    // parameters changed in between.
    e->data.zeta[0][1](0) = 2.0;
    CHECK(e->log_likelihood() == value);

    // Weights summing to 2 add log 2 times the total frequency.
    double total = 0.0;
    for (double f : e->data.frequencies) total += f;
    // Doubling the weights doubles each pattern's likelihood and so adds log 2 for each unit of
    // frequency. The slope is set back to 0.6 and the stored value discarded, so the weights are
    // the one thing that differs from the first computation.
    for (double& w : e->data.weights) w *= 2.0;
    e->data.zeta[0][1](0) = 0.6;
    e->data.loglik = loglik_not_computed;
    CHECK_NEAR(e->log_likelihood(), value + std::log(2.0) * total, 1e-10 * std::fabs(value));
}

TEST(long_test_stays_finite_through_log_space) {
    const int items = 3000;
    run_arguments a;
    a.responses = simulate(60, std::vector<int>(items, 3), 17);
    normal_grid(15, a.nodes, a.weights);
    std::unique_ptr<estimation> e = build(a);
    estimation_data& d = e->data;

    // The direct products of every pattern underflow to 0 at every node.
    bool direct_underflows = true;
    for (int g = 0; g < d.node_count; ++g) {
        // The smallest positive double is about 4.9e-324, whose logarithm is about -744. Over 3000
        // items a product falls below it once the geometric mean of the factors drops under about
        // 0.78.
        double product = d.weights[g];
        for (int i = 0; i < items; ++i)
            product *= ref_probability(2, 1, d.zeta[0][i], 3, d.nodes.rows[g],
                                       d.patterns.rows[0][i] - 1);
        if (product != 0.0) direct_underflows = false;
    }
    CHECK(direct_underflows);

    e_step(e->data, 0);
    // Dividing by a sum that has underflowed to 0 would give NaN, and that NaN would spread into
    // the expected counts. These two checks catch it before the values are compared.
    CHECK(all_finite(all_posteriors(d)));
    CHECK(all_finite(d.expected_counts));
    double largest_error = 0.0;
    for (int l = 0; l < d.pattern_count; ++l) {
        const std::vector<double> reference = ref_posterior(*e, 0, l);
        double sum = 0.0;
        for (int g = 0; g < d.node_count; ++g) {
            sum += d.node_posterior_at(g, l);
            largest_error = std::max(largest_error,
                                     std::fabs(d.node_posterior_at(g, l) - reference[g]));
        }
        CHECK_NEAR(sum, 1.0, 1e-12);
    }
    CHECK(largest_error < 1e-9);

    const double value = e->log_likelihood();
    const long double reference = ref_log_likelihood(*e, 0);
    CHECK(std::isfinite(value));
    CHECK_NEAR(value, static_cast<double>(reference), 1e-10 * std::fabs(value));
}

TEST(log_space_switch_at_the_smallest_normal_sum) {
    // Every item is P = 0.5 exactly (intercept 0 at theta = 0), so with I
    // items and weights (0.25, 0.75) a pattern's node products are
    // 2^-I (0.25, 0.75) and its sum 2^-I: I = 1022 gives DBL_MIN (direct),
    // I = 1023 the first subnormal sum (log space), and I = 1076 direct
    // products that round to 0 or to one subnormal step.
    struct switch_case {
        // The number of items decides alone which path is taken, as each one halves the product.
        int items;
        bool log_space;
    };
    for (const switch_case& c : std::vector<switch_case>{{1022, false}, {1023, true}, {1076, true}}) {
        run_arguments a;
        // One examinee answers 2 on each item, so K = 2 and the category used has index 1, whose
        // probability is logistic(0) = 0.5. The single pattern has frequency 1.
        a.responses = rows_of({std::vector<int>(static_cast<std::size_t>(c.items), 2)});
        a.model_code = 1;
        a.nodes = real_rows({{0.0}, {0.0}});
        a.weights = {0.25, 0.75};
        // Loading intercept 0 for each item replaces the built start values, which need not give
        // exactly one half.
        for (int i = 0; i < c.items; ++i) a.start.rows.push_back({0.0});
        std::unique_ptr<estimation> e = build(a);
        e_step(e->data, 0);
        estimation_data& d = e->data;
        // The flag is kept for each pattern, so one long pattern can go through log space while
        // others use direct products.
        CHECK(d.underflowing[0] == (c.log_space ? 1 : 0));
        if (!c.log_space) {
            CHECK(std::pow(0.5, c.items) == DBL_MIN);
            CHECK(d.node_posterior_at(0, 0) == 0.25);  // exact division
            CHECK(d.node_posterior_at(1, 0) == 0.75);
        }
        CHECK_NEAR(d.node_posterior_at(0, 0), 0.25, 1e-12);
        CHECK_NEAR(d.node_posterior_at(1, 0), 0.75, 1e-12);
        // With frequency 1 the expected count at node 1 is that node's posterior.
        CHECK_NEAR(d.r[1].rows[0][1], 0.75, 1e-12);
        // The likelihood is 2^-I times (0.25 + 0.75), so its logarithm is -I log 2, about -708.4
        // for 1022 items. The result must be the same kind of number on both sides of the switch.
        const double expected = -c.items * std::log(2.0);
        CHECK_NEAR(e->log_likelihood(), expected, 1e-12 * std::fabs(expected));
    }
}

// ===================================================================== M-step

TEST(parameter_change_keeps_nan) {
    struct change_case {
        std::vector<double> old_values, new_values;
        double expected;  // NaN expected when nan_expected
        bool nan_expected;
    };
    // The expected value is the largest absolute difference: |-1 - 2| = 3 in the second row, and 0
    // for empty vectors. In the NaN rows a larger finite change follows, so a maximum built on
    // plain comparisons would overwrite or skip the NaN.
    const std::vector<change_case> cases = {
        {{1.0, 2.0}, {1.5, 2.0}, 0.5, false},
        {{1.0, 2.0}, {1.0, -1.0}, 3.0, false},
        {{}, {}, 0.0, false},
        {{nan_value, 2.0}, {1.0, 9.0}, 0.0, true},  // NaN first, larger change after
        {{1.0, 2.0, 3.0}, {1.0, nan_value, 30.0}, 0.0, true},
        {{INFINITY}, {INFINITY}, 0.0, true},        // inf - inf
    };
    for (const change_case& c : cases) {
        const double change = parameter_change(vec(c.old_values), vec(c.new_values));
        if (c.nan_expected)
            CHECK(std::isnan(change));
        else
            CHECK(change == c.expected);
    }
    CHECK_THROWS(parameter_change(vec({1.0}), vec({1.0, 2.0})), std::invalid_argument);
}

TEST(m_step_improves_every_item_and_skips_fixed_ones) {
    run_arguments a;
    a.responses = simulate(300, {2, 3, 4, 5}, 21);
    normal_grid(15, a.nodes, a.weights);
    std::unique_ptr<estimation> e = build(a);
    estimation_data& d = e->data;
    // The E-step has to come first: it fills the expected counts that both m_step and the Qi
    // objects below work from.
    e_step(d, 0);
    const double change = m_step(d, 0);
    CHECK(change > 0.0);
    double largest = 0.0;
    for (int i = 0; i < d.item_count; ++i) {
        if (d.fixed_items.count(i)) {
            // A fixed item is copied into the next slot, not left out, because the following step
            // reads all items from that slot.
            CHECK(d.zeta[1][i] == d.zeta[0][i]);
            continue;
        }
        const Qi q(i, &d);
        // Qi evaluates the item's expected log-likelihood on the same counts for old and new
        // values. The new ones may be equally good but not worse.
        CHECK(q(d.zeta[1][i]) >= q(d.zeta[0][i]));
        largest = std::max(largest, parameter_change(d.zeta[0][i], d.zeta[1][i]));
    }
    // m_step's return value is compared exactly with the maximum recomputed from the slots, so it
    // has to come from the values actually stored.
    CHECK(change == largest);

    // Every item fixed: Max-Change 0 and slot next a copy of slot `slot`.
    for (int i = 0; i < d.item_count; ++i) d.fixed_items.insert(i);
    // Slot 1 is the input now, so the results go to slot 2. Its vectors must equal slot 1 even
    // though nothing was optimised.
    e_step(d, 1);
    CHECK(m_step(d, 1) == 0.0);
    for (int i = 0; i < d.item_count; ++i) CHECK(d.zeta[2][i] == d.zeta[1][i]);
}

TEST(nan_change_of_one_item_ends_the_em_loop) {
    run_arguments a;
    a.responses = simulate(200, {3, 3, 3, 3}, 8);
    a.model_code = 1;
    normal_grid(11, a.nodes, a.weights);
    // Item 1's first intercept is +inf; the other items start far from their
    // estimates, so their changes are large and finite.
    a.start = real_rows({{3.0, -3.0}, {INFINITY, -0.5}, {3.0, -3.0}, {3.0, -3.0}});
    a.epsilon = 1e-6;
    std::unique_ptr<estimation> e = build(a);
    // With item 0 fixed, item 1 is the first free item and its NaN change is followed by the
    // finite changes of items 2 and 3.
    e->data.fixed_items = {0};
    e_step(e->data, 0);
    const double change = m_step(e->data, 0);
    CHECK(std::isnan(change));
    CHECK(std::isinf(e->data.zeta[1][1](0)));
    // Shows that the case has force: if the NaN were dropped, the overall change would be above 1,
    // far over epsilon = 1e-6, and the loop would go on.
    CHECK(parameter_change(e->data.zeta[0][2], e->data.zeta[1][2]) > 1.0);
    e->em(false);
    CHECK(e->get_iterations() == 1u);
}

// =================================================================== EM loop

TEST(em_stop_rules) {
    // The three rows cover the ways to stop. With epsilon 1e9 the first change is already small
    // enough. With -1 no absolute change can be below it, so the limit of 500 iterations ends the
    // loop. With 1e-5 the loop has to converge between the two.
    struct em_case {
        double epsilon;
        unsigned iterations;  // 0: just "more than one and below 500"
    };
    for (const em_case& c : std::vector<em_case>{{1e9, 1}, {-1.0, 500}, {1e-5, 0}}) {
        run_arguments a;
        a.responses = simulate(200, {2, 3, 4}, 4);
        normal_grid(11, a.nodes, a.weights);
        a.epsilon = c.epsilon;
        std::unique_ptr<estimation> e = build(a);
        e->em(false);
        const estimation_data& d = e->data;
        if (c.iterations)
            CHECK(e->get_iterations() == c.iterations);
        else
            CHECK(e->get_iterations() > 1u && e->get_iterations() < 500u);
        // The slots rotate, so the current estimates are in slot iterations % 3: slot 1 after one
        // iteration and slot 2 after 500.
        const unsigned slot = e->get_iterations() % 3;
        for (int i = 0; i < d.item_count; ++i)
            for (long j = 0; j < d.zeta[slot][i].size(); ++j)
                CHECK(std::isfinite(d.zeta[slot][i](j)));
        CHECK(std::isfinite(e->log_likelihood()));
    }
}

// The marginal log-likelihood as a function of the free items' parameters,
// concatenated in item order.
struct marginal_objective {
    // Evaluation has a side effect: it writes x into slot 0 of *data, so the parameters left there
    // are those of the latest call. The length of x has to be the sum of the free items' vector
    // lengths. The free function is used because the member log_likelihood() returns its stored
    // value on later calls.
    estimation_data* data;
    std::vector<int> free_items;
    double operator()(const column_vector& x) const {
        long k = 0;
        for (int i : free_items)
            for (long j = 0; j < data->zeta[0][i].size(); ++j) data->zeta[0][i](j) = x(k++);
        return quenmire::polytomous::log_likelihood(*data, 0);
    }
};

TEST(em_reaches_the_maximum_of_the_marginal_likelihood) {
    for (int code : {1, 2}) {
        run_arguments a;
        a.responses = simulate(800, {2, 3, 4, 3}, 41);
        normal_grid(21, a.nodes, a.weights);
        a.model_code = code;
        // EM takes small steps near the maximum, so a loose epsilon would stop it too far away for
        // the tolerance of 2e-3 below.
        a.epsilon = 1e-7;
        std::unique_ptr<estimation> fitted = build(a);
        fitted->em(false);
        const estimation_data& f = fitted->data;
        const std::vector<column_vector>& estimate = f.zeta[fitted->get_iterations() % 3];

        // Direct maximisation of the marginal likelihood over the same free
        // parameters (the fixed item keeps its starting values).
        std::unique_ptr<estimation> direct = build(a);
        marginal_objective objective{&direct->data, {}};
        std::vector<double> start;
        for (int i = 0; i < direct->data.item_count; ++i) {
            // The fixed item keeps the same start values in both runs. If it were free here, the
            // direct search would solve a different problem and the estimates could not be
            // compared.
            if (direct->data.fixed_items.count(i)) continue;
            objective.free_items.push_back(i);
            for (long j = 0; j < direct->data.zeta[0][i].size(); ++j)
                start.push_back(direct->data.zeta[0][i](j));
        }
        column_vector x = vec(start);
        quenmire::maximise(objective, x);
        // The optimiser's last evaluation need not have been at the solution. This call writes x
        // into slot 0, from which the loop below reads.
        objective(x);
        for (int i : objective.free_items)
            for (long j = 0; j < estimate[i].size(); ++j)
                CHECK_NEAR(estimate[i](j), direct->data.zeta[0][i](j), 2e-3);
        // EM may end slightly below the direct maximum, by at most 1e-6, and may also end above
        // it.
        CHECK(fitted->log_likelihood() >= objective(x) - 1e-6);
    }
}

// ========================================================= start value layouts

TEST(one_parameter_start_layouts_round_trip) {
    for (unsigned dims : {1u, 2u}) {
        run_arguments a;
        a.responses = simulate(300, {2, 4, 3}, 31);
        a.model_code = 1;
        a.dims = dims;
        if (dims == 1)
            normal_grid(15, a.nodes, a.weights);
        else
            normal_grid_2d(7, a.nodes, a.weights);
        a.epsilon = 1e-3;
        std::unique_ptr<estimation> fitted = build(a);
        fitted->em(false);
        const estimation_data& d = fitted->data;
        const std::vector<column_vector>& estimate = d.zeta[fitted->get_iterations() % 3];

        // Result layout: d columns of 1.0, the intercepts, NaN up to d + K - 1.
        // Item-vector layout: the intercepts from column 0, NaN up to K - 1.
        matrix<double> result_layout, vector_layout;
        for (int i = 0; i < d.item_count; ++i) {
            std::vector<double> row(dims, 1.0), plain;
            for (long j = 0; j < estimate[i].size(); ++j) {
                row.push_back(estimate[i](j));
                plain.push_back(estimate[i](j));
            }
            // The 4 is the largest K among the items. For two dimensions and K = 2 the result row
            // is 1, 1, d, NaN, NaN and the plain row is d, NaN, NaN, where d stands for the one
            // intercept.
            row.resize(dims + 4 - 1, nan_value);
            plain.resize(4 - 1, nan_value);
            result_layout.rows.push_back(row);
            vector_layout.rows.push_back(plain);
        }
        // Both layouts have to give the same vectors, so the loader must tell leading columns of
        // 1.0 from intercepts. The comparisons are exact because loading copies numbers and does
        // not refit.
        for (const matrix<double>* layout : {&result_layout, &vector_layout}) {
            // As `start` of a new run.
            run_arguments b;
            // Same arguments and seed as for the first run, so the items have the same numbers of
            // categories and the rows fit.
            b.responses = simulate(300, {2, 4, 3}, 31);
            b.model_code = 1;
            b.dims = dims;
            b.nodes = a.nodes;
            b.weights = a.weights;
            b.start = *layout;
            std::unique_ptr<estimation> restarted = build(b);
            for (int i = 0; i < d.item_count; ++i) CHECK(restarted->data.zeta[0][i] == estimate[i]);
            // As item parameters loaded into a constructed run (latent traits).
            b.start = matrix<double>();
            std::unique_ptr<estimation> scored = build(b);
            scored->load_start_values(*layout);
            for (int i = 0; i < d.item_count; ++i) CHECK(scored->data.zeta[0][i] == estimate[i]);
        }
    }
}

TEST(two_parameter_start_layout_and_short_matrices) {
    run_arguments a;
    a.responses = simulate(100, {2, 4}, 6);
    normal_grid(9, a.nodes, a.weights);
    a.start = real_rows({{1.1, 0.4, nan_value, nan_value}, {0.9, 1.0, 0.0, -1.0}});
    std::unique_ptr<estimation> e = build(a);
    CHECK(e->data.zeta[0][0] == vec({1.1, 0.4}));
    CHECK(e->data.zeta[0][1] == vec({0.9, 1.0, 0.0, -1.0}));
    // Item 1 has K = 4 and needs one slope and three intercepts; the second matrix gives it three
    // values. A matrix with one row is an error when loaded explicitly, although the constructor
    // ignores such a matrix as start.
    const std::vector<matrix<double>> short_ones = {
        real_rows({{1.1, 0.4}}),                               // fewer rows than items
        real_rows({{1.1, 0.4}, {0.9, 1.0, 0.0}}),              // a short row
    };
    for (const matrix<double>& m : short_ones) CHECK_THROWS(e->load_start_values(m), std::out_of_range);
    a.start = real_rows({{1.1, 0.4}, {0.9, 1.0, 0.0}});
    CHECK_THROWS(build(a), std::out_of_range);
}

// ===================================================== single-category items

TEST(single_category_item) {
    // With K = 1 there are no boundaries, so the item's vector holds just the slope in the
    // two-parameter model and is empty in the other. Its category has probability 1 - 0, returned
    // as the upper clamp.
    for (int code : {1, 2}) {
        run_arguments a;
        a.responses = simulate(150, {3, 2, 4}, 14);
        normal_grid(11, a.nodes, a.weights);
        a.model_code = code;
        // Data coded from 1 with an item always 1: K = 1.
        for (auto& row : a.responses.rows) row[1] = 1;
        std::unique_ptr<estimation> e = build(a);
        estimation_data& single = e->data;
        CHECK(single.categories[1] == 1);
        const column_vector& z = single.zeta[0][1];
        if (code == 2) {
            CHECK(z.size() == 1);
            CHECK(z(0) == single_category_slope);  // no boundary to take a slope from
        } else {
            CHECK(z.size() == 0);
        }
        CHECK(single.model->probability(std::vector<double>{0.4}, z, 1, 0) == 0.9999999999);
        // The item alone, all others fixed: nothing to optimise, change 0.
        single.fixed_items = {0, 2};
        e_step(single, 0);
        CHECK(m_step(single, 0) == 0.0);
        // Freeing item 2 gives the loop something to estimate while the single-category item is
        // also free, so the full run passes through it.
        single.fixed_items = {0};
        e->em(false);
        CHECK(std::isfinite(e->log_likelihood()));
    }
}

TEST(degenerate_sizes_stay_within_the_tables) {
    // Rows without items: every pattern term is log of the weight sum.
    run_arguments a;
    // The three empty rows are equal and collapse into one pattern of frequency 3. Its
    // log-likelihood is three times log 1, which is 0 up to rounding. With no parameters the
    // change is 0 and the loop stops after one iteration.
    a.responses = rows_of({{}, {}, {}});
    normal_grid(5, a.nodes, a.weights);
    std::unique_ptr<estimation> e = build(a);
    CHECK(e->data.item_count == 0 && e->data.pattern_count == 1);
    e->em(false);
    CHECK(e->get_iterations() == 1u);
    CHECK_NEAR(e->log_likelihood(), 0.0, 1e-12);
    e->eap_latent_traits(true);
    CHECK(e->data.latent_traits.size() == 3u);

    // No quadrature nodes: no posterior mass anywhere, log L = -inf.
    run_arguments b;
    // Nodes and weights stay empty. The sum over no nodes is 0, so its logarithm is -inf, and r,
    // which has one matrix for each node, has no entries.
    b.responses = rows_of({{1, 2}, {2, 1}});
    std::unique_ptr<estimation> none = build(b);
    none->em(false);
    CHECK(none->data.r.empty());
    CHECK(none->log_likelihood() == -INFINITY);
}

// ============================================================== latent traits

TEST(posterior_prior_term_is_finite_far_out) {
    run_arguments a;
    a.responses = rows_of({{1, 2}, {2, 2}, {1, 1}});
    normal_grid(5, a.nodes, a.weights);
    a.start = real_rows({{1.0, 0.5}, {0.8, -0.2}});
    std::unique_ptr<estimation> e = build(a);
    const estimation_data& d = e->data;
    // The constant of the standard normal log density, about 0.919. The library's value includes
    // it, so the comparison is with the full density and not just its shape.
    const double half_log_two_pi = 0.5 * std::log(2.0 * std::acos(-1.0));
    // At -40 the prior term is -800 - 0.919. The density itself, about exp(-800), is 0 in double
    // precision, so taking its logarithm afterwards would give -inf. The term has to be formed as
    // a logarithm from the start.
    for (double theta : {0.0, 1.5, -40.0}) {
        for (int l = 0; l < d.pattern_count; ++l) {
            double expected = -0.5 * theta * theta - half_log_two_pi;
            for (int j = 0; j < 2; ++j)
                expected += std::log(ref_probability(2, 1, d.zeta[0][j], 2, {theta},
                                                     d.patterns.rows[l][j] - 1));
            const double value = estimation::posterior(l, 0, &d)(vec({theta}));
            CHECK(std::isfinite(value));
            CHECK_NEAR(value, expected, 1e-12 * (1.0 + std::fabs(expected)));
        }
    }
    CHECK_THROWS(estimation::posterior(0, 0, &d)(vec({0.0, 1.0})), std::invalid_argument);
}

TEST(eap_is_the_posterior_mean_over_the_nodes) {
    run_arguments a;
    a.responses = simulate(100, {3, 4, 2, 5}, 19);
    normal_grid(31, a.nodes, a.weights);
    std::unique_ptr<estimation> e = build(a);
    // No EM run comes before, so the estimates use the start values in slot 0, the same slot the
    // reference reads. The argument false asks for one estimate for each pattern.
    e->eap_latent_traits(false);
    const estimation_data& d = e->data;
    CHECK(d.latent_traits.size() == static_cast<std::size_t>(d.pattern_count));
    for (int l = 0; l < d.pattern_count; ++l) {
        const std::vector<double> weights = ref_posterior(*e, 0, l);
        double mean = 0.0;
        for (int g = 0; g < d.node_count; ++g) mean += weights[g] * d.nodes.rows[g][0];
        CHECK_NEAR(d.latent_traits[l](0), mean, 1e-10);
        // A mean with positive weight on several nodes lies strictly between the outermost nodes,
        // -4 and 4.
        CHECK(d.latent_traits[l](0) > -4.0 && d.latent_traits[l](0) < 4.0);
    }
    // One node: every estimate is that node.
    run_arguments b;
    b.responses = simulate(30, {3, 4}, 2, 2);
    b.dims = 2;
    b.nodes = real_rows({{0.25, -1.5}});
    b.weights = {1.0};
    std::unique_ptr<estimation> single = build(b);
    single->eap_latent_traits(true);
    // With true there is one estimate for each examinee. Items with 3 and 4 categories allow at
    // most 12 patterns, so 30 entries cannot be a list by pattern.
    CHECK(single->data.latent_traits.size() == 30u);
    for (const column_vector& t : single->data.latent_traits) CHECK(t == vec({0.25, -1.5}));
}

TEST(map_maximises_the_posterior_from_eap) {
    run_arguments a;
    a.responses = simulate(80, {3, 4, 2, 5, 3}, 23);
    normal_grid(21, a.nodes, a.weights);
    std::unique_ptr<estimation> e = build(a);
    const estimation_data& d = e->data;
    // Three leftover entries far from any estimate would show up as a wrong size or a shifted
    // start if the estimator appended to the list or began from it.
    e->data.latent_traits.assign(3, vec({7.0}));  // discarded by the estimator
    e->map_latent_traits(false);
    // A copy is needed, because d refers to the live data and the second call replaces the list.
    const std::vector<column_vector> first = d.latent_traits;
    CHECK(first.size() == static_cast<std::size_t>(d.pattern_count));
    e->data.latent_traits.clear();
    e->map_latent_traits(false);
    CHECK(d.latent_traits == first);

    // An independent golden-section search on the log posterior.
    for (int l = 0; l < d.pattern_count; ++l) {
        // The constant of the prior is left out, as it does not move the maximum.
        auto log_posterior = [&](double t) {
            double v = -0.5 * t * t;
            for (int j = 0; j < d.item_count; ++j)
                v += std::log(ref_probability(2, 1, d.zeta[0][j], d.categories[j], {t},
                                              d.patterns.rows[l][j] - 1));
            return v;
        };
        double lo = -8.0, hi = 8.0;
        // About 0.618, the share of the interval kept in each step. From [-8, 8] the first inner
        // points are about -1.89 and 1.89. After 200 steps the width is below double resolution,
        // so the remaining difference comes from the library's optimiser. The method needs a
        // single peak in the interval.
        const double ratio = (std::sqrt(5.0) - 1.0) / 2.0;
        for (int k = 0; k < 200; ++k) {
            const double m1 = hi - ratio * (hi - lo), m2 = lo + ratio * (hi - lo);
            if (log_posterior(m1) < log_posterior(m2)) lo = m1; else hi = m2;
        }
        CHECK_NEAR(first[l](0), 0.5 * (lo + hi), 2e-3);
    }

    // Per individual: N estimates in row order, equal rows equal.
    e->map_latent_traits(true);
    CHECK(d.latent_traits.size() == 80u);
    for (std::size_t l = 0; l < d.pattern_rows.size(); ++l) {
        const auto rows = d.pattern_rows.rows_of(l);
        // Rows with the same responses share one pattern, so their estimates are compared exactly
        // and not with a tolerance.
        for (int row : rows) CHECK(d.latent_traits[row] == d.latent_traits[rows[0]]);
    }
}

// The exit status is 1 when a case failed, so a script can react without reading the printed text.
int main() { return harness::run_all(); }
