// Tests of the estimation engine through a toy item family that plugs in at
// the family seam, built without R.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/e_step.h"
#include "engine/em.h"
#include "engine/exact_counts.h"
#include "engine/latent_distribution.h"
#include "engine/latent_traits.h"
#include "engine/state.h"
#include "harness.h"
#include "inference/information.h"
#include "numeric/optimizer.h"
#include "numeric/pattern_table.h"
#include "numeric/squared_extrapolation.h"
#include "numeric/task_team.h"
#include "numeric/vector_kernels.h"

using quenmire::column_vector;
using quenmire::matrix;
namespace engine = quenmire::engine;

namespace {

// Items whose probability of a correct response does not depend on the
// trait: P = logistic(zeta(0)). The marginal likelihood then factorises and
// the maximum is the logit of each item's observed proportion correct.
class constant_family {
public:
    explicit constant_family(const engine::state& s) : s_(s) {}

    static double probability(const column_vector& z) { return 1.0 / (1.0 + std::exp(-z(0))); }

    void item_probabilities(int, const column_vector& z, double* rows) const {
        const double p = probability(z);
        for (int g = 0; g < s_.node_count; ++g) {
            rows[g] = 1.0 - p;
            rows[s_.node_count + g] = p;
        }
    }
    double objective(int item, const column_vector& z) const {
        const double p = probability(z);
        const double* wrong = s_.expected_counts.data() + s_.row_offset(item, 0);
        const double* right = s_.expected_counts.data() + s_.row_offset(item, 1);
        double q = 0.0;
        for (int g = 0; g < s_.node_count; ++g) q += right[g] * std::log(p) + wrong[g] * std::log(1 - p);
        return q;
    }
    void update(int item, const column_vector&, column_vector& x) const {
        quenmire::maximise([&](const column_vector& v) { return objective(item, v); }, x);
    }
    double change(int, const column_vector& old, const column_vector& x) const {
        return engine::largest_change(old, x, x.size());
    }
    double log_probability(int, const std::vector<double>&, const column_vector& z, int c) const {
        const double p = probability(z);
        return c ? std::log(p) : std::log(1 - p);
    }

private:
    const engine::state& s_;
};

// Responses coded 0/1, and 9 for a response left out.
engine::state toy_state(const std::vector<std::vector<int>>& rows) {
    matrix<signed char> x;
    for (const auto& row : rows) x.rows.emplace_back(row.begin(), row.end());
    engine::state s(1);
    std::vector<double> row_weights;
    engine::build_patterns(s, x, row_weights);
    for (double t : {-2.0, -1.0, 0.0, 1.0, 2.0}) s.nodes.rows.push_back({t});
    s.weights = {0.1, 0.2, 0.4, 0.2, 0.1};
    s.node_count = 5;
    engine::lay_out_tables(s, std::vector<int>(static_cast<std::size_t>(s.item_count), 2),
                           engine::count_scheme::every_category, [](int, signed char v) {
                               return v == 9 ? engine::missing_category : v;
                           });
    s.zeta[0].assign(static_cast<std::size_t>(s.item_count), column_vector(1));
    for (auto& z : s.zeta[0]) z = 0.0;
    return s;
}

}  // namespace

TEST(a_toy_family_plugs_into_the_engine) {
    // Item 1: 3 of 4 correct; item 2: 1 of 3 observed correct (one missing).
    engine::state s = toy_state({{1, 0}, {1, 9}, {0, 1}, {1, 0}});
    const constant_family family(s);
    engine::silent_progress progress;
    const engine::em_outcome out = engine::em(s, family, 1e-8, 500, progress);
    CHECK(out.reason == engine::stop_reason::converged);
    const std::vector<column_vector>& z = s.zeta[out.iterations % 3];
    CHECK_NEAR(z[0](0), std::log(3.0), 1e-5);
    CHECK_NEAR(z[1](0), std::log(0.5), 1e-5);

    // The missing response is left out of the likelihood: the closed form
    // has three terms for item 2, not four.
    engine::compute_probabilities(s, family, static_cast<int>(out.iterations % 3));
    const double expected = 3 * std::log(0.75) + std::log(0.25) + std::log(1.0 / 3) +
                            2 * std::log(2.0 / 3);
    CHECK_NEAR(engine::log_likelihood_from_table(s), expected, 1e-9);

    // The posterior does not move away from the prior: EAP is the prior mean.
    engine::eap_from_table(s);
    for (const column_vector& t : s.latent_traits) CHECK_NEAR(t(0), 0.0, 1e-12);
    // MAP is the prior mode whatever the responses.
    for (auto& t : s.latent_traits) t = 1.5;
    engine::map_search(s, family, static_cast<int>(out.iterations % 3));
    for (const column_vector& t : s.latent_traits) CHECK_NEAR(t(0), 0.0, 1e-3);
}

