// Unit tests of the standard routine's item kinds: the analytic gradients
// of the M-step objective against central differences of the objective,
// on the search scales too, and the masked search they drive.

#include <cmath>
#include <cstdio>
#include <vector>

#include "harness.h"
#include "engine/state.h"
#include "standard/description.h"
#include "standard/family.h"
#include "standard/kind.h"

using namespace quenmire;
using namespace quenmire::standard;

namespace {

// One item of `categories` categories on a grid of 7 points per dimension
// (d = 1 or 2), with positive expected counts that follow no model.
engine::state one_item_state(int dims, int categories) {
    engine::state s(dims);
    const double points[] = {-3.0, -2.0, -1.0, 0.0, 1.0, 2.0, 3.0};
    for (double t : points) {
        if (dims == 1) {
            // One dimension gives 7 nodes. Two dimensions pair each point with each other point, 7
            // * 7 = 49 nodes, with the second coordinate running fastest.
            s.nodes.rows.push_back({t});
        } else {
            for (double v : points) s.nodes.rows.push_back({t, v});
        }
    }
    s.node_count = static_cast<int>(s.nodes.rows.size());
    s.item_count = 1;
    s.categories = {categories};
    // Offsets of the first category of each item, with the total closing the list, so a single
    // item needs two entries.
    s.category_offset = {0, categories};
    unsigned seed = 12345u;
    // Categories are the outer loop, so the count of category c at node g sits at index c *
    // node_count + g. With 7 nodes, category 1 starts at index 7.
    for (int c = 0; c < categories; ++c)
        for (int g = 0; g < s.node_count; ++g) {
            // Unsigned arithmetic wraps by definition, so the sequence, and with it every count,
            // is the same on each run.
            seed = seed * 1103515245u + 12345u;
            // The remainder runs from 0 to 999, so counts lie between 0.5 and 20.48 and no
            // category is ever empty at a node.
            s.expected_counts.push_back(0.5 + static_cast<double>((seed >> 8) % 1000) / 50.0);
        }
    return s;
}

struct gradient_case {
    const char* name;
    item_kind kind;
    int dims;
    int categories;
    // Slopes come first, one per dimension, then the kind's other parameters. Where free and
    // prior_sd are not empty they run parallel to this vector, entry by entry.
    std::vector<double> zeta;
    std::vector<char> free;        // empty: every entry free
    std::vector<double> prior_sd;  // empty: no prior; prior means are 0.3
};

const std::vector<gradient_case>& gradient_cases() {
    static const std::vector<gradient_case> cases = {
        {"2PL", item_kind_named("logistic"), 1, 2, {1.3, -0.4}, {}, {}},
        {"2PL in 2 dimensions, prior on the slope", item_kind_named("logistic"), 2, 2, {0.8, -0.5, 0.2}, {}, {1.5, 0.0, 0.0}},
        {"2PL in 2 dimensions, second slope fixed", item_kind_named("logistic"), 2, 2, {0.8, -0.5, 0.2}, {1, 0, 1}, {}},
        {"3PL, prior on the guessing logit", item_kind_named("guessing"), 1, 2, {1.6, 0.3, -1.2}, {}, {0.0, 0.0, 1.0}},
        {"4PL", item_kind_named("four_parameter"), 1, 2, {1.4, 0.2, -1.5, 1.8}, {}, {}},
        {"graded, 4 categories", item_kind_named("graded"), 1, 4, {1.1, 1.5, 0.1, -1.2}, {}, {}},
        {"graded in 2 dimensions, slope fixed", item_kind_named("graded"), 2, 3, {0.9, 0.4, 0.7, -0.6}, {0, 1, 1, 1}, {}},
        {"graded, one intercept fixed", item_kind_named("graded"), 1, 4, {1.1, 1.5, 0.1, -1.2}, {1, 1, 0, 1}, {2.0, 1.0, 0.0, 0.0}},
        {"generalized partial credit", item_kind_named("partial_credit"), 1, 4, {0.9, 0.6, -0.3, -0.8}, {}, {1.0, 0.0, 0.0, 0.0}},
        {"generalized partial credit in 2 dimensions, second slope fixed", item_kind_named("partial_credit"), 2, 3, {0.7, 0.4, 0.5, -0.6}, {1, 0, 1, 1}, {}},
        {"rating scale", item_kind_named("rating_scale"), 1, 4, {1.2, 0.3, 0.5, 0.0, -0.7}, {}, {}},
        {"nominal in 2 dimensions", item_kind_named("nominal"), 2, 3, {0.5, 0.2, 1.1, -0.3, 0.4, -0.6}, {}, {}},
        {"sequential, 4 categories, out-of-order steps", item_kind_named("sequential"), 1, 4, {1.2, 1.0, -0.2, 0.4}, {}, {}},
        {"sequential in 2 dimensions, slope fixed, prior", item_kind_named("sequential"), 2, 3, {0.8, 0.3, 0.5, -0.7}, {1, 0, 1, 1}, {1.0, 0.0, 0.0, 2.0}},
    };
    return cases;
}

model_description description_of(const gradient_case& c) {
    model_description m;
    m.dims = c.dims;
    item_description item;
    item.kind = c.kind;
    item.categories = c.categories;
    // The mask is always written out in full here, because the update test later reads it entry by
    // entry from the description.
    item.free = c.free.empty() ? std::vector<char>(c.zeta.size(), 1) : c.free;
    if (!c.prior_sd.empty()) {
        item.prior_sd = c.prior_sd;
        item.prior_mean.assign(c.prior_sd.size(), 0.3);
    }
    m.items.push_back(item);
    return m;
}

column_vector vector_of(const std::vector<double>& v) {
    column_vector x(static_cast<long>(v.size()));
    for (std::size_t k = 0; k < v.size(); ++k) x(static_cast<long>(k)) = v[k];
    return x;
}

// Central differences of f at x, step 1e-5.
template <typename F>
column_vector central_differences(const F& f, const column_vector& x) {
    // The truncation error shrinks with h squared, while rounding error grows as h gets smaller;
    // this step keeps both under the tolerance of check_gradient. For f = x * x at x = 3 the
    // quotient is (9.0000600001 - 8.9999400001) / 0.00002 = 6.
    const double h = 1e-5;
    column_vector g(x.size());
    column_vector y = x;
    for (long k = 0; k < x.size(); ++k) {
        y(k) = x(k) + h;
        const double up = f(y);
        y(k) = x(k) - h;
        const double down = f(y);
        // Restored from x rather than by adding h back, which could leave a rounding error in this
        // entry while the next ones are differenced.
        y(k) = x(k);
        g(k) = (up - down) / (2.0 * h);
    }
    return g;
}

void check_gradient(const char* name, const column_vector& analytic, const column_vector& numeric) {
    CHECK(analytic.size() == numeric.size());
    // Stopping at the shorter vector keeps the indexing in range even when the sizes differ. The
    // tolerance is absolute near zero and relative for large entries: a numeric value of 200
    // allows a gap of about 0.002. Writing the test as a negated <= makes a NaN count as a
    // mismatch.
    for (long k = 0; k < analytic.size() && k < numeric.size(); ++k)
        if (!(std::fabs(analytic(k) - numeric(k)) <= 1e-5 * (1.0 + std::fabs(numeric(k))))) {
            std::printf("  %s, entry %ld: %.10g vs %.10g\n", name, k, analytic(k), numeric(k));
            CHECK(std::fabs(analytic(k) - numeric(k)) <= 1e-5 * (1.0 + std::fabs(numeric(k))));
        }
}

// The state, description and family of one case, built in that order (the
// family keeps references to the other two).
struct one_item {
    engine::state s;
    model_description m;
    family f;
    column_vector zeta;
    explicit one_item(const gradient_case& c)
        : s(one_item_state(c.dims, c.categories)), m(description_of(c)), f(s, m), zeta(vector_of(c.zeta)) {}
};

}  // namespace

