// Unit tests of the dichotomous family and the shared numerical pieces,
// built without R.
#include <cfloat>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <vector>

#include "dichotomous/bayesian.h"
#include "dichotomous/estimation.h"
#include "dichotomous/family.h"
#include "dichotomous/onepl.h"
#include "dichotomous/threepl.h"
#include "dichotomous/twopl.h"
#include "engine/e_step.h"
#include "harness.h"
#include "numeric/ramsay.h"
#include "numeric/start_values.h"

using quenmire::column_vector;
using quenmire::matrix;
namespace dich = quenmire::dichotomous;

namespace {

// Entries keep the order of the list, and the vector's length is the list's length, so a one-entry
// parameter vector and a three-entry one come from the same helper.
column_vector vec(std::initializer_list<double> values) {
    column_vector v(static_cast<long>(values.size()));
    long k = 0;
    for (double x : values) v(k++) = x;
    return v;
}

// The first row sets the number of columns. There must be at least one row, and no later row may
// be longer than the first, since entries are written without a bounds check.
matrix<signed char> responses_of(const std::vector<std::vector<int>>& rows) {
    matrix<signed char> m(static_cast<int>(rows.size()), static_cast<int>(rows[0].size()));
    for (std::size_t i = 0; i < rows.size(); ++i)
        for (std::size_t j = 0; j < rows[i].size(); ++j)
            m.rows[i][j] = static_cast<signed char>(rows[i][j]);
    return m;
}

// Equally spaced nodes from -4 to 4 in one dimension: grid(5) gives -4, -2, 0, 2, 4. At least two
// points are needed, because the spacing divides by points - 1.
matrix<double> grid(int points) {
    matrix<double> nodes(points, 1);
    for (int g = 0; g < points; ++g) nodes.rows[g][0] = -4.0 + 8.0 * g / (points - 1);
    return nodes;
}

// The normal density's constant is left out because dividing by the total cancels it. The weights
// sum to 1 up to rounding, which the E-step needs to treat them as a prior.
std::vector<double> normal_weights(const matrix<double>& nodes) {
    std::vector<double> w;
    double total = 0.0;
    for (const auto& row : nodes.rows) {
        w.push_back(std::exp(-0.5 * row[0] * row[0]));
        total += w.back();
    }
    for (double& x : w) x /= total;
    return w;
}

}  // namespace

TEST(model_probabilities_at_the_edge_cases) {
    struct model_case {
        const dich::model* model;
        std::vector<double> theta;
        column_vector zeta;
        double expected;
    };
    // The cases hold pointers to these three models, so the models are declared first and outlive
    // the table.
    const dich::onepl one;
    const dich::twopl two;
    const dich::threepl three;
    // The intercept follows the slopes: traits (1, 1) with (1, 2, 0) give logit 3. With no traits
    // only the intercept counts. The three-parameter case reads its last entry as a logit:
    // guessing 0.5 gives 0.5 + 0.5 * 0.5 = 0.75. Logits of 40 and -40 lie beyond the bounds and
    // must come back as 1 - 1e-10 and 1e-10.
    const std::vector<model_case> cases = {
        {&one, {}, vec({0.3}), dich::logistic(0.3)},
        {&two, {}, vec({0.3}), dich::logistic(0.3)},
        {&one, {0.5, -0.5}, vec({0.0}), 0.5},
        {&two, {1.0, 1.0}, vec({1.0, 2.0, 0.0}), dich::logistic(3.0)},
        {&three, {0.0}, vec({1.0, 0.0, 0.0}), 0.75},
        {&two, {1.0}, vec({1.0, 39.0}), 0.9999999999},
        {&two, {1.0}, vec({1.0, -41.0}), 1e-10},
    };
    for (const model_case& c : cases)
        CHECK_NEAR(c.model->probability(c.theta, c.zeta, 0), c.expected, 1e-15);
    // Bounding a probability must not turn a missing trait into a number: NaN has to come through.
    CHECK(std::isnan(two.probability(std::vector<double>{NAN}, vec({1.0, 0.0}), 0)));
    // The same logit of 3 as in the table, but compared with a literal, so an error in the
    // library's own logistic function cannot cancel out.
    CHECK_NEAR(two.probability(std::vector<double>{1.0, 1.0}, vec({1.0, 2.0, 0.0}), 0),
               0.952574126822433, 1e-12);
}