// The constant items with one parameter shared by a linked group.
class linked_constant_family : public constant_family {
public:
    using constant_family::constant_family;
    void update_linked(const std::vector<int>& group, const std::vector<column_vector>&,
                       std::vector<column_vector>& updated) const {
        column_vector v = updated[static_cast<std::size_t>(group.front())];
        quenmire::maximise(
            [&](const column_vector& c) {
                double q = 0.0;
                for (int i : group) q += objective(i, c);
                return q;
            },
            v);
        for (int i : group) updated[static_cast<std::size_t>(i)] = v;
    }
};

TEST(a_linked_group_is_updated_as_one_unit) {
    // Items 1 and 2 share their parameter: 4 correct of 7 observed between
    // them; item 3 is on its own, 1 of 4.
    engine::state s = toy_state({{1, 0, 0}, {1, 9, 0}, {0, 1, 1}, {1, 0, 0}});
    s.linked_items = {{0, 1}};
    const linked_constant_family family(s);
    engine::silent_progress progress;
    const engine::em_outcome out = engine::em(s, family, 1e-8, 500, progress);
    CHECK(out.reason == engine::stop_reason::converged);
    const std::vector<column_vector>& z = s.zeta[out.iterations % 3];
    CHECK_NEAR(z[0](0), std::log(4.0 / 3.0), 1e-5);
    // Ramsay's acceleration keeps the shared values equal to the last bit.
    CHECK(z[0](0) == z[1](0));
    CHECK_NEAR(z[2](0), std::log(1.0 / 3.0), 1e-5);
}

TEST(the_em_loop_reports_why_it_stopped) {
    engine::state s = toy_state({{1, 0}, {1, 1}, {0, 1}});
    const constant_family family(s);
    engine::silent_progress quiet;
    CHECK(engine::em(s, family, 1e-8, 2, quiet).reason == engine::stop_reason::iteration_limit);

    struct stop_now : engine::silent_progress {
        bool interrupted() { return true; }
    } stop;
    s.zeta[0].assign(2, column_vector(1));
    for (auto& z : s.zeta[0]) z = 0.0;
    s.zeta[1].clear();
    s.zeta[2].clear();
    const engine::em_outcome out = engine::em(s, family, 1e-8, 500, stop);
    CHECK(out.reason == engine::stop_reason::interrupted && out.iterations == 1);
}

// Items of equal difficulty whose correct response has probability
// logistic(theta + zeta(0)): with r of n observed responses correct the ML
// estimate is logit(r / n) - zeta(0) with SE 1 / sqrt(n P (1 - P)), and
// Warm's equation r - n P + (1 - 2 P) / 2 = 0 gives
// logit((r + 1/2) / (n + 1)) - zeta(0).
class shifted_family : public constant_family {
public:
    using constant_family::constant_family;
    double log_probability(int, const std::vector<double>& theta, const column_vector& z, int c) const {
        const double p = 1.0 / (1.0 + std::exp(-(theta[0] + z(0))));
        return c ? std::log(p) : std::log(1 - p);
    }
};

TEST(ml_and_wle_searches_find_the_closed_forms) {
    // Four items; rows with 1, 2 and 3 of 4 correct, 1 of 2 observed, all
    // correct, and no response.
    engine::state s = toy_state({{1, 0, 0, 0}, {1, 1, 0, 0}, {1, 1, 1, 0}, {1, 9, 0, 9},
                                 {1, 1, 1, 1}, {9, 9, 9, 9}});
    for (auto& z : s.zeta[0]) z = 0.5;
    const shifted_family family(s);
    const auto logit = [](double p) { return std::log(p / (1 - p)); };
    for (const engine::trait_estimator estimator :
         {engine::trait_estimator::maximum_likelihood, engine::trait_estimator::weighted_likelihood}) {
        s.latent_traits.assign(static_cast<std::size_t>(s.pattern_count), column_vector(1));
        for (auto& t : s.latent_traits) t = 0.0;
        std::vector<column_vector> se;
        std::vector<engine::trait_status> status;
        engine::newton_traits(s, family, 0, estimator, se, status);
        const bool ml = estimator == engine::trait_estimator::maximum_likelihood;
        for (int l = 0; l < s.pattern_count; ++l) {
            const signed char* c = s.categories_of(l);
            int r = 0, n = 0;
            for (int i = 0; i < 4; ++i)
                if (c[i] != engine::missing_category) {
                    ++n;
                    r += c[i];
                }
            const double theta = s.latent_traits[static_cast<std::size_t>(l)](0);
            const engine::trait_status how = status[static_cast<std::size_t>(l)];
            if (n == 0) {
                CHECK(how == engine::trait_status::unidentified && std::isnan(theta));
                continue;
            }
            if (ml && r == n) {
                CHECK(how == engine::trait_status::highest && theta == INFINITY);
                continue;
            }
            const double p = ml ? static_cast<double>(r) / n : (r + 0.5) / (n + 1);
            const double expected = logit(p) - 0.5;
            CHECK(how == engine::trait_status::finite);
            CHECK_NEAR(theta, expected, 1e-8);
            const double q = 1.0 / (1.0 + std::exp(-(expected + 0.5)));
            CHECK_NEAR(se[static_cast<std::size_t>(l)](0), 1 / std::sqrt(n * q * (1 - q)), 1e-7);
        }
    }
    // A family that does not depend on the trait has no ML estimate.
    for (auto& t : s.latent_traits) t = 0.0;
    std::vector<column_vector> se;
    std::vector<engine::trait_status> status;
    engine::newton_traits(s, constant_family(s), 0, engine::trait_estimator::maximum_likelihood, se, status);
    CHECK(status[0] == engine::trait_status::unidentified);
}

