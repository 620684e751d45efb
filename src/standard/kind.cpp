/*
 * Turns item kind names into the shared kind objects, counts a model's free parameters, and
 * supplies the default formulas of a kind. Those defaults all rest on the virtual probabilities():
 * the objective sums logs of its output, and the gradient differences that objective. A kind that
 * overrides only probabilities() therefore gets a consistent set of the rest.
 */
#include "standard/kind.h"

#include <array>
#include <cmath>
#include <stdexcept>

#include "numeric/optimizer.h"
#include "polytomous/model.h"

namespace quenmire {
namespace standard {

// The match is exact and case-sensitive, and an unlisted name throws instead of falling back to a
// default kind.
item_kind item_kind_named(const std::string& name) {
    if (name == "logistic") return item_kind::logistic;
    if (name == "guessing") return item_kind::guessing;
    if (name == "four_parameter") return item_kind::four_parameter;
    if (name == "graded") return item_kind::graded;
    if (name == "partial_credit") return item_kind::partial_credit;
    if (name == "rating_scale") return item_kind::rating_scale;
    if (name == "nominal") return item_kind::nominal;
    throw std::invalid_argument("unknown item kind \"" + name + "\"");
}

const kind& kind_of(item_kind k) {
    switch (k) {
        case item_kind::logistic: return logistic_kind();
        case item_kind::guessing: return guessing_kind();
        case item_kind::four_parameter: return four_parameter_kind();
        case item_kind::graded: return graded_kind();
        case item_kind::partial_credit: return partial_credit_kind();
        case item_kind::rating_scale: return rating_scale_kind();
        // Leaves the switch for the return below it, so every path out of the function returns a
        // kind.
        case item_kind::nominal: break;
    }
    return nominal_kind();
}

long item_description::length(int dims) const { return kind_of(kind).length(shape{dims, categories}); }

long model_description::free_count() const {
    long n = 0;
    // Lives outside both loops, so an id shared between items is counted once for the whole model.
    // Two items, each with a slope of id 1 and an intercept of id 0, all free, give 1 + 1 + 1 = 3.
    std::vector<int> seen;
    for (const item_description& item : items)
        for (std::size_t k = 0; k < item.free.size(); ++k) {
            if (!item.free[k]) continue;
            // Entries past the end of shared count as id 0, a parameter of their own.
            const int id = k < item.shared.size() ? item.shared[k] : 0;
            if (id > 0) {
                bool counted = false;
                for (int s : seen) counted = counted || s == id;
                if (counted) continue;
                seen.push_back(id);
            }
            n += 1;
        }
    return n;
}

double clamp(double p) { return polytomous::clamp_probability(p); }

void softmax(double* z, int categories, double* out, std::ptrdiff_t stride) {
    // Subtracting the largest predictor keeps every exponent at or below 0, so exp cannot
    // overflow: z = (0, 1000) becomes (exp(-1000), 1).
    double top = z[0];
    for (int c = 1; c < categories; ++c) top = z[c] > top ? z[c] : top;
    double total = 0.0;
    for (int c = 0; c < categories; ++c) {
        z[c] = std::exp(z[c] - top);
        total += z[c];
    }
    // Each entry is clamped separately, so the sum can differ slightly from 1.
    for (int c = 0; c < categories; ++c) out[c * stride] = clamp(z[c] / total);
}

void kind::node_probabilities(const engine::state& s, int item, const column_vector& zeta,
                              double* rows) const {
    const int g_count = s.node_count;
    const shape sh{s.dims, s.categories[static_cast<std::size_t>(item)]};
    // The stride of g_count puts category c of node g at rows[c * g_count + g]; with 3 nodes,
    // category 1 of node 2 lands in rows[5].
    for (int g = 0; g < g_count; ++g)
        probabilities(sh, s.nodes.rows[static_cast<std::size_t>(g)], zeta, rows + g, g_count);
}

double kind::expected_log_likelihood(const engine::state& s, int item,
                                     const column_vector& zeta) const {
    const int nodes = s.node_count;
    const int k = s.categories[static_cast<std::size_t>(item)];
    const shape sh{s.dims, k};
    const double* counts = s.expected_counts.data() + s.row_offset(item, 0);
    std::array<double, polytomous::max_categories> p;
    double q = 0.0;
    for (int g = 0; g < nodes; ++g) {
        probabilities(sh, s.nodes.rows[static_cast<std::size_t>(g)], zeta, p.data(), 1);
        for (int c = 0; c < k; ++c)
            q = q + counts[static_cast<std::size_t>(c) * nodes + g] * std::log(p[c]);
    }
    return q;
}

double kind::expected_log_likelihood_gradient(const engine::state& s, int item,
                                              const column_vector& zeta, column_vector& g) const {
    g.set_size(zeta.size());
    column_vector x = zeta;
    for (long k = 0; k < zeta.size(); ++k) {
        x(k) = zeta(k) + derivative_step;
        const double up = expected_log_likelihood(s, item, x);
        x(k) = zeta(k) - derivative_step;
        const double down = expected_log_likelihood(s, item, x);
        // Restored from zeta, not by adding the step back, so no rounding error reaches the next
        // entry's differences.
        x(k) = zeta(k);
        g(k) = (up - down) / (2.0 * derivative_step);
    }
    return expected_log_likelihood(s, item, zeta);
}

double kind::log_probability(shape s, const std::vector<double>& theta, const column_vector& zeta,
                             int category) const {
    std::array<double, polytomous::max_categories> p;
    probabilities(s, theta, zeta, p.data(), 1);
    return std::log(p[static_cast<std::size_t>(category)]);
}

}  // namespace standard
}  // namespace quenmire