TEST(bayesian_guessing_rules) {
    // The second column holds each item's fixed guessing value. 0.2 is used as a probability, the
    // negative -2.19 is read as a logit (about 0.1006), and 1.0 ends at the upper bound. Item 3
    // has an empty row and item 4 has none, so both lookups must throw.
    matrix<double> fixed(4, 2);
    fixed.rows[0][1] = 0.2;
    fixed.rows[1][1] = -2.19;
    fixed.rows[2][1] = 1.0;
    fixed.rows[3] = {};
    const dich::bayesian model(3, fixed);
    const std::vector<double> theta{0.0};
    // zeta = [a, b, g]: the last entry is the intercept.
    const column_vector zeta = vec({1.0, 5.0, 0.0});
    // Trait 0 and intercept 0 make the logistic part 0.5, so the result is 0.6. The middle entry,
    // 5.0, would shift this visibly if it were taken for the intercept.
    CHECK_NEAR(model.probability(theta, zeta, 0), 0.2 + 0.8 * 0.5, 1e-15);
    const double c = dich::logistic(-2.19);
    CHECK_NEAR(c, 0.1006, 1e-4);
    CHECK_NEAR(model.probability(theta, zeta, 1), c + (1 - c) * 0.5, 1e-15);
    CHECK_NEAR(model.probability(theta, zeta, 2), 0.9999999999, 0.0);
    CHECK_THROWS(model.probability(theta, zeta, 3), std::out_of_range);
    CHECK_THROWS(model.probability(theta, zeta, 4), std::out_of_range);
    dich::bayesian reset(3);
    CHECK_THROWS(reset.set_fixed_zetas({vec({1.0}), vec({1.0, 2.0})}), std::out_of_range);
}

TEST(ramsay_cases) {
    // The expected value is b + ratio * (c - b), where ratio is the square root of num / den. For
    // 0, 1, 3 the steps are 1 and then 2, so the ratio is 2 / 1 and the result is 1 + 2 * 2 = 5.
    struct ramsay_case {
        double a, b, c;      // one parameter of the only free item
        double expected;     // its new value in slot 2
    };
    // num = (c - b)^2, den = ((c - b) - (b - a))^2.
    const std::vector<ramsay_case> cases = {
        {0.0, 1.0, 3.0, 1.0 + 2.0 * 2.0},   // num 4, den 0 -> ratio inf, alpha -5: 6c - 5b
        {0.0, 2.0, 3.0, 2.0 + 1.0 * 1.0},   // num 1, den 1 -> ratio 1: unchanged
        {0.0, 1.0, 1.5, 1.0 + 0.5 * 1.0},   // num 0.25, den 0.25 -> ratio 1
        {1.0, 1.0, 1.0, 1.0},               // nothing moved: 0/0 is skipped
    };
    for (const ramsay_case& t : cases) {
        quenmire::parameter_history h;
        h[0] = {vec({t.a}), vec({7.0})};
        h[1] = {vec({t.b}), vec({8.0})};
        h[2] = {vec({t.c}), vec({9.0})};
        // Item 1 is fixed. Its path 7, 8, 9 would add 1 to num if it were counted, changing the
        // free item's ratio, and its own value must stay at exactly 9.
        quenmire::ramsay(h, {1});
        CHECK_NEAR(h[2][0](0), t.expected, 1e-12);
        CHECK(h[2][1](0) == 9.0);
    }
    // num 4, den 1: ratio 2, c <- 2c - b.
    quenmire::parameter_history h;
    h[0] = {vec({0.0})};
    h[1] = {vec({1.0})};
    h[2] = {vec({3.0})};
    h[0][0](0) = 0.0;
    h[1][0](0) = 1.0;
    h[2][0](0) = 3.0;  // step 2, previous 1: den 1
    quenmire::ramsay(h, {});
    CHECK_NEAR(h[2][0](0), 5.0, 1e-12);
}

