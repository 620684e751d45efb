// The dichotomous kinds: a probability P of the upper response, 1 - P of
// the lower. Parameter vectors (d slopes first):
//   logistic:       P = logistic(a'theta + d); (a, d). With every slope
//                   fixed at 1 it is the one-parameter model.
//   guessing:       P = g + (1 - g) logistic(a'theta + d); (a, d, logit g).
//   four_parameter: P = g + (u - g) logistic(a'theta + d);
//                   (a, d, logit g, logit u).
// The guessing and upper asymptotes stay inside (0, 1) on their logit
// scale, on which the M-step searches them.
#include <cmath>

#include "numeric/item_formulas.h"
#include "standard/kind.h"

namespace quenmire {
namespace standard {

namespace {

template <typename Formula>
class binary_kind final : public kind {
public:
    binary_kind(long extra, long first_probability)
        : extra_(extra), first_probability_(first_probability) {}

    long length(shape s) const override { return s.dims + extra_; }
    int fixed_categories() const override { return 2; }
    bool probability_entry(shape s, long k) const override {
        return first_probability_ > 0 && k >= s.dims + first_probability_;
    }

    void probabilities(shape, const std::vector<double>& theta, const column_vector& zeta,
                       double* out, std::ptrdiff_t stride) const override {
        const double p = Formula::probability(theta, zeta);
        out[0] = 1.0 - p;
        out[stride] = p;
    }

    // dP = dP/deta a'direction; 0 where the clamp holds P.
    void probability_slopes(shape s, const std::vector<double>& theta, const column_vector& zeta,
                            const std::vector<double>& direction, double* out, double* dout,
                            std::ptrdiff_t stride) const override {
        double slope[3];
        const double p = Formula::derivatives(theta, zeta, s.dims, slope);
        double rate = 0.0;
        for (int k = 0; k < s.dims; ++k) rate += zeta(k) * direction[static_cast<std::size_t>(k)];
        out[0] = 1.0 - p;
        out[stride] = p;
        dout[0] = -slope[0] * rate;
        dout[stride] = slope[0] * rate;
    }

    // The asymptotes do not depend on the trait.
    bool move_trait(shape s, const std::vector<double>& offset, const std::vector<double>& factor,
                    column_vector& zeta) const override {
        move_slopes_and_intercepts(s, offset, factor, 1, zeta);
        return true;
    }

    std::vector<std::string> parameter_names(shape s) const override {
        std::vector<std::string> names = slope_names(s.dims);
        const char* own[] = {"d", "g", "u"};
        for (long k = 0; k < extra_; ++k) names.emplace_back(own[k]);
        return names;
    }

    // The slopes, the logit of the proportion correct stretched by the
    // spread, and the asymptotes at logistic(-2.19) and logistic(2.19).
    column_vector start(shape s, const double* slopes, const double* tallies,
                        double spread) const override {
        column_vector z = start_with_slopes(length(s), s, slopes);
        z(s.dims) = start_boundary_logit(tallies, 2, 1) * spread;
        if (extra_ > 1) z(s.dims + 1) = logistic(start_guessing_logit);
        if (extra_ > 2) z(s.dims + 2) = logistic(-start_guessing_logit);
        return z;
    }

    // Row 0: 1 - P, row 1: P at every node.
    void node_probabilities(const engine::state& s, int, const column_vector& zeta,
                            double* rows) const override {
        const int g_count = s.node_count;
        const std::vector<double>* theta = s.nodes.rows.data();
        for (int g = 0; g < g_count; ++g) {
            const double p = Formula::probability(theta[g], zeta);
            rows[g_count + g] = p;
            rows[g] = 1.0 - p;
        }
    }

    double expected_log_likelihood(const engine::state& s, int item,
                                   const column_vector& zeta) const override {
        const int g_count = s.node_count;
        const double* wrong = s.expected_counts.data() + s.row_offset(item, 0);
        const double* right = s.expected_counts.data() + s.row_offset(item, 1);
        const std::vector<double>* theta = s.nodes.rows.data();
        double q = 0.0;
        for (int g = 0; g < g_count; ++g) {
            const double p = Formula::probability(theta[g], zeta);
            q += right[g] * std::log(p) + wrong[g] * std::log(1.0 - p);
        }
        return q;
    }

    // With w = r / P - (n - r) / (1 - P), the derivative over P: the slopes
    // get sum_g w dP/deta theta, the intercept sum_g w dP/deta, each
    // probability entry sum_g w dP/d(its logit).
    double expected_log_likelihood_gradient(const engine::state& s, int item,
                                            const column_vector& zeta,
                                            column_vector& grad) const override {
        const int g_count = s.node_count;
        const long d = s.dims;
        const double* wrong = s.expected_counts.data() + s.row_offset(item, 0);
        const double* right = s.expected_counts.data() + s.row_offset(item, 1);
        const std::vector<double>* theta = s.nodes.rows.data();
        grad.set_size(zeta.size());
        grad = 0.0;
        double q = 0.0;
        double slope[3];
        for (int g = 0; g < g_count; ++g) {
            const double p = Formula::derivatives(theta[g], zeta, d, slope);
            q += right[g] * std::log(p) + wrong[g] * std::log(1.0 - p);
            const double w = right[g] / p - wrong[g] / (1.0 - p);
            const double we = w * slope[0];
            for (long k = 0; k < d; ++k) grad(k) += we * theta[g][static_cast<std::size_t>(k)];
            grad(d) += we;
            for (long k = d + 1; k < zeta.size(); ++k) grad(k) += w * slope[k - d];
        }
        return q;
    }

