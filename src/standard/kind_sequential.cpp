// The sequential (continuation-ratio) kind for ordered categories: step k
// of K - 1 is passed with P(X >= k | X >= k - 1) = logistic(a'theta + d_k),
// so P(X = c) = S_1 ... S_c (1 - S_{c+1}), with S_K = 0. Parameter vector
// (a, d_1 ... d_{K-1}); the intercepts need no order. Every step is a
// logistic regression on the same predictor, so the objective is concave in
// the parameters and the M-step takes Newton steps on its exact Hessian.
#include <array>
#include <cmath>
#include <string>
#include <vector>

#include "numeric/item_formulas.h"
#include "standard/kind.h"

namespace quenmire {
namespace standard {

namespace {

using step_values = std::array<double, max_categories>;

// a'theta, from the first dims entries of zeta.
double slope_predictor(const std::vector<double>& theta, const column_vector& zeta, int dims) {
    double eta = 0.0;
    for (int k = 0; k < dims; ++k) eta += zeta(k) * theta[static_cast<std::size_t>(k)];
    return eta;
}

// The pass probabilities S_1 ... S_{K-1} at slope predictor eta (S[k - 1]
// for step k) and the category probabilities before the clamp.
void sequential_probabilities(double eta, const column_vector& zeta, int dims, int categories,
                              step_values& pass, step_values& raw) {
    double reach = 1.0;  // S_1 ... S_c
    for (int c = 0; c < categories - 1; ++c) {
        const double x = eta + zeta(dims + c);
        pass[static_cast<std::size_t>(c)] = logistic(x);
        raw[static_cast<std::size_t>(c)] = reach * logistic(-x);
        reach *= pass[static_cast<std::size_t>(c)];
    }
    raw[static_cast<std::size_t>(categories - 1)] = reach;
}

class sequential final : public kind {
public:
    long length(shape s) const override { return s.dims + s.categories - 1; }

    void probabilities(shape s, const std::vector<double>& theta, const column_vector& zeta,
                       double* out, std::ptrdiff_t stride) const override {
        step_values pass;
        step_values raw;
        sequential_probabilities(slope_predictor(theta, zeta, s.dims), zeta, s.dims, s.categories,
                                 pass, raw);
        for (int c = 0; c < s.categories; ++c)
            out[c * stride] = clamp_probability(raw[static_cast<std::size_t>(c)]);
    }

    // d log P_c / d eta_k = 1 - S_k for the steps passed (k <= c), -S_k for
    // the step failed (k = c + 1); every step moves at a'direction.
    void probability_slopes(shape s, const std::vector<double>& theta, const column_vector& zeta,
                            const std::vector<double>& direction, double* out, double* dout,
                            std::ptrdiff_t stride) const override {
        step_values pass;
        step_values raw;
        sequential_probabilities(slope_predictor(theta, zeta, s.dims), zeta, s.dims, s.categories,
                                 pass, raw);
        double rate = 0.0;
        for (int k = 0; k < s.dims; ++k) rate += zeta(k) * direction[static_cast<std::size_t>(k)];
        double passed = 0.0;  // sum over the steps passed of 1 - S_k
        for (int c = 0; c < s.categories; ++c) {
            const double failed = c < s.categories - 1 ? pass[static_cast<std::size_t>(c)] : 0.0;
            out[c * stride] = clamp_probability(raw[static_cast<std::size_t>(c)]);
            dout[c * stride] = raw[static_cast<std::size_t>(c)] * (passed - failed) * rate;
            if (c < s.categories - 1) passed += 1.0 - pass[static_cast<std::size_t>(c)];
        }
    }

    double expected_log_likelihood(const engine::state& s, int item,
                                   const column_vector& zeta) const override {
        column_vector g;
        return objective(s, item, zeta, g, nullptr, false);
    }

    double expected_log_likelihood_gradient(const engine::state& s, int item,
                                            const column_vector& zeta,
                                            column_vector& g) const override {
        return objective(s, item, zeta, g, nullptr, true);
    }

    bool has_hessian() const override { return true; }
    double expected_log_likelihood_hessian(const engine::state& s, int item, const column_vector& zeta,
                                           column_vector& g, small_matrix& h) const override {
        return objective(s, item, zeta, g, &h, true);
    }