TEST(start_values_edge_cases) {
    const matrix<signed char> x = responses_of({{1, 1}, {1, 0}, {0, 1}, {0, 0}});
    std::vector<double> r;
    quenmire::point_biserial(x, r);
    // The totals are 2, 1, 1, 0 with variance 0.5 (divisor n). The mean totals of those with a 1
    // and those with a 0 differ by 1.5 - 0.5 = 1, and 4 / 12 is 2 * 2 / (4 * 3), the group sizes
    // over n (n - 1).
    CHECK_NEAR(r[0], std::sqrt(4.0 / 12.0) / std::sqrt(0.5), 1e-12);
    std::vector<double> slopes;
    quenmire::slopes_from_correlations({0.5, -0.5}, slopes);
    // The formula is (r^2 + |r| sqrt(r^2 + 4)) / 2, about 0.64 here. The sign of the correlation
    // is dropped, so 0.5 and -0.5 give the same slope.
    CHECK_NEAR(slopes[0], 0.5 * (0.25 + 0.5 * std::sqrt(4.25)), 1e-12);
    CHECK(slopes[0] == slopes[1]);
    std::vector<double> a, b;
    quenmire::start_values(x, a, b);
    CHECK_NEAR(b[0], 0.0, 1e-15);
    // A value of 2 is not 1: it lowers the total and counts with the zeros.
    const matrix<signed char> twos = responses_of({{2, 1}, {1, 0}, {0, 1}, {1, 1}});
    quenmire::start_values(twos, a, b);
    CHECK(std::isfinite(a[0]) && std::isfinite(b[0]));
    // Degenerate items and equal totals fall back to slope 1 and the logit
    // of the corrected proportion.
    const matrix<signed char> degenerate = responses_of({{1, 0}, {1, 1}, {1, 0}});
    quenmire::start_values(degenerate, a, b);
    CHECK(a[0] == 1.0);
    // All three answers to item 0 are 1. Adding a half to both counts gives 3.5 against 0.5, which
    // keeps the logit finite.
    CHECK_NEAR(b[0], std::log(3.5 / 0.5), 1e-12);
    const matrix<signed char> equal = responses_of({{1, 0}, {0, 1}});
    quenmire::start_values(equal, a, b);
    CHECK(a[0] == 1.0 && a[1] == 1.0 && b[0] == 0.0);
    // Empty input has two outcomes: a mean of nothing is NaN, while start values for a matrix
    // without rows throw.
    CHECK(std::isnan(quenmire::mean({})));
    CHECK_THROWS(quenmire::start_values(matrix<signed char>(), a, b), std::bad_alloc);
}

TEST(pattern_table_frequencies_and_correct_items) {
    matrix<signed char> x = responses_of({{0, 1}, {1, 0}, {0, 1}, {1, 1}, {0, 0}});
    const matrix<double> nodes = grid(5);
    std::vector<double> weights = normal_weights(nodes);
    std::vector<double> row_weights{2, 1, 4, 1, 1};
    dich::estimation fit(x, 1, 2, 1e-4, nodes, weights, row_weights, {}, matrix<double>(),
                         false, true);
    CHECK(fit.data.pattern_count == 4);
    CHECK(fit.data.patterns.rows[0] == (std::vector<signed char>{0, 0}));
    CHECK(fit.data.patterns.rows[1] == (std::vector<signed char>{0, 1}));
    // Patterns are sorted, so {0, 1} is number 1. It comes from rows 0 and 2, whose weights 2 and
    // 4 enter as reciprocals: 1/2 + 1/4 = 0.75.
    CHECK_NEAR(fit.data.frequencies[1], 0.75, 1e-15);
    // Expected counts are kept for the correct responses: table row 2j + 1.
    const auto counted = [&](int l) {
        return std::vector<int>(fit.data.count_rows.begin() + fit.data.count_start[l],
                                fit.data.count_rows.begin() + fit.data.count_start[l + 1]);
    };
    CHECK(counted(0).empty());
    CHECK(counted(3) == (std::vector<int>{1, 3}));
    std::vector<double> none;
    dich::estimation unweighted(x, 1, 2, 1e-4, nodes, weights, none, {}, matrix<double>(),
                                false, true);
    // The constructor fills the caller's empty weight vector with a 1 per response row, so the
    // argument must be a modifiable vector. The frequency is then the plain row count, 2.
    CHECK(none == std::vector<double>(5, 1.0));
    CHECK(unweighted.data.frequencies[1] == 2.0);
}