    // Only for the logistic formula, where the objective's derivative over
    // eta is r - n P and its second derivative -n P (1 - P) (0 where the
    // clamp holds P at its bound): H = -sum_g n P (1 - P) x x', x = (theta, 1).
    bool has_hessian() const override { return Formula::has_hessian; }
    double expected_log_likelihood_hessian(const engine::state& s, int item, const column_vector& zeta,
                                           column_vector& grad, small_matrix& h) const override {
        if constexpr (!Formula::has_hessian) {
            return kind::expected_log_likelihood_hessian(s, item, zeta, grad, h);
        } else {
            const int g_count = s.node_count;
            const long d = s.dims;
            const long n = zeta.size();
            const double* wrong = s.expected_counts.data() + s.row_offset(item, 0);
            const double* right = s.expected_counts.data() + s.row_offset(item, 1);
            const std::vector<double>* theta = s.nodes.rows.data();
            grad.set_size(n);
            grad = 0.0;
            h.set_size(n, n);
            h = 0.0;
            double q = 0.0;
            for (int g = 0; g < g_count; ++g) {
                double slope[1];
                const double p = Formula::derivatives(theta[g], zeta, d, slope);
                q += right[g] * std::log(p) + wrong[g] * std::log(1.0 - p);
                const double e = slope[0] == 0.0 ? 0.0 : right[g] - (right[g] + wrong[g]) * p;
                const double c = (right[g] + wrong[g]) * slope[0];
                const std::vector<double>& t = theta[g];
                const auto x = [&](long k) { return k < d ? t[static_cast<std::size_t>(k)] : 1.0; };
                for (long k = 0; k <= d; ++k) {
                    const double xk = x(k);
                    grad(k) += e * xk;
                    for (long j = 0; j <= k; ++j) h(k, j) -= c * xk * x(j);
                }
            }
            for (long k = 0; k <= d; ++k)
                for (long j = 0; j < k; ++j) h(j, k) = h(k, j);
            return q;
        }
    }

    double log_probability(shape, const std::vector<double>& theta, const column_vector& zeta,
                           int category) const override {
        const double p = Formula::probability(theta, zeta);
        return category != 0 ? std::log(p) : std::log(1.0 - p);
    }

private:
    long extra_;              // entries after the slopes
    long first_probability_;  // offset after the slopes of the first probability entry; 0: none
};

// a'theta + d, with the d slopes first and the intercept after them.
double linear_predictor(const std::vector<double>& theta, const column_vector& zeta, long d) {
    double eta = zeta(d);
    for (long k = 0; k < d; ++k) eta += zeta(k) * theta[static_cast<std::size_t>(k)];
    return eta;
}

// Each formula's derivatives(theta, zeta, d, slope) returns P, with
// slope[0] = dP/deta and slope[j] = dP/d(zeta(d + j)) for the probability
// entries; where the clamp holds P at its bound they are all 0.
double clamped(double raw, double* slope, int entries) {
    const double p = clamp_probability(raw);
    if (p != raw)
        for (int j = 0; j < entries; ++j) slope[j] = 0.0;
    return p;
}

struct logistic_formula {
    static constexpr bool has_hessian = true;
    static double probability(const std::vector<double>& theta, const column_vector& zeta) {
        return logistic_probability(theta, zeta);
    }
    static double derivatives(const std::vector<double>& theta, const column_vector& zeta, long d,
                              double* slope) {
        const double l = logistic(linear_predictor(theta, zeta, d));
        slope[0] = l * (1.0 - l);
        return clamped(l, slope, 1);
    }
};

struct guessing_formula {
    static constexpr bool has_hessian = false;
    static double probability(const std::vector<double>& theta, const column_vector& zeta) {
        return guessing_probability(theta, zeta);
    }
    static double derivatives(const std::vector<double>& theta, const column_vector& zeta, long d,
                              double* slope) {
        const double l = logistic(linear_predictor(theta, zeta, d));
        const double c = logistic(zeta(d + 1));
        slope[0] = (1.0 - c) * l * (1.0 - l);
        slope[1] = (1.0 - l) * c * (1.0 - c);
        return clamped(c + (1.0 - c) * l, slope, 2);
    }
};

struct four_parameter_formula {
    static constexpr bool has_hessian = false;
    static double probability(const std::vector<double>& theta, const column_vector& zeta) {
        const long d = zeta.size() - 3;
        const double g = logistic(zeta(d + 1));
        const double u = logistic(zeta(d + 2));
        return clamp_probability(
            g + (u - g) * logistic(linear_predictor(theta, zeta, d)));
    }
    static double derivatives(const std::vector<double>& theta, const column_vector& zeta, long d,
                              double* slope) {
        const double l = logistic(linear_predictor(theta, zeta, d));
        const double g = logistic(zeta(d + 1));
        const double u = logistic(zeta(d + 2));
        slope[0] = (u - g) * l * (1.0 - l);
        slope[1] = (1.0 - l) * g * (1.0 - g);
        slope[2] = l * u * (1.0 - u);
        return clamped(g + (u - g) * l, slope, 3);
    }
};

}  // namespace

const kind& logistic_kind() {
    static const binary_kind<logistic_formula> k(1, 0);
    return k;
}

const kind& guessing_kind() {
    static const binary_kind<guessing_formula> k(2, 1);
    return k;
}

const kind& four_parameter_kind() {
    static const binary_kind<four_parameter_formula> k(3, 1);
    return k;
}

}  // namespace standard
}  // namespace quenmire