    bool move_trait(shape s, const std::vector<double>& offset, const std::vector<double>& factor,
                    column_vector& zeta) const override {
        move_slopes_and_intercepts(s, offset, factor, s.categories - 1, zeta);
        return true;
    }

    std::vector<std::string> parameter_names(shape s) const override {
        return slope_intercept_names(s);
    }

    // The slopes and, per step, the logit of the proportion of those who
    // reached it that passed it (half a response added to each side),
    // stretched by the spread.
    column_vector start(shape s, const double* slopes, const double* tallies,
                        double spread) const override {
        column_vector z = start_with_slopes(length(s), s, slopes);
        double beyond = 0.0;
        for (int c = 0; c < s.categories; ++c) beyond += tallies[c];
        for (int k = 1; k < s.categories; ++k) {
            const double reached = beyond;
            beyond -= tallies[k - 1];
            const double p = (beyond + 0.5) / (reached + 1.0);
            z(s.dims + k - 1) = std::log(p / (1.0 - p)) * spread;
        }
        return z;
    }

private:
    // The objective sum_g sum_c r_gc log P_gc and, when asked, its gradient
    // and Hessian. With h_c = r_c (0 where the clamp holds P_c), step k's
    // predictor has derivative e_k = H_k (1 - S_k) - h_{k-1} S_k, H_k the sum
    // of h_c over c >= k, and second derivative -S_k (1 - S_k) H_{k-1};
    // different steps share no second derivative.
    double objective(const engine::state& s, int item, const column_vector& zeta, column_vector& g,
                     small_matrix* h, bool gradient) const {
        const int nodes = s.node_count;
        const int categories = s.categories[static_cast<std::size_t>(item)];
        const int d = s.dims;
        const long n = zeta.size();
        const double* counts = s.expected_counts.data() + s.row_offset(item, 0);
        if (gradient) {
            g.set_size(n);
            g = 0.0;
        }
        if (h != nullptr) {
            h->set_size(n, n);
            *h = 0.0;
        }
        step_values pass;
        step_values raw;
        step_values used;
        double q = 0.0;
        for (int node = 0; node < nodes; ++node) {
            const std::vector<double>& theta = s.nodes.rows[static_cast<std::size_t>(node)];
            sequential_probabilities(slope_predictor(theta, zeta, d), zeta, d, categories, pass, raw);
            for (int c = 0; c < categories; ++c) {
                const double r = counts[static_cast<std::size_t>(c) * nodes + node];
                const double p = clamp_probability(raw[static_cast<std::size_t>(c)]);
                q = q + r * std::log(p);
                used[static_cast<std::size_t>(c)] = p == raw[static_cast<std::size_t>(c)] ? r : 0.0;
            }
            if (!gradient) continue;
            double tail = 0.0;  // H_k
            double slope = 0.0;
            double slope_curvature = 0.0;
            for (int k = categories - 1; k >= 1; --k) {
                tail += used[static_cast<std::size_t>(k)];
                const double sk = pass[static_cast<std::size_t>(k - 1)];
                const double below = used[static_cast<std::size_t>(k - 1)];
                const double e = tail * (1.0 - sk) - below * sk;
                g(d + k - 1) += e;
                slope += e;
                if (h != nullptr) {
                    const double w = -sk * (1.0 - sk) * (tail + below);
                    (*h)(d + k - 1, d + k - 1) += w;
                    for (int j = 0; j < d; ++j)
                        (*h)(d + k - 1, j) += w * theta[static_cast<std::size_t>(j)];
                    slope_curvature += w;
                }
            }
            for (int j = 0; j < d; ++j) {
                g(j) += slope * theta[static_cast<std::size_t>(j)];
                if (h == nullptr) continue;
                for (int i = 0; i <= j; ++i)
                    (*h)(j, i) += slope_curvature * theta[static_cast<std::size_t>(i)] *
                                  theta[static_cast<std::size_t>(j)];
            }
        }
        if (h != nullptr)
            for (long i = 0; i < n; ++i)
                for (long j = 0; j < i; ++j) (*h)(j, i) = (*h)(i, j);
        return q;
    }
};

}  // namespace

const kind& sequential_kind() {
    static const sequential k;
    return k;
}

}  // namespace standard
}  // namespace quenmire