TEST(the_information_of_a_toy_family_has_its_closed_form) {
    // The likelihood factorises over the items: at the maximum, logit(p) of
    // each item's observed proportion, item i has information n_i p (1 - p)
    // and the items none between them.
    engine::state s = toy_state({{1, 0}, {1, 9}, {0, 1}, {1, 0}, {1, 1}});
    const constant_family family(s);
    std::vector<column_vector> zeta(2, column_vector(1));
    zeta[0] = std::log(4.0);         // 4 of 5 correct
    zeta[1] = std::log(2.0 / 2.0);   // 2 of 4 observed correct
    const double expected[2] = {5 * 0.8 * 0.2, 4 * 0.5 * 0.5};
    const auto never = [] { return false; };
    for (auto route : {quenmire::inference::hessian_route::louis,
                       quenmire::inference::hessian_route::gradient_differences}) {
        const quenmire::inference::information info =
            quenmire::inference::observed_information(s, family, zeta, route, true, never);
        CHECK(info.layout.size() == 2);
        for (int i = 0; i < 2; ++i) {
            CHECK_NEAR(-info.hessian[static_cast<std::size_t>(i * 3)], expected[i], 1e-7);
            CHECK_NEAR(info.gradient[static_cast<std::size_t>(i)], 0.0, 1e-8);
            // Bernoulli scores (x - p) squared add up to n p (1 - p) too.
            CHECK_NEAR(info.cross_products[static_cast<std::size_t>(i * 3)], expected[i], 1e-7);
        }
        CHECK_NEAR(info.hessian[1], 0.0, 1e-7);
        CHECK_NEAR(info.hessian[2], 0.0, 1e-7);
    }

    // A fixed item has no parameter; the interrupt hook stops the passes.
    s.fixed_items.insert(0);
    const quenmire::inference::information one = quenmire::inference::observed_information(
        s, family, zeta, quenmire::inference::hessian_route::louis, false, never);
    CHECK(one.layout.size() == 1 && one.layout.entries[0].item == 1);
    bool stopped = false;
    try {
        quenmire::inference::observed_information(s, family, zeta,
                                                  quenmire::inference::hessian_route::louis, true,
                                                  [] { return true; });
    } catch (const quenmire::inference::interrupted_error&) {
        stopped = true;
    }
    CHECK(stopped);
}

namespace {

// Dichotomous items whose probability of a correct response at node g is
// the fixed value (1 + i + g) / (3 + I + G), in the sparse layout of the
// given rows (one pattern per row; 9 marks a response left out).
engine::state sparse_toy(const std::vector<std::vector<int>>& rows, int first, int last) {
    engine::sparse_responses x;
    x.item_count = static_cast<int>(rows.front().size());
    x.start.push_back(0);
    for (int n = first; n < last; ++n) {
        for (int i = 0; i < x.item_count; ++i) {
            const int v = rows[static_cast<std::size_t>(n)][static_cast<std::size_t>(i)];
            if (v == 9) continue;
            x.items.push_back(i);
            x.categories.push_back(static_cast<signed char>(v));
        }
        x.start.push_back(x.items.size());
    }
    engine::state s(1);
    for (double t : {-2.0, -1.0, 0.0, 1.0, 2.0}) s.nodes.rows.push_back({t});
    s.weights = {0.1, 0.2, 0.4, 0.2, 0.1};
    s.node_count = 5;
    const int items = x.item_count;
    engine::lay_out_sparse_tables(s, std::move(x), std::vector<int>(static_cast<std::size_t>(items), 2));
    for (int i = 0; i < items; ++i)
        for (int g = 0; g < s.node_count; ++g) {
            const double p = (1.0 + i + g) / (3.0 + items + s.node_count);
            s.probabilities[s.row_offset(i, 1) + static_cast<std::size_t>(g)] = p;
            s.probabilities[s.row_offset(i, 0) + static_cast<std::size_t>(g)] = 1.0 - p;
        }
    return s;
}

const std::vector<std::vector<int>> toy_rows = {{1, 0, 9}, {1, 9, 1}, {0, 1, 1}, {9, 9, 0},
                                                {1, 1, 1}, {0, 0, 9}, {1, 0, 1}};

}  // namespace