TEST(analytic_gradients_match_central_differences_of_the_objective) {
    for (const gradient_case& c : gradient_cases()) {
        const one_item fixture(c);
        const family& f = fixture.f;
        const column_vector& zeta = fixture.zeta;
        column_vector g;
        const double q = f.objective_gradient(0, zeta, g);
        CHECK_NEAR(q, f.objective(0, zeta), 1e-9 * std::fabs(q));
        // The differences move every entry, fixed ones included, so the gradient must give the
        // true derivative there too and not a zero put in by the mask.
        check_gradient(c.name, g, central_differences([&](const column_vector& v) { return f.objective(0, v); }, zeta));
    }
}

TEST(analytic_hessians_match_central_differences_of_the_gradient) {
    int with_hessian = 0;
    for (const gradient_case& c : gradient_cases()) {
        // Kinds without an analytic Hessian are skipped; the count checked at the end stops the
        // test from passing with nothing compared.
        if (!kind_of(c.kind).has_hessian()) continue;
        ++with_hessian;
        const one_item fixture(c);
        const family& f = fixture.f;
        const column_vector& zeta = fixture.zeta;
        column_vector g;
        column_vector g_alone;
        small_matrix h;
        const double q = f.objective_hessian(0, zeta, g, h);
        CHECK_NEAR(q, f.objective_gradient(0, zeta, g_alone), 1e-9 * std::fabs(q));
        check_gradient(c.name, g, g_alone);
        for (long j = 0; j < zeta.size(); ++j) {
            // Differencing gradient entry j along each parameter gives column j of the Hessian.
            // All columns are compared in full, so both triangles of h must be filled in.
            const column_vector column = central_differences(
                [&](const column_vector& v) {
                    column_vector gv;
                    f.objective_gradient(0, v, gv);
                    return gv(j);
                },
                zeta);
            check_gradient(c.name, dlib::colm(h, j), column);
        }
    }
    CHECK(with_hessian > 0);
}

