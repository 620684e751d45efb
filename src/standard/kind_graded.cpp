// The graded response kind: boundary k = logistic(a'theta + d_k), with
// d_1 > d_2 > ...; (a, d_1 ... d_{K-1}). With every intercept free the
// M-step searches the first intercept and the logarithms of the gaps, so
// that the intercepts stay in order.
#include <array>
#include <cmath>
#include <string>
#include <vector>

#include "numeric/item_formulas.h"
#include "numeric/optimizer.h"
#include "standard/kind.h"

namespace quenmire {
namespace standard {

namespace {

class graded final : public kind {
public:
    long length(shape s) const override { return s.dims + s.categories - 1; }

    void probabilities(shape s, const std::vector<double>& theta, const column_vector& zeta,
                       double* out, std::ptrdiff_t stride) const override {
        graded_probabilities(theta, zeta, s.dims, s.categories, out, stride);
    }

    // Boundary j changes at a'direction B_j (1 - B_j), or as the boundary
    // before it where that caps it; category c at the difference of its two.
    void probability_slopes(shape s, const std::vector<double>& theta, const column_vector& zeta,
                            const std::vector<double>& direction, double* out, double* dout,
                            std::ptrdiff_t stride) const override {
        double rate = 0.0;
        for (int k = 0; k < s.dims; ++k) rate += zeta(k) * direction[static_cast<std::size_t>(k)];
        double upper = 1.0;
        double upper_slope = 0.0;
        for (int c = 0; c < s.categories; ++c) {
            double lower = 0.0;
            double lower_slope = 0.0;
            if (c < s.categories - 1) {
                const double b = graded_boundary(theta, zeta, s.dims, c);
                lower = capped_boundary(upper, b);
                lower_slope = b > upper ? upper_slope : rate * b * (1.0 - b);
            }
            out[c * stride] = clamp_probability(upper - lower);
            dout[c * stride] = upper_slope - lower_slope;
            upper = lower;
            upper_slope = lower_slope;
        }
    }

    bool move_trait(shape s, const std::vector<double>& offset, const std::vector<double>& factor,
                    column_vector& zeta) const override {
        move_slopes_and_intercepts(s, offset, factor, s.categories - 1, zeta);
        return true;
    }

    std::vector<std::string> parameter_names(shape s) const override {
        return slope_intercept_names(s);
    }

    // The slopes and, per boundary, the logit of the proportion at or above
    // it stretched by the spread.
    column_vector start(shape s, const double* slopes, const double* tallies,
                        double spread) const override {
        column_vector z = start_with_slopes(length(s), s, slopes);
        for (int k = 1; k < s.categories; ++k)
            z(s.dims + k - 1) = start_boundary_logit(tallies, s.categories, k) * spread;
        return z;
    }

    // With h_c = r_c / P_c (0 where the clamp holds P_c), boundary j has
    // derivative h_j - h_{j-1}, times B_j (1 - B_j) over its predictor.
    double expected_log_likelihood_gradient(const engine::state& s, int item,
                                            const column_vector& zeta,
                                            column_vector& grad) const override {
        const int nodes = s.node_count;
        const int categories = s.categories[static_cast<std::size_t>(item)];
        const int d = s.dims;
        const double* counts = s.expected_counts.data() + s.row_offset(item, 0);
        std::array<double, max_categories + 1> boundary;
        std::array<double, max_categories> h;
        grad.set_size(zeta.size());
        grad = 0.0;
        double q = 0.0;
        for (int g = 0; g < nodes; ++g) {
            const std::vector<double>& theta = s.nodes.rows[static_cast<std::size_t>(g)];
            boundary[0] = 1.0;
            for (int c = 1; c < categories; ++c)
                boundary[c] = capped_boundary(
                    boundary[c - 1], graded_boundary(theta, zeta, d, c - 1));
            boundary[categories] = 0.0;
            for (int c = 0; c < categories; ++c) {
                const double r = counts[static_cast<std::size_t>(c) * nodes + g];
                const double raw = boundary[c] - boundary[c + 1];
                const double p = clamp_probability(raw);
                q = q + r * std::log(p);
                h[c] = p == raw ? r / p : 0.0;
            }
            double slope = 0.0;
            for (int c = 1; c < categories; ++c) {
                const double b = boundary[c];
                const double e = (h[c] - h[c - 1]) * b * (1.0 - b);
                grad(d + c - 1) += e;
                slope += e;
            }
            for (int k = 0; k < d; ++k) grad(k) += slope * theta[static_cast<std::size_t>(k)];
        }
        return q;
    }

    bool to_search_scale(shape s, const std::vector<char>& free, const column_vector& x,
                         column_vector& u) const override {
        if (x.size() - s.dims < 2) return false;
        for (long k = s.dims; k < x.size(); ++k)
            if (!free[static_cast<std::size_t>(k)]) return false;
        u = x;
        to_ordered_scale(x, s.dims, u);
        return true;
    }

    void from_search_scale(shape s, const column_vector& u, column_vector& x) const override {
        from_ordered_scale(u, s.dims, x);
    }

    // x_first = u_first and x_k = x_{k-1} - exp(u_k) after it: u_first
    // moves every intercept, u_j those from j on, by -exp(u_j).
    void search_scale_gradient(shape s, const column_vector& u, const column_vector& gx,
                               column_vector& gu) const override {
        const long first = s.dims;
        if (gu.size() != u.size()) gu.set_size(u.size());
        double tail = 0.0;
        for (long k = u.size() - 1; k > first; --k) {
            tail += gx(k);
            gu(k) = -std::exp(u(k)) * tail;
        }
        gu(first) = tail + gx(first);
        for (long k = 0; k < first; ++k) gu(k) = gx(k);
    }
};

}  // namespace

const kind& graded_kind() {
    static const graded k;
    return k;
}

}  // namespace standard
}  // namespace quenmire