TEST(the_sparse_layout_gives_the_posteriors_of_the_dense_layout) {
    engine::state dense = toy_state(toy_rows);
    engine::state sparse = sparse_toy(toy_rows, 0, 7);
    CHECK(sparse.pattern_count == 7 && sparse.pattern_rows.empty() && sparse.pattern_categories.empty());
    // The dense table has the same layout: copy the probabilities over.
    dense.probabilities = sparse.probabilities;
    engine::e_step_from_table(dense);
    engine::e_step_from_table(sparse);
    CHECK_NEAR(sparse.posterior_loglik, dense.posterior_loglik, 1e-12);
    CHECK_NEAR(engine::log_likelihood_from_table(sparse), engine::log_likelihood_from_table(dense), 1e-12);
    for (std::size_t k = 0; k < dense.expected_counts.size(); ++k)
        CHECK_NEAR(sparse.expected_counts[k], dense.expected_counts[k], 1e-12);
    // Each examinee's posterior is that of its pattern in the dense table.
    std::vector<double> mine(5), theirs(5);
    for (std::size_t l = 0; l < dense.pattern_rows.size(); ++l)
        for (int row : dense.pattern_rows.rows_of(l)) {
            engine::pattern_posterior(sparse, row, mine.data());
            engine::pattern_posterior(dense, static_cast<int>(l), theirs.data());
            for (int g = 0; g < 5; ++g)
                CHECK_NEAR(mine[static_cast<std::size_t>(g)], theirs[static_cast<std::size_t>(g)], 1e-15);
        }
    // The log-space products of the sparse layout (the fallback for
    // underflowing patterns) are the logs of the direct ones.
    engine::ensure_logs(sparse);
    std::vector<double> direct(5), logs(5);
    for (int n = 0; n < 7; ++n) {
        engine::pattern_products(sparse, n, direct.data());
        engine::log_pattern_products(sparse, n, logs.data());
        for (int g = 0; g < 5; ++g) CHECK_NEAR(logs[static_cast<std::size_t>(g)], std::log(direct[static_cast<std::size_t>(g)]), 1e-12);
    }
}

TEST(exact_counts_of_shards_add_up_to_those_of_the_whole_to_the_bit) {
    // Chunks of 2 examinees; the shards are cut at a multiple of 2.
    const int chunk = 2;
    engine::state whole = sparse_toy(toy_rows, 0, 7);
    engine::state left = sparse_toy(toy_rows, 0, 4);
    engine::state right = sparse_toy(toy_rows, 4, 7);
    std::vector<engine::exact_sum> all, a, b;
    engine::exact_workspace work;
    engine::exact_e_step_from_table(whole, chunk, work, all);
    engine::exact_e_step_from_table(left, chunk, work, a);
    engine::exact_e_step_from_table(right, chunk, work, b);
    CHECK_NEAR(left.posterior_loglik + right.posterior_loglik, whole.posterior_loglik, 1e-12);
    CHECK(all.size() == a.size() && a.size() == b.size());
    // Through the limbs that carry them between processes.
    std::vector<double> limbs_a(a.size() * engine::limbs_per_sum), limbs_b(b.size() * engine::limbs_per_sum);
    engine::to_limbs(a, limbs_a.data());
    engine::to_limbs(b, limbs_b.data());
    std::vector<engine::exact_sum> added(all.size(), 0);
    CHECK(engine::add_limbs(limbs_a.data(), added) && engine::add_limbs(limbs_b.data(), added));
    bool same = true;
    for (std::size_t k = 0; k < all.size(); ++k) same = same && added[k] == all[k];
    CHECK(same);
    // The counts equal those of the double E-step to rounding, and every
    // examinee adds its whole posterior once per observed response.
    std::vector<double> exact;
    engine::counts_from_exact(all, exact);
    engine::e_step_from_table(whole);
    double responses = 0.0;
    for (std::size_t k = 0; k < exact.size(); ++k) {
        CHECK_NEAR(exact[k], whole.expected_counts[k], 1e-12);
        responses += exact[k];
    }
    CHECK_NEAR(responses, 16.0, 1e-12);
    // A limb that is not a whole number in range is refused.
    limbs_a[1] = 0.5;
    CHECK(!engine::add_limbs(limbs_a.data(), added));
}

namespace {

// `examinees` random responses to `items` two-category items (about one in
// ten left out under every_category; the totals scheme needs every
// response) on a grid of `nodes` points over [-4, 4] with normal
// weights, and logistic probabilities that differ by item.
engine::state grid_state(int examinees, int items, int nodes, engine::count_scheme scheme) {
    std::mt19937 rng(20251222u);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    const double left_out = scheme == engine::count_scheme::every_category ? 0.1 : 0.0;
    matrix<signed char> x;
    for (int n = 0; n < examinees; ++n) {
        std::vector<signed char> row;
        for (int i = 0; i < items; ++i) row.push_back(u(rng) < left_out ? 9 : (u(rng) < 0.5 ? 1 : 0));
        x.rows.push_back(row);
    }
    engine::state s(1);
    std::vector<double> row_weights;
    engine::build_patterns(s, x, row_weights);
    double total = 0.0;
    for (int g = 0; g < nodes; ++g) {
        const double t = nodes > 1 ? -4.0 + 8.0 * g / (nodes - 1) : 0.0;
        s.nodes.rows.push_back({t});
        s.weights.push_back(std::exp(-0.5 * t * t));
        total += s.weights.back();
    }
    for (double& w : s.weights) w /= total;
    s.node_count = nodes;
    engine::lay_out_tables(s, std::vector<int>(static_cast<std::size_t>(s.item_count), 2), scheme,
                           [](int, signed char v) { return v == 9 ? engine::missing_category : v; });
    for (int i = 0; i < s.item_count; ++i)
        for (int g = 0; g < nodes; ++g) {
            const double p = 1.0 / (1.0 + std::exp(-(0.5 + 0.05 * i) * s.nodes.rows[static_cast<std::size_t>(g)][0] +
                                                   0.1 * (i % 7) - 0.3));
            s.probabilities[s.row_offset(i, 1) + static_cast<std::size_t>(g)] = p;
            s.probabilities[s.row_offset(i, 0) + static_cast<std::size_t>(g)] = 1.0 - p;
        }
    return s;
}

}  // namespace