TEST(the_numerical_default_gradient_matches_the_analytic_one) {
    // kind's own default, called past the override, on a kind whose
    // analytic gradient the test above checks.
    const gradient_case& c = gradient_cases()[5];
    const engine::state s = one_item_state(c.dims, c.categories);
    const column_vector zeta = vector_of(c.zeta);
    column_vector analytic;
    column_vector numeric;
    const kind& k = kind_of(item_kind_named("graded"));
    k.expected_log_likelihood_gradient(s, 0, zeta, analytic);
    const double q = k.kind::expected_log_likelihood_gradient(s, 0, zeta, numeric);
    CHECK_NEAR(q, k.expected_log_likelihood(s, 0, zeta), 0.0);
    check_gradient("default", numeric, analytic);
}

TEST(the_graded_search_scale_gradient_is_the_chain_rule) {
    const gradient_case& c = gradient_cases()[5];
    const engine::state s = one_item_state(c.dims, c.categories);
    const model_description m = description_of(c);
    const family f(s, m);
    const kind& k = kind_of(item_kind_named("graded"));
    const shape sh{c.dims, c.categories};
    const column_vector zeta = vector_of(c.zeta);
    column_vector u;
    CHECK(k.to_search_scale(sh, std::vector<char>(c.zeta.size(), 1), zeta, u));
    column_vector x = zeta;
    const auto on_scale = [&](const column_vector& v) {
        k.from_search_scale(sh, v, x);
        return f.objective(0, x);
    };
    column_vector gx;
    column_vector gu;
    k.from_search_scale(sh, u, x);
    f.objective_gradient(0, x, gx);
    k.search_scale_gradient(sh, u, gx, gu);
    check_gradient("graded search scale", gu, central_differences(on_scale, u));
}

TEST(the_update_reaches_a_stationary_point_of_the_free_entries) {
    for (const gradient_case& c : gradient_cases()) {
        const one_item fixture(c);
        const family& f = fixture.f;
        const column_vector& start = fixture.zeta;
        const model_description& m = fixture.m;
        column_vector x = start;
        f.update(0, start, x);
        column_vector g;
        f.objective_gradient(0, x, g);
        CHECK(f.objective(0, x) >= f.objective(0, start));
        const std::vector<char>& free = m.items[0].free;
        // Newton steps on an exact Hessian stop within a relative gain of
        // 1e-13 of the maximiser: the Newton step left over the free
        // entries is then below 1e-6. The searches on the gradient alone
        // stop earlier; their gradient is checked instead.
        const bool newton = kind_of(c.kind).has_hessian();
        std::vector<long> on;
        for (long k = 0; k < x.size(); ++k) {
            if (!free[static_cast<std::size_t>(k)])
                CHECK(x(k) == start(k));
            else
                on.push_back(k);
        }
        column_vector left(static_cast<long>(on.size()));
        for (std::size_t j = 0; j < on.size(); ++j) left(static_cast<long>(j)) = g(on[j]);
        // The rating scale kind with every entry free has a location that
        // the thresholds also move (a flat direction of the objective):
        // where the Hessian over the free entries is singular, there is no
        // Newton step to measure, and the gradient must vanish instead.
        bool singular = false;
        if (newton) {
            small_matrix h;
            f.objective_hessian(0, x, g, h);
            small_matrix sub(static_cast<long>(on.size()), static_cast<long>(on.size()));
            for (std::size_t i = 0; i < on.size(); ++i)
                for (std::size_t j = 0; j < on.size(); ++j)
                    sub(static_cast<long>(i), static_cast<long>(j)) = h(on[i], on[j]);
            const column_vector eigen = dlib::real(dlib::eigenvalue_decomposition<small_matrix>(
                                                        dlib::make_symmetric(-sub)).get_eigenvalues());
            singular = dlib::min(eigen) < 1e-10 * dlib::max(eigen);
            if (!singular) left = dlib::inv(-sub) * left;
        }
        const double bound = newton ? 1e-6 : 1e-2;
        for (std::size_t j = 0; j < on.size(); ++j) {
            if (std::fabs(left(static_cast<long>(j))) < bound) continue;
            std::printf("  %s, entry %ld: %s %.3g at the update\n", c.name, on[j],
                        newton && !singular ? "Newton step" : "gradient", left(static_cast<long>(j)));
            CHECK(std::fabs(left(static_cast<long>(j))) < bound);
        }
    }
}

