// The divide-by-total kinds of ordered categories. Category k has the
// predictor z_k = sum_{j <= k} (a'theta + c_j), z_0 = 0, and probability
// exp(z_k) / sum_m exp(z_m).
//   partial_credit: the generalized partial credit model, step intercepts
//                   c_j per category boundary; (a, c_1 ... c_{K-1}). With
//                   slopes shared or fixed it is the partial credit model.
//   rating_scale:   c_j = e + t_j, an item location e and thresholds t_j,
//                   which items share for the rating scale model;
//                   (a, e, t_1 ... t_{K-1}).
#include <algorithm>
#include <array>
#include <cmath>
#include <string>
#include <vector>

#include "numeric/item_formulas.h"
#include "standard/kind.h"

namespace quenmire {
namespace standard {

namespace {

// a'theta from the first dims entries of zeta.
double predictor(const std::vector<double>& theta, const column_vector& zeta, int dims) {
    double eta = 0.0;
    for (int k = 0; k < dims; ++k) eta += zeta(k) * theta[static_cast<std::size_t>(k)];
    return eta;
}

// The slopes, a'direction, from the first dims entries of zeta.
double slope_rate(const column_vector& zeta, const std::vector<double>& direction, int dims) {
    double r = 0.0;
    for (int k = 0; k < dims; ++k) r += zeta(k) * direction[static_cast<std::size_t>(k)];
    return r;
}

// The predictors z_c = sum_{j <= c} (eta + zeta(first + j - 1)), z_0 = 0.
void step_predictors(double eta, const column_vector& zeta, long first, int categories, double* z) {
    z[0] = 0.0;
    for (int c = 1; c < categories; ++c) z[c] = z[c - 1] + eta + zeta(first + c - 1);
}

// Probabilities and their slopes: predictor c changes at c a'direction.
void step_slopes(double eta, double rate, const column_vector& zeta, long first, int categories,
                 double* out, double* dout, std::ptrdiff_t stride) {
    std::array<double, max_categories> z;
    std::array<double, max_categories> rates;
    step_predictors(eta, zeta, first, categories, z.data());
    for (int c = 0; c < categories; ++c) rates[static_cast<std::size_t>(c)] = c * rate;
    softmax_slopes(z.data(), rates.data(), categories, out, dout, stride);
}

// Adjacent-category log odds of the observed responses (half a response
// added to each category), stretched by the spread: the starting steps.
std::vector<double> start_steps(const double* tallies, int categories, double spread) {
    std::vector<double> steps;
    for (int c = 1; c < categories; ++c)
        steps.push_back(std::log((tallies[c] + 0.5) / (tallies[c - 1] + 0.5)) * spread);
    return steps;
}

// Category probabilities from eta + `location` and the steps in zeta from
// entry `first` on.
void step_probabilities(double eta, const column_vector& zeta, long first, int categories,
                        double* out, std::ptrdiff_t stride) {
    std::array<double, max_categories> z;
    step_predictors(eta, zeta, first, categories, z.data());
    softmax(z.data(), categories, out, stride);
}

// The gradient of a step kind from the derivatives e_c over the predictors
// z_c = c (a'theta + location) + sum_{j <= c} step_j: the slopes get
// sum_c c e_c theta, the location (when `location` is an entry) sum_c c e_c,
// step j (entry first + j - 1) sum_{c >= j} e_c.
double step_gradient(const kind& k, const engine::state& s, int item, const column_vector& zeta,
                     long location, long first, column_vector& grad) {
    const int d = s.dims;
    const int categories = s.categories[static_cast<std::size_t>(item)];
    grad.set_size(zeta.size());
    grad = 0.0;
    return softmax_scores(k, s, item, zeta, [&](const std::vector<double>& theta, const double* e) {
        double tail = 0.0;
        double weighted = 0.0;
        for (int c = categories - 1; c >= 1; --c) {
            tail += e[c];
            weighted += c * e[c];
            grad(first + c - 1) += tail;
        }
        if (location >= 0) grad(location) += weighted;
        for (int j = 0; j < d; ++j) grad(j) += weighted * theta[static_cast<std::size_t>(j)];
    });
}

// The objective, its gradient and its Hessian for a step kind. The
// predictors are linear in zeta, z_c = x_c'zeta with x_c holding c theta
// for the slopes, c for the location (when `location` is an entry) and 1
// for the steps j <= c (entries first + j - 1), so the Hessian is minus the
// sum over the nodes of n_g times the covariance of x_c under the category
// probabilities, n_g the node's expected count.
double step_hessian(const kind& k, const engine::state& s, int item, const column_vector& zeta,
                    long location, long first, column_vector& grad, small_matrix& h) {
    const int d = s.dims;
    const int nodes = s.node_count;
    const int categories = s.categories[static_cast<std::size_t>(item)];
    const shape sh{d, categories};
    const long n = zeta.size();
    const std::size_t width = static_cast<std::size_t>(n);
    grad.set_size(n);
    grad = 0.0;
    h.set_size(n, n);
    h = 0.0;
    const double* counts = s.expected_counts.data() + s.row_offset(item, 0);
    std::array<double, max_categories> p;
    std::vector<double> x(static_cast<std::size_t>(categories) * width, 0.0);
    std::vector<double> mean(width);
    std::vector<double> centred(width);
    // The step entries of x_c do not depend on the node.
    for (int c = 1; c < categories; ++c)
        for (int j = 1; j <= c; ++j) x[static_cast<std::size_t>(c) * width + static_cast<std::size_t>(first + j - 1)] = 1.0;
    double q = 0.0;
    for (int g = 0; g < nodes; ++g) {
        const std::vector<double>& theta = s.nodes.rows[static_cast<std::size_t>(g)];
        k.probabilities(sh, theta, zeta, p.data(), 1);
        double total = 0.0;
        for (int c = 0; c < categories; ++c) {
            const double r = counts[static_cast<std::size_t>(c) * nodes + g];
            q = q + r * std::log(p[static_cast<std::size_t>(c)]);
            total += r;
        }
        std::fill(mean.begin(), mean.end(), 0.0);
        for (int c = 0; c < categories; ++c) {
            double* xc = x.data() + static_cast<std::size_t>(c) * width;
            for (int j = 0; j < d; ++j) xc[j] = c * theta[static_cast<std::size_t>(j)];
            if (location >= 0) xc[location] = c;
            const double pc = p[static_cast<std::size_t>(c)];
            const double e = counts[static_cast<std::size_t>(c) * nodes + g] - total * pc;
            for (long a = 0; a < n; ++a) {
                mean[static_cast<std::size_t>(a)] += pc * xc[a];
                grad(a) += e * xc[a];
            }
        }
        for (int c = 0; c < categories; ++c) {
            const double* xc = x.data() + static_cast<std::size_t>(c) * width;
            const double weight = total * p[static_cast<std::size_t>(c)];
            for (long a = 0; a < n; ++a) centred[static_cast<std::size_t>(a)] = xc[a] - mean[static_cast<std::size_t>(a)];
            for (long a = 0; a < n; ++a)
                for (long b = 0; b <= a; ++b)
                    h(a, b) -= weight * centred[static_cast<std::size_t>(a)] * centred[static_cast<std::size_t>(b)];
        }
    }
    for (long a = 0; a < n; ++a)
        for (long b = 0; b < a; ++b) h(b, a) = h(a, b);
    return q;
}

class partial_credit final : public kind {
public:
    long length(shape s) const override { return s.dims + s.categories - 1; }