TEST(default_anchors_and_their_slopes) {
    struct anchor_case {
        unsigned dims;
        int items;
        std::vector<int> numbers;
        std::set<int> expected;
    };
    // Given numbers count from 1 and the stored set from 0, so {3, 1} becomes {0, 2}. With 3
    // dimensions and 4 items only 0 and 2 are expected, as a third anchor at that spacing would be
    // 4, past the last index. One dimension ignores the given numbers.
    const std::vector<anchor_case> cases = {
        {2, 10, {}, {0, 5}},
        {3, 4, {}, {0, 2}},
        {2, 10, {3, 1}, {0, 2}},
        {1, 10, {1}, {}},
    };
    for (const anchor_case& c : cases) {
        std::vector<std::vector<int>> rows;
        for (int i = 0; i < 12; ++i) {
            std::vector<int> row;
            // Within any five successive rows each item gets two ones and three zeros, so no item
            // is constant and the start values stay regular.
            for (int j = 0; j < c.items; ++j) row.push_back(((i * 7 + j * 3) % 5) < 2);
            rows.push_back(row);
        }
        matrix<signed char> x = responses_of(rows);
        matrix<double> nodes(3, static_cast<int>(c.dims));
        std::vector<double> weights(3, 1.0 / 3);
        std::vector<double> rw;
        dich::estimation fit(x, c.dims, 2, 1e-4, nodes, weights, rw, c.numbers,
                             matrix<double>(), false, true);
        CHECK(fit.data.fixed_items == c.expected);
        int k = 0;
        // The set iterates in ascending order, so the k-th smallest anchor gets slope 1 on
        // dimension k and 0 elsewhere: item 0 starts at (1, 0) and item 5 at (0, 1).
        for (int item : fit.data.fixed_items) {
            for (unsigned j = 0; j < c.dims; ++j)
                CHECK(fit.data.zeta[0][item](j) == (static_cast<int>(j) == k ? 1.0 : 0.0));
            ++k;
        }
    }
}

TEST(three_parameter_start_loads_guessing_as_a_logit) {
    matrix<signed char> x = responses_of({{0, 1}, {1, 0}, {1, 1}});
    const matrix<double> nodes = grid(5);
    std::vector<double> weights = normal_weights(nodes);
    std::vector<double> rw;
    matrix<double> start(2, 3);
    start.rows[0] = {1.0, 0.5, 0.2};
    start.rows[1] = {1.0, 0.5, 0.2};
    dich::estimation fit(x, 1, 3, 1e-4, nodes, weights, rw, {}, start, false, true);
    // Guessing is given as a probability and stored as its logit: 0.2 / 0.8 = 0.25.
    CHECK_NEAR(fit.data.zeta[0][0](2), std::log(0.25), 1e-12);
    // One start row for two items is too few, so the matrix is passed over and the built-in start
    // values apply.
    matrix<double> short_start(1, 3);
    dich::estimation built(x, 1, 3, 1e-4, nodes, weights, rw, {}, short_start, false, true);
    CHECK(built.data.zeta[0][0](2) == dich::start_guessing_logit);
}