TEST(linked_items_share_one_gradient) {
    // Two 2PL items with one shared slope: the update ends where the sum of
    // their slope derivatives vanishes, not each alone.
    engine::state s(1);
    for (double t : {-2.0, -1.0, 0.0, 1.0, 2.0}) s.nodes.rows.push_back({t});
    s.node_count = 5;
    s.item_count = 2;
    s.categories = {2, 2};
    s.category_offset = {0, 2, 4};
    s.expected_counts = {8, 6, 4, 2, 1, 1, 3, 5, 7, 9, 9, 8, 5, 3, 1, 1, 1, 4, 6, 8};
    model_description m;
    for (int i = 0; i < 2; ++i) {
        item_description item;
        item.kind = item_kind_named("logistic");
        item.free = {1, 1};
        item.shared = {7, 0};
        m.items.push_back(item);
    }
    const family f(s, m);
    CHECK(f.linked_groups().size() == 1);
    std::vector<column_vector> current(2, vector_of({1.0, 0.0}));
    std::vector<column_vector> updated = current;
    f.update_linked({0, 1}, current, updated);
    column_vector g0;
    column_vector g1;
    f.objective_gradient(0, updated[0], g0);
    f.objective_gradient(1, updated[1], g1);
    CHECK(updated[0](0) == updated[1](0));
    CHECK(std::fabs(g0(0) + g1(0)) < 1e-2);
    CHECK(std::fabs(g0(1)) < 1e-2);
    CHECK(std::fabs(g1(1)) < 1e-2);
    CHECK(std::fabs(g0(0)) > 0.1);
}

// An item moved for the trait map offset + B z answers at z as it did at
// offset + B z, for every kind that can follow the trait; the others
// refuse and keep their parameters.
TEST(an_item_moved_with_the_trait_answers_as_before) {
    struct move_case {
        const char* kind;
        int categories;
        std::vector<double> zeta;  // in 3 dimensions
        bool moves;
    };
    const std::vector<move_case> cases = {
        {"logistic", 2, {1.2, 0.0, -0.7, 0.4}, true},
        {"guessing", 2, {0.9, 0.5, 0.3, -0.2, -1.5}, true},
        {"four_parameter", 2, {0.9, 0.5, 0.3, -0.2, -1.5, 2.0}, true},
        {"graded", 4, {1.1, 0.4, 0.0, 1.5, 0.1, -1.2}, true},
        {"sequential", 3, {0.8, -0.3, 0.6, 0.5, -0.7}, true},
        {"partial_credit", 3, {0.7, 0.4, 0.2, 0.5, -0.6}, false},
        {"nominal", 3, {0.5, 0.2, 0.3, 1.1, -0.3, 0.4, -0.6, 0.2}, false},
    };
    const std::vector<double> offset = {0.3, -0.5, 0.2};
    const std::vector<double> factor = {1.2, 0.0, 0.0, 0.4, 0.8, 0.0, -0.3, 0.5, 1.5};
    const std::vector<std::vector<double>> points = {{0.0, 0.0, 0.0}, {1.0, -0.5, 2.0}, {-1.5, 0.7, -0.2}};
    for (const move_case& c : cases) {
        const kind& k = kind_of(item_kind_named(c.kind));
        const shape sh{3, c.categories};
        const column_vector before = vector_of(c.zeta);
        column_vector after = before;
        const bool moved = k.move_trait(sh, offset, factor, after);
        CHECK(moved == c.moves);
        if (!moved) {
            for (long e = 0; e < before.size(); ++e) CHECK(after(e) == before(e));
            continue;
        }
        for (const std::vector<double>& z : points) {
            std::vector<double> theta(3);
            for (int i = 0; i < 3; ++i) {
                theta[static_cast<std::size_t>(i)] = offset[static_cast<std::size_t>(i)];
                for (int j = 0; j <= i; ++j) theta[static_cast<std::size_t>(i)] += factor[static_cast<std::size_t>(i * 3 + j)] * z[static_cast<std::size_t>(j)];
            }
            double p[8], q[8];
            k.probabilities(sh, theta, before, p, 1);
            k.probabilities(sh, z, after, q, 1);
            for (int cat = 0; cat < c.categories; ++cat) CHECK_NEAR(q[cat], p[cat], 1e-12);
        }
    }
    // A slope held at zero on the dimensions after the k-th (the echelon
    // zeros of an exploratory model) stays exactly zero.
    const kind& k = kind_of(item_kind_named("logistic"));
    column_vector echelon = vector_of({1.2, 0.6, 0.0, 0.4});
    k.move_trait(shape{3, 2}, offset, factor, echelon);
    CHECK(echelon(2) == 0.0);
}

int main() { return harness::run_all(); }