    void probabilities(shape s, const std::vector<double>& theta, const column_vector& zeta,
                       double* out, std::ptrdiff_t stride) const override {
        step_probabilities(predictor(theta, zeta, s.dims), zeta, s.dims, s.categories, out, stride);
    }

    void probability_slopes(shape s, const std::vector<double>& theta, const column_vector& zeta,
                            const std::vector<double>& direction, double* out, double* dout,
                            std::ptrdiff_t stride) const override {
        step_slopes(predictor(theta, zeta, s.dims), slope_rate(zeta, direction, s.dims), zeta,
                    s.dims, s.categories, out, dout, stride);
    }

    std::vector<std::string> parameter_names(shape s) const override {
        return slope_intercept_names(s);
    }

    column_vector start(shape s, const double* slopes, const double* tallies,
                        double spread) const override {
        column_vector z = start_with_slopes(length(s), s, slopes);
        const std::vector<double> steps = start_steps(tallies, s.categories, spread);
        for (std::size_t j = 0; j < steps.size(); ++j) z(s.dims + static_cast<long>(j)) = steps[j];
        return z;
    }

    double expected_log_likelihood_gradient(const engine::state& s, int item,
                                            const column_vector& zeta,
                                            column_vector& grad) const override {
        return step_gradient(*this, s, item, zeta, -1, s.dims, grad);
    }

