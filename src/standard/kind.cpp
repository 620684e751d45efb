/*
 * Supplies the default behaviour of an item kind and the helpers that kinds share. The defaults
 * all rest on probabilities(): node tables, the expected log likelihood and single log
 * probabilities call it directly, while derivatives come from central differences. A kind that
 * overrides one method thereby changes the defaults built on it. The softmax helpers turn a row of
 * predictors into clamped probabilities, and the rest deals with names, starting values, moves of
 * the trait and the count of free parameters.
 */
#include "standard/kind.h"

#include <array>
#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "numeric/item_formulas.h"
#include "numeric/optimizer.h"

namespace quenmire {
namespace standard {

// Returns the object pointed to, not a copy, so callers may keep its address as long as the kind
// itself lives.
const kind& kind_of(item_kind k) {
    if (k == nullptr) throw std::invalid_argument("an item has no kind");
    return *k;
}

std::vector<std::string> slope_names(int dims) {
    std::vector<std::string> names;
    for (int k = 1; k <= dims; ++k) names.push_back("a" + std::to_string(k));
    return names;
}

// Three categories in two dimensions give a1, a2, d1, d2.
std::vector<std::string> slope_intercept_names(shape s) {
    std::vector<std::string> names = slope_names(s.dims);
    for (int k = 1; k < s.categories; ++k) names.push_back("d" + std::to_string(k));
    return names;
}

// Entries after the slopes are not set here and must be filled before they are read. The length
// must be at least s.dims.
column_vector start_with_slopes(long length, shape s, const double* slopes) {
    column_vector z(length);
    for (int k = 0; k < s.dims; ++k) z(k) = slopes[k];
    return z;
}

// Follows from a'(offset + B z) + d = (B'a)'z + (d + a'offset). With a = (1, 2), offset (0.5, -1)
// and B with rows (2, 0) and (1, 3), the slopes become (4, 6) and each intercept changes by -1.5.
// The shift is summed first because it needs the old slopes.
void move_slopes_and_intercepts(shape s, const std::vector<double>& offset,
                                const std::vector<double>& factor, long intercepts,
                                column_vector& zeta) {
    const int d = s.dims;
    double shift = 0.0;
    for (int k = 0; k < d; ++k) shift += zeta(k) * offset[static_cast<std::size_t>(k)];
    // (B'a)_j = sum over k >= j of B_kj a_k: in place, j ascending.
    for (int j = 0; j < d; ++j) {
        double v = 0.0;
        // Entry j needs only slopes from j upwards, which are still the old ones when j ascends,
        // so no copy is needed. The index is row k, column j.
        for (int k = j; k < d; ++k) v += factor[static_cast<std::size_t>(k * d + j)] * zeta(k);
        zeta(j) = v;
    }
    for (long e = 0; e < intercepts; ++e) zeta(d + e) += shift;
}

// With tallies 3 and 0 and k = 1, p is 0.5 / 4 = 0.125 and the logit about -1.95, finite although
// the category is empty. With no responses at all the result is 0.
double start_boundary_logit(const double* tallies, int categories, int k) {
    double above = 0.0;
    double total = 0.0;
    for (int c = 0; c < categories; ++c) {
        total += tallies[c];
        if (c >= k) above += tallies[c];
    }
    const double p = (above + 0.5) / (total + 1.0);
    return std::log(p / (1.0 - p));
}

long item_description::length(int dims) const { return kind_of(kind).length(shape{dims, categories}); }

// Counts a shared number once over the whole test. Three items with a free slope and intercept
// each, the slopes sharing a number, give 4 and not 6.
long model_description::free_count() const {
    long n = 0;
    std::vector<int> seen;
    for (const item_description& item : items)
        for (std::size_t k = 0; k < item.free.size(); ++k) {
            if (!item.free[k]) continue;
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

double clamp(double p) { return clamp_probability(p); }

// The margin of 1e-6 is crossed at a logit of about 13.8 on either side: 14 is at the bound, 13 is
// not.
bool at_probability_bound(double logit) {
    const double p = 1.0 / (1.0 + std::exp(-logit));
    return p < boundary_margin || p > 1.0 - boundary_margin;
}

namespace {

// exp(z_c - max z) in place, returning their sum.
double exponentiate(double* z, int categories) {
    // Taking off the largest predictor makes the largest exponential 1, so nothing overflows and
    // the sum is at least 1; the ratios stay the same. Predictors 1000 and 999 become 1 and about
    // 0.368.
    double top = z[0];
    for (int c = 1; c < categories; ++c) top = z[c] > top ? z[c] : top;
    double total = 0.0;
    for (int c = 0; c < categories; ++c) {
        z[c] = std::exp(z[c] - top);
        total += z[c];
    }
    return total;
}

}  // namespace

// Clamping follows the division, so the written values may miss a sum of 1 by a tiny amount.
void softmax(double* z, int categories, double* out, std::ptrdiff_t stride) {
    const double total = exponentiate(z, categories);
    for (int c = 0; c < categories; ++c) out[c * stride] = clamp(z[c] / total);
}

void softmax_slopes(double* z, const double* rates, int categories, double* out, double* dout,
                    std::ptrdiff_t stride) {
    const double total = exponentiate(z, categories);
    double mean_rate = 0.0;
    for (int c = 0; c < categories; ++c) mean_rate += z[c] / total * rates[c];
    for (int c = 0; c < categories; ++c) {
        // The derivative uses the unclamped probability, so that the derivatives sum to 0 up to
        // rounding. Two equal predictors with rates 0 and 1 have a mean rate of 0.5 and give -0.25
        // and 0.25.
        const double p = z[c] / total;
        out[c * stride] = clamp(p);
        dout[c * stride] = p * (rates[c] - mean_rate);
    }
}

void kind::node_probabilities(const engine::state& s, int item, const column_vector& zeta,
                              double* rows) const {
    const int g_count = s.node_count;
    const shape sh{s.dims, s.categories[static_cast<std::size_t>(item)]};
    // Starting at rows + g with a stride of the node count puts category c of node g at rows[c * G
    // + g], the layout of the expected counts as well.
    for (int g = 0; g < g_count; ++g)
        probabilities(sh, s.nodes.rows[static_cast<std::size_t>(g)], zeta, rows + g, g_count);
}

void kind::probability_slopes(shape s, const std::vector<double>& theta, const column_vector& zeta,
                              const std::vector<double>& direction, double* out, double* dout,
                              std::ptrdiff_t stride) const {
    probabilities(s, theta, zeta, out, stride);
    std::array<double, max_categories> up;
    std::array<double, max_categories> down;
    std::vector<double> moved = theta;
    // Both points are computed afresh from theta, so no rounding carries over from one to the
    // other. The direction is used at its given length: doubling it doubles the derivative.
    for (std::size_t k = 0; k < moved.size(); ++k) moved[k] = theta[k] + derivative_step * direction[k];
    probabilities(s, moved, zeta, up.data(), 1);
    for (std::size_t k = 0; k < moved.size(); ++k) moved[k] = theta[k] - derivative_step * direction[k];
    probabilities(s, moved, zeta, down.data(), 1);
    for (int c = 0; c < s.categories; ++c)
        dout[c * stride] = (up[static_cast<std::size_t>(c)] - down[static_cast<std::size_t>(c)]) /
                           (2.0 * derivative_step);
}

double kind::expected_log_likelihood(const engine::state& s, int item,
                                     const column_vector& zeta) const {
    const int nodes = s.node_count;
    const int k = s.categories[static_cast<std::size_t>(item)];
    const shape sh{s.dims, k};
    const double* counts = s.expected_counts.data() + s.row_offset(item, 0);
    std::array<double, max_categories> p;
    double q = 0.0;
    for (int g = 0; g < nodes; ++g) {
        probabilities(sh, s.nodes.rows[static_cast<std::size_t>(g)], zeta, p.data(), 1);
        // Probabilities are kept off 0 by the contract of probabilities(), so the logarithm is
        // finite and a count of 0 adds exactly 0.
        for (int c = 0; c < k; ++c)
            q = q + counts[static_cast<std::size_t>(c) * nodes + g] * std::log(p[c]);
    }
    return q;
}

// Costs two evaluations of the objective per entry and one more for the returned value. g must be
// a different vector from zeta, which is still read while g is filled.
double kind::expected_log_likelihood_gradient(const engine::state& s, int item,
                                              const column_vector& zeta, column_vector& g) const {
    g.set_size(zeta.size());
    column_vector x = zeta;
    for (long k = 0; k < zeta.size(); ++k) {
        x(k) = zeta(k) + derivative_step;
        const double up = expected_log_likelihood(s, item, x);
        x(k) = zeta(k) - derivative_step;
        const double down = expected_log_likelihood(s, item, x);
        // Puts the entry back so that the next difference moves one entry alone.
        x(k) = zeta(k);
        g(k) = (up - down) / (2.0 * derivative_step);
    }
    return expected_log_likelihood(s, item, zeta);
}

// The category counts from 0 and must be below s.categories, as it indexes the probabilities
// directly.
double kind::log_probability(shape s, const std::vector<double>& theta, const column_vector& zeta,
                             int category) const {
    std::array<double, max_categories> p;
    probabilities(s, theta, zeta, p.data(), 1);
    return std::log(p[static_cast<std::size_t>(category)]);
}

}  // namespace standard
}  // namespace quenmire