TEST(the_e_step_on_large_grids_gives_the_direct_sums_at_any_team_size) {
    // Grids that fit one pass over the nodes and grids whose table is
    // handled in several segments of nodes (with a ragged last one), under
    // both counting schemes (with and without missing responses), posteriors
    // in one tile and in several; teams whose node blocks differ in width.
    struct grid_case {
        int examinees;
        int items;
        int nodes;
        engine::count_scheme scheme;
    };
    const std::vector<grid_case> cases = {
        {80, 5, 7, engine::count_scheme::every_category},
        {80, 40, 61, engine::count_scheme::totals_and_upper_categories},
        {80, 40, 700, engine::count_scheme::every_category},
        {80, 40, 700, engine::count_scheme::totals_and_upper_categories},
        {80, 12, 2501, engine::count_scheme::totals_and_upper_categories},
        {2000, 12, 2501, engine::count_scheme::every_category},
        {3000, 40, 61, engine::count_scheme::totals_and_upper_categories},
        {3000, 40, 61, engine::count_scheme::every_category},
    };
    for (const grid_case& c : cases) {
        engine::state s = grid_state(c.examinees, c.items, c.nodes, c.scheme);
        const int g_count = s.node_count;
        // The direct computation: each pattern's products, its likelihood
        // and posterior, and its share of every category's counts.
        std::vector<double> counts(s.table_rows() * static_cast<std::size_t>(g_count), 0.0);
        std::vector<double> totals(static_cast<std::size_t>(g_count), 0.0);
        std::vector<double> loglik(static_cast<std::size_t>(s.pattern_count), 0.0);
        std::vector<double> post(static_cast<std::size_t>(g_count));
        for (int l = 0; l < s.pattern_count; ++l) {
            for (int g = 0; g < g_count; ++g) post[static_cast<std::size_t>(g)] = s.weights[static_cast<std::size_t>(g)];
            s.for_each_response(l, [&](int i, int k) {
                for (int g = 0; g < g_count; ++g)
                    post[static_cast<std::size_t>(g)] *= s.probabilities[s.row_offset(i, k) + static_cast<std::size_t>(g)];
            });
            double sum = 0.0;
            for (double v : post) sum += v;
            loglik[static_cast<std::size_t>(l)] = std::log(sum);
            const double f = s.frequencies[static_cast<std::size_t>(l)];
            for (int g = 0; g < g_count; ++g) totals[static_cast<std::size_t>(g)] += f * post[static_cast<std::size_t>(g)] / sum;
            s.for_each_response(l, [&](int i, int k) {
                for (int g = 0; g < g_count; ++g)
                    counts[s.row_offset(i, k) + static_cast<std::size_t>(g)] += f * post[static_cast<std::size_t>(g)] / sum;
            });
        }
        // The E-steps: one running sum per count (0), the chunks' sums (1:
        // one chunk for the small cases, more chunks than threads for the
        // large ones, whose team also adds up the chunks' buffers), and the
        // exact sums of the every-category scheme in chunks of 100 and of
        // 1000 patterns (2, 3: on 2501 nodes, three tiles in two buffers
        // that the team fills and adds at once, and two tiles of one chunk
        // in one buffer).
        if (c.examinees >= 2000) CHECK(engine::chunks_of(s).chunks > 8);
        for (int kind = 0; kind < 4; ++kind) {
            if (kind >= 2 && c.scheme != engine::count_scheme::every_category) continue;
            std::vector<double> first_counts, first_totals, first_loglik;
            const int previous = harness::set_threads(1);
            engine::exact_workspace work;
            std::vector<engine::exact_sum> sums;
            // Every team, with the generic kernels and with the processor's
            // widest (the same where it has no AVX2).
            for (int run = 0; run < 6; ++run) {
                const int team = std::vector<int>{1, 3, 8}[static_cast<std::size_t>(run % 3)];
                quenmire::use_generic_kernels(run < 3);
                harness::set_threads(team);
                std::fill(s.expected_counts.begin(), s.expected_counts.end(), -1.0);
                std::fill(s.pattern_loglik.begin(), s.pattern_loglik.end(), 0.0);
                if (kind == 0) {
                    engine::e_step_from_table(s);
                } else if (kind == 1) {
                    engine::chunked_e_step_from_table(s);
                } else {
                    engine::exact_e_step_from_table(s, kind == 2 ? 100 : 1000, work, sums);
                    engine::counts_from_exact(sums, s.expected_counts);
                }
                for (int l = 0; l < s.pattern_count; ++l)
                    CHECK_NEAR(s.pattern_loglik[static_cast<std::size_t>(l)], loglik[static_cast<std::size_t>(l)], 1e-10);
                for (std::size_t k = 0; k < counts.size(); ++k) CHECK_NEAR(s.expected_counts[k], counts[k], 1e-10);
                if (c.scheme == engine::count_scheme::totals_and_upper_categories)
                    for (int g = 0; g < g_count; ++g)
                        CHECK_NEAR(s.totals[static_cast<std::size_t>(g)], totals[static_cast<std::size_t>(g)], 1e-10);
                // The counts do not depend on the team, to the bit.
                if (first_counts.empty()) {
                    first_counts = s.expected_counts;
                    first_totals = s.totals;
                    first_loglik = s.pattern_loglik;
                } else {
                    CHECK(s.expected_counts == first_counts);
                    CHECK(s.totals == first_totals);
                    CHECK(s.pattern_loglik == first_loglik);
                }
            }
            quenmire::use_generic_kernels(false);
            harness::set_threads(previous);
        }
    }
}