TEST(bayesian_objective_adds_the_weighted_prior) {
    matrix<signed char> x = responses_of({{0, 1}, {1, 0}, {1, 1}, {0, 0}, {1, 1}, {0, 1}, {1, 1}});
    const matrix<double> nodes = grid(7);
    std::vector<double> weights = normal_weights(nodes);
    std::vector<double> rw;
    for (bool fixed_guessing : {true, false}) {
        dich::estimation fit(x, 1, 3, 1e-4, nodes, weights, rw, {}, matrix<double>(), true,
                             fixed_guessing);
        // The E-step must come first: it fills the expected counts and node totals that both the
        // objective and the sum below read.
        dich::e_step(fit.data, 0);
        const column_vector z = vec({0.9, 0.3, -1.0});
        const dich::Qi objective(1, &fit.data);
        const dich::model& m = *fit.data.model;
        double q = 0.0;
        for (int g = 0; g < fit.data.node_count; ++g) {
            const double p = m.probability(fit.data.nodes.rows[g], z, 1);
            const double r = fit.data.r_at(g, 1);
            q += r * std::log(p) + (fit.data.totals[g] - r) * std::log(1 - p);
        }
        const std::vector<double>& mean = fit.data.prior_means.rows[1];
        double s = (z(0) - mean[0]) * (z(0) - mean[0]) / 0.64 +
                   (z(1) - mean[1]) * (z(1) - mean[1]) / 0.64 +
                   0.25 * (z(2) - mean[2]) * (z(2) - mean[2]);
        // With free guessing a second, far tighter penalty acts on the same entry: a distance of
        // 0.001 adds about 1.2 to s, and so about 3.7 to the objective.
        if (!fixed_guessing) s += (z(2) - mean[3]) * (z(2) - mean[3]) / 8.1e-7;
        CHECK_NEAR(objective(z), q - 3.0 * s, 1e-9);  // N = 7: -floor(7 / 2) = -3
    }
}

TEST(bayesian_three_parameters_leave_the_last_entry_out_of_max_change) {
    matrix<signed char> x =
        responses_of({{0, 1, 1}, {1, 0, 1}, {1, 1, 0}, {0, 0, 1}, {1, 1, 1}, {0, 1, 0}});
    const matrix<double> nodes = grid(9);
    std::vector<double> weights = normal_weights(nodes);
    std::vector<double> rw;
    dich::estimation fit(x, 1, 3, 1e-4, nodes, weights, rw, {}, matrix<double>(), true, false);
    dich::e_step(fit.data, 0);
    // The M-step reads slot 0 and writes slot 1, leaving both available for recomputing the
    // change.
    const double change = dich::m_step(fit.data, 0);
    double expected = 0.0;
    for (int j = 0; j < 3; ++j)
        for (long k = 0; k + 1 < fit.data.zeta[1][j].size(); ++k)
            expected = std::max(expected, std::fabs(fit.data.zeta[1][j](k) - fit.data.zeta[0][j](k)));
    // Exact equality is intended, as both sides take the largest of the same differences.
    // Including the last entry could give a larger maximum.
    CHECK(change == expected);
}

TEST(posterior_switches_to_log_space_where_the_sum_underflows) {
    // One item with P = 1e-10 at every node and enough copies that the
    // product sits just below or above the smallest normal double.
    for (int items : {30, 31, 40, 400}) {
        std::vector<std::vector<int>> rows{std::vector<int>(items, 1), std::vector<int>(items, 0)};
        matrix<signed char> x = responses_of(rows);
        matrix<double> nodes = grid(3);
        std::vector<double> weights{0.25, 0.5, 0.25};
        std::vector<double> rw;
        matrix<double> start(items, 3);
        // Slope 0 makes the nodes alike, and an intercept of -30 gives about 9e-14, which is
        // raised to the floor of 1e-10. The product is then 1e-300 for 30 items, 1e-310 for 31 and
        // zero in a double for 40 or 400.
        for (auto& row : start.rows) row = {0.0, -30.0, 0.0};
        dich::estimation fit(x, 1, 2, 1e-4, nodes, weights, rw, {}, start, false, true);
        dich::e_step(fit.data, 0);
        std::vector<double> post(3);
        // Patterns are sorted, so the all-zero row is pattern 0 although it was given second.
        quenmire::engine::pattern_posterior(fit.data, 1, post.data());  // the all-correct pattern
        const double log_p = std::log(dich::probability_floor);
        // The all-correct pattern carries the whole log-likelihood; the
        // other adds about -items * 1e-10.
        CHECK_NEAR(fit.log_likelihood(), items * log_p, 1e-9 * items);
        // Log space keeps about 13 significant digits at log sums near -700
        // and beyond: the terms are sums of hundreds of logarithms.
        CHECK_NEAR(post[0] + post[1] + post[2], 1.0, 1e-14);
        // A likelihood that is equal at every node leaves the posterior at the prior weights, so
        // the middle node keeps 0.5.
        CHECK_NEAR(post[1], 0.5, 1e-12);
    }
}

int main() { return harness::run_all(); }
