// The nominal response kind: category k has the predictor
// z_k = a_k'theta + d_k with z_0 = 0 (the first category is the reference)
// and probability exp(z_k) / sum_m exp(z_m). Parameter vector: the d slopes
// of category 1, those of category 2, ..., of category K - 1, then
// d_1 ... d_{K-1}.
#include <array>
#include <cmath>
#include <string>
#include <vector>

#include "numeric/item_formulas.h"
#include "standard/kind.h"

namespace quenmire {
namespace standard {

namespace {

class nominal final : public kind {
public:
    long length(shape s) const override {
        return static_cast<long>(s.categories - 1) * (s.dims + 1);
    }

    void probabilities(shape s, const std::vector<double>& theta, const column_vector& zeta,
                       double* out, std::ptrdiff_t stride) const override {
        std::array<double, max_categories> z;
        const long intercepts = static_cast<long>(s.categories - 1) * s.dims;
        z[0] = 0.0;
        for (int c = 1; c < s.categories; ++c) {
            const long slopes = static_cast<long>(c - 1) * s.dims;
            double v = zeta(intercepts + c - 1);
            for (int k = 0; k < s.dims; ++k) v += zeta(slopes + k) * theta[static_cast<std::size_t>(k)];
            z[c] = v;
        }
        softmax(z.data(), s.categories, out, stride);
    }

    // Predictor c changes at a_c'direction.
    void probability_slopes(shape s, const std::vector<double>& theta, const column_vector& zeta,
                            const std::vector<double>& direction, double* out, double* dout,
                            std::ptrdiff_t stride) const override {
        std::array<double, max_categories> z;
        std::array<double, max_categories> rates;
        const long intercepts = static_cast<long>(s.categories - 1) * s.dims;
        z[0] = 0.0;
        rates[0] = 0.0;
        for (int c = 1; c < s.categories; ++c) {
            const long slopes = static_cast<long>(c - 1) * s.dims;
            double v = zeta(intercepts + c - 1);
            double r = 0.0;
            for (int k = 0; k < s.dims; ++k) {
                v += zeta(slopes + k) * theta[static_cast<std::size_t>(k)];
                r += zeta(slopes + k) * direction[static_cast<std::size_t>(k)];
            }
            z[static_cast<std::size_t>(c)] = v;
            rates[static_cast<std::size_t>(c)] = r;
        }
        softmax_slopes(z.data(), rates.data(), s.categories, out, dout, stride);
    }

    // a<k>.<c>: the slope on trait k of category c; d<c>: its intercept.
    std::vector<std::string> parameter_names(shape s) const override {
        std::vector<std::string> names;
        for (int c = 1; c < s.categories; ++c)
            for (int k = 1; k <= s.dims; ++k)
                names.push_back("a" + std::to_string(k) + "." + std::to_string(c));
        for (int c = 1; c < s.categories; ++c) names.push_back("d" + std::to_string(c));
        return names;
    }

    // Where a partial credit item with these slopes would start: category
    // slopes c a and intercepts the summed adjacent-category log odds.
    column_vector start(shape s, const double* slopes, const double* tallies,
                        double spread) const override {
        column_vector z(length(s));
        const long intercepts = static_cast<long>(s.categories - 1) * s.dims;
        double summed = 0.0;
        for (int c = 1; c < s.categories; ++c) {
            for (int k = 0; k < s.dims; ++k) z(static_cast<long>(c - 1) * s.dims + k) = c * slopes[k];
            summed += std::log((tallies[c] + 0.5) / (tallies[c - 1] + 0.5)) * spread;
            z(intercepts + c - 1) = summed;
        }
        return z;
    }

    // Slope k of category c gets sum_g e_c theta_k, intercept c sum_g e_c.
    double expected_log_likelihood_gradient(const engine::state& s, int item,
                                            const column_vector& zeta,
                                            column_vector& grad) const override {
        const int d = s.dims;
        const int categories = s.categories[static_cast<std::size_t>(item)];
        const long intercepts = static_cast<long>(categories - 1) * d;
        grad.set_size(zeta.size());
        grad = 0.0;
        return softmax_scores(*this, s, item, zeta, [&](const std::vector<double>& theta, const double* e) {
            for (int c = 1; c < categories; ++c) {
                const long slopes = static_cast<long>(c - 1) * d;
                for (int k = 0; k < d; ++k) grad(slopes + k) += e[c] * theta[static_cast<std::size_t>(k)];
                grad(intercepts + c - 1) += e[c];
            }
        });
    }
};

}  // namespace

const kind& nominal_kind() {
    static const nominal k;
    return k;
}

}  // namespace standard
}  // namespace quenmire