TEST(the_pattern_table_orders_patterns_and_rows_as_an_ordered_map_does) {
    // Columns of every width the row keys pack: constant, one bit, missing
    // (-1) beside categories, the whole signed byte range, and enough
    // columns that the keys take several words; enough rows that the sort
    // runs on the team.
    struct table_case {
        int rows, items, lowest, highest;
    };
    const table_case cases[] = {{1, 1, 0, 0}, {50, 3, 0, 1}, {400, 10, -1, 4}, {300, 70, 0, 1},
                                {300, 9, -128, 127}, {200, 140, -1, 2}, {60, 5, 3, 3},
                                {20000, 12, -1, 2}, {5000, 70, 0, 1}};
    std::mt19937 random(20);
    for (const table_case& c : cases) {
        matrix<signed char> x(c.rows, c.items);
        std::uniform_int_distribution<int> code(c.lowest, c.highest);
        for (auto& row : x.rows)
            for (auto& v : row) v = static_cast<signed char>(code(random));
        // Repeat some rows so that patterns have several rows.
        for (int r = 1; r < c.rows; r += 3) x.rows[static_cast<std::size_t>(r)] = x.rows[static_cast<std::size_t>(r) / 2];
        std::vector<double> weights;
        for (int r = 0; r < c.rows; ++r) weights.push_back(1.0 + r % 4);
        std::map<std::vector<signed char>, std::vector<int>> reference;
        for (int r = 0; r < c.rows; ++r) reference[x.rows[static_cast<std::size_t>(r)]].push_back(r);

        quenmire::pattern_row_lists lists;
        matrix<signed char> patterns;
        std::vector<double> frequencies;
        quenmire::build_pattern_table(x, weights, lists, patterns, frequencies);
        CHECK(lists.size() == reference.size() && patterns.rows.size() == reference.size());
        std::size_t l = 0;
        for (const auto& entry : reference) {
            if (l >= lists.size()) break;
            const auto rows = lists.rows_of(l);
            CHECK(patterns.rows[l] == entry.first);
            CHECK(std::vector<int>(rows.begin(), rows.end()) == entry.second);
            double f = 0.0;
            for (int r : entry.second) f += 1.0 / weights[static_cast<std::size_t>(r)];
            CHECK(frequencies[l] == f);
            ++l;
        }
    }
    // No rows: no patterns; rows of different lengths are refused.
    quenmire::pattern_row_lists lists;
    matrix<signed char> patterns;
    std::vector<double> frequencies, weights;
    quenmire::build_pattern_table(matrix<signed char>(), weights, lists, patterns, frequencies);
    CHECK(lists.empty() && patterns.rows.empty() && frequencies.empty());
    matrix<signed char> ragged(2, 3);
    ragged.rows[1].push_back(0);
    CHECK_THROWS(quenmire::build_pattern_table(ragged, weights, lists, patterns, frequencies),
                 std::invalid_argument);
}