    bool has_hessian() const override { return true; }
    double expected_log_likelihood_hessian(const engine::state& s, int item, const column_vector& zeta,
                                           column_vector& grad, small_matrix& h) const override {
        return step_hessian(*this, s, item, zeta, -1, s.dims, grad, h);
    }
};

class rating_scale final : public kind {
public:
    long length(shape s) const override { return s.dims + s.categories; }

    void probabilities(shape s, const std::vector<double>& theta, const column_vector& zeta,
                       double* out, std::ptrdiff_t stride) const override {
        const double eta = predictor(theta, zeta, s.dims) + zeta(s.dims);
        step_probabilities(eta, zeta, s.dims + 1, s.categories, out, stride);
    }

    void probability_slopes(shape s, const std::vector<double>& theta, const column_vector& zeta,
                            const std::vector<double>& direction, double* out, double* dout,
                            std::ptrdiff_t stride) const override {
        step_slopes(predictor(theta, zeta, s.dims) + zeta(s.dims), slope_rate(zeta, direction, s.dims),
                    zeta, s.dims + 1, s.categories, out, dout, stride);
    }

    std::vector<std::string> parameter_names(shape s) const override {
        std::vector<std::string> names = slope_names(s.dims);
        names.emplace_back("d");
        for (int k = 1; k < s.categories; ++k) names.push_back("t" + std::to_string(k));
        return names;
    }

    // The item's own steps as location (the first step) and thresholds
    // (the steps less the first); items that share their thresholds start
    // from the thresholds' mean, which the front end takes over the items.
    column_vector start(shape s, const double* slopes, const double* tallies,
                        double spread) const override {
        column_vector z = start_with_slopes(length(s), s, slopes);
        const std::vector<double> steps = start_steps(tallies, s.categories, spread);
        z(s.dims) = steps[0];
        for (std::size_t j = 0; j < steps.size(); ++j)
            z(s.dims + 1 + static_cast<long>(j)) = steps[j] - steps[0];
        return z;
    }

    double expected_log_likelihood_gradient(const engine::state& s, int item,
                                            const column_vector& zeta,
                                            column_vector& grad) const override {
        return step_gradient(*this, s, item, zeta, s.dims, s.dims + 1, grad);
    }

    bool has_hessian() const override { return true; }
    double expected_log_likelihood_hessian(const engine::state& s, int item, const column_vector& zeta,
                                           column_vector& grad, small_matrix& h) const override {
        return step_hessian(*this, s, item, zeta, s.dims, s.dims + 1, grad, h);
    }
};

}  // namespace

const kind& partial_credit_kind() {
    static const partial_credit k;
    return k;
}

const kind& rating_scale_kind() {
    static const rating_scale k;
    return k;
}

}  // namespace standard
}  // namespace quenmire