TEST(the_latent_step_recovers_the_normal_distribution_behind_the_node_totals) {
    // Node totals of a correlated normal distribution on a coarse, narrow
    // grid: the exact M-step on the grid returns its parameters, where the
    // moments of the totals would be off by the grid's truncation.
    engine::state s(2);
    for (double a : {-2.0, -1.0, 0.0, 1.0, 2.0})
        for (double b : {-2.0, -1.0, 0.0, 1.0, 2.0}) s.nodes.rows.push_back({a, b});
    s.node_count = 25;
    s.weights.assign(25, 1.0 / 25);
    engine::latent_distribution truth(2, 1);
    truth.parameters[0](0) = 0.3;
    truth.parameters[0](1) = -0.2;
    truth.parameters[0](2) = std::log(1.3);
    truth.parameters[0](3) = std::log(0.8);
    truth.parameters[0](4) = std::atanh(0.5);
    std::vector<double> target(25);
    truth.node_weights(truth.parameters[0], s.nodes, target.data());
    // No item rows; the one group's totals are the only row of counts.
    s.category_offset = {0};
    s.group_rows = 1;
    s.expected_counts.assign(25, 0.0);
    for (int g = 0; g < 25; ++g) s.expected_counts[static_cast<std::size_t>(g)] = 500.0 * target[static_cast<std::size_t>(g)];

    // The weights are the bivariate normal density, normalised.
    std::vector<double> mean, cov;
    truth.moments(0, mean, cov);
    CHECK_NEAR(cov[0], 1.69, 1e-12);
    CHECK_NEAR(cov[3], 0.64, 1e-12);
    CHECK_NEAR(cov[1], 0.5 * 1.3 * 0.8, 1e-12);
    double total = 0.0;
    const double ratio = target[0] / std::exp(truth.log_density(0, s.nodes.rows[0]));
    for (int g = 0; g < 25; ++g) {
        const double density = std::exp(truth.log_density(0, s.nodes.rows[static_cast<std::size_t>(g)]));
        CHECK_NEAR(target[static_cast<std::size_t>(g)] / density, ratio, 1e-12);
        total += target[static_cast<std::size_t>(g)];
    }
    CHECK_NEAR(total, 1.0, 1e-12);

    engine::latent_distribution latent(2, 1);
    for (char& f : latent.free[0]) f = 1;
    const double change = latent.step(s);
    CHECK(change > 0.1);
    for (long e = 0; e < 5; ++e) CHECK_NEAR(latent.parameters[0](e), truth.parameters[0](e), 1e-4);
    // The state's weights are the new distribution's.
    for (int g = 0; g < 25; ++g) CHECK_NEAR(s.weights[static_cast<std::size_t>(g)], target[static_cast<std::size_t>(g)], 1e-6);

    // Nothing free: nothing moves.
    engine::latent_distribution fixed(2, 1);
    CHECK_NEAR(fixed.step(s), 0.0, 0.0);
    CHECK_NEAR(fixed.parameters[0](4), 0.0, 0.0);
}


TEST(squared_extrapolation_fits_its_step_to_the_rate_of_the_sequence) {
    // Item 0 moves towards 6 at rate 0.75 (p0 = 0, p1 = 1.5, p2 = 2.625, so
    // r = 1.5, v = -0.375 and a = 4); item 1 is held fixed; item 2 has a
    // free entry on the same path and a fixed one. At a = 4 a linear
    // sequence lands on its limit.
    struct extrapolation_case {
        double longest;
        double expected;  // item 0 and item 2's free entry in slot `from`
    };
    const std::vector<extrapolation_case> cases = {
        {16.0, 6.0},                                    // a = 4: the limit
        {2.0, 0.0 + 2 * 2.0 * 1.5 + 4.0 * -0.375},     // bounded at 2
        {1.0, 2.625},                                   // bounded at 1: p2
    };
    const auto item = [](std::initializer_list<double> v) {
        column_vector z(static_cast<long>(v.size()));
        long k = 0;
        for (double x : v) z(k++) = x;
        return z;
    };
    for (int from = 0; from < 3; ++from) {
        for (const extrapolation_case& t : cases) {
            quenmire::parameter_history h;
            h[static_cast<std::size_t>(from)] = {item({0.0}), item({5.0}), item({0.0, 7.0})};
            h[static_cast<std::size_t>((from + 1) % 3)] = {item({1.5}), item({5.0}), item({1.5, 7.0})};
            h[static_cast<std::size_t>((from + 2) % 3)] = {item({2.625}), item({5.0}), item({2.625, 7.0})};
            const std::vector<std::vector<char>> free = {{1}, {1}, {1, 0}};
            const double a = quenmire::squared_extrapolation(h, from, {1}, &free, t.longest);
            const std::vector<column_vector>& p = h[static_cast<std::size_t>(from)];
            CHECK_NEAR(a, std::min(4.0, t.longest), 1e-12);
            CHECK_NEAR(p[0](0), t.expected, 1e-12);
            CHECK_NEAR(p[2](0), t.expected, 1e-12);
            CHECK(p[1](0) == 5.0 && p[2](1) == 7.0);
            // Further entries on the same path move along with one step
            // length; with the items at rest, theirs alone sets it.
            for (bool items_move : {true, false}) {
                quenmire::parameter_history g;
                for (int k = 0; k < 3; ++k) {
                    const double x = k == 0 ? 0.0 : k == 1 ? 1.5 : 2.625;
                    g[static_cast<std::size_t>((from + k) % 3)] = {item({items_move ? x : 3.0})};
                }
                quenmire::extra_history extra;
                extra[static_cast<std::size_t>(from)] = {0.0, -2.0};
                extra[static_cast<std::size_t>((from + 1) % 3)] = {1.5, -2.0};
                extra[static_cast<std::size_t>((from + 2) % 3)] = {2.625, -2.0};
                const double b = quenmire::squared_extrapolation(g, extra, from, {}, nullptr, t.longest);
                CHECK_NEAR(b, std::min(4.0, t.longest), 1e-12);
                CHECK_NEAR(extra[static_cast<std::size_t>(from)][0], t.expected, 1e-12);
                CHECK(extra[static_cast<std::size_t>(from)][1] == -2.0);
                CHECK_NEAR(g[static_cast<std::size_t>(from)][0](0), items_move ? t.expected : 3.0, 1e-12);
            }
        }
    }
    // Nothing moved, or a sequence that slows down (a < 1): p2, to the bit.
    for (double p1 : {0.1, 0.3}) {
        quenmire::parameter_history h;
        h[0] = {item({0.1})};
        h[1] = {item({p1})};
        h[2] = {item({0.1 + 3 * (p1 - 0.1)})};
        const double p2 = h[2][0](0);
        CHECK(quenmire::squared_extrapolation(h, 0, {}, nullptr, 64.0) == 1.0);
        CHECK(h[0][0](0) == p2);
    }
}

namespace {

// Items whose EM step is a contraction towards a target: one parameter,
// moved a fraction `rate` of the way back from the target each M-step, as
// an EM sequence near its limit. The E-step is left to the test.
class contraction_family {
public:
    contraction_family(double target, double rate) : target_(target), rate_(rate) {}
    void update(int, const column_vector& old, column_vector& x) const {
        x(0) = target_ + rate_ * (old(0) - target_);
    }
    double change(int, const column_vector& old, const column_vector& x) const {
        return engine::largest_change(old, x, x.size());
    }

private:
    double target_, rate_;
};

engine::state contraction_state(double start) {
    engine::state s(1);
    s.item_count = 2;
    s.node_count = 1;
    s.zeta[0] = {column_vector(1), column_vector(1)};
    for (column_vector& z : s.zeta[0]) z = start;
    return s;
}

}  // namespace

TEST(squared_em_reaches_the_limit_and_falls_back_on_a_refused_step) {
    const double target = 1.0, rate = 0.9, start = 0.0;
    const contraction_family family(target, rate);
    engine::fixed_latent_distribution fixed;
    engine::silent_progress quiet;
    const auto distance = [&](const engine::state& s, int slot) {
        double d = 0.0;
        for (const column_vector& z : s.zeta[static_cast<std::size_t>(slot)]) d += (z(0) - target) * (z(0) - target);
        return d;
    };

    // The log-likelihood rises towards the target: the extrapolated points
    // are taken and the limit is reached in far fewer iterations than the
    // plain sequence needs (log 1e-10 / log 0.9, about 219).
    engine::state s = contraction_state(start);
    const engine::em_outcome fast = engine::em_loop(
        s, family, 1e-10, 500, quiet, [&](int slot) { s.posterior_loglik = -distance(s, slot); }, fixed,
        engine::acceleration::squared);
    CHECK(fast.reason == engine::stop_reason::converged);
    CHECK(fast.iterations < 40);
    for (const column_vector& z : s.zeta[fast.iterations % 3]) CHECK_NEAR(z(0), target, 1e-9);

    // An E-step that finds every new point worse refuses each extrapolated
    // one: the sequence is then the plain one, target + rate^n (start -
    // target) after n iterations, up to its iteration limit.
    engine::state t = contraction_state(start);
    double worse = 0.0;
    const engine::em_outcome plain = engine::em_loop(
        t, family, 1e-10, 25, quiet, [&](int) { t.posterior_loglik = worse -= 1.0; }, fixed,
        engine::acceleration::squared);
    CHECK(plain.reason == engine::stop_reason::iteration_limit && plain.iterations == 25);
    for (const column_vector& z : t.zeta[plain.iterations % 3])
        CHECK_NEAR(z(0), target + std::pow(rate, 25) * (start - target), 1e-12);
}

TEST(the_task_team_runs_every_task_once_and_carries_exceptions_out) {
    // Teams smaller and larger than the job, one after the other on the same
    // helpers, and a job started inside a task (run on that task's thread).
    for (int team : {1, 2, 4, 16}) {
        for (int tasks : {0, 1, 7, 200}) {
            std::vector<std::atomic<int>> runs(static_cast<std::size_t>(tasks));
            for (auto& r : runs) r.store(0);
            std::atomic<int> inner{0};
            quenmire::run_tasks(tasks, team, [&](int t) {
                runs[static_cast<std::size_t>(t)].fetch_add(1);
                quenmire::run_tasks(3, team, [&](int) { inner.fetch_add(1); });
            });
            bool once = true;
            for (auto& r : runs) once = once && r.load() == 1;
            CHECK(once);
            CHECK(inner.load() == 3 * tasks);
        }
    }
    // The first exception of a job reaches the caller through the trap, and
    // the other tasks still run.
    quenmire::exception_trap trap;
    std::atomic<int> done{0};
    quenmire::run_tasks(50, 4, [&](int t) {
        trap.run([&] {
            if (t % 10 == 3) throw std::runtime_error("task failed");
            done.fetch_add(1);
        });
    });
    bool thrown = false;
    try {
        trap.rethrow();
    } catch (const std::runtime_error& e) {
        thrown = std::string(e.what()) == "task failed";
    }
    CHECK(thrown);
    CHECK(done.load() == 45);
}

int main() { return harness::run_all(); }
