// The nominal response kind: category k has the predictor
// z_k = a_k'theta + d_k with z_0 = 0 (the first category is the reference)
// and probability exp(z_k) / sum_m exp(z_m). Parameter vector: the d slopes
// of category 1, those of category 2, ..., of category K - 1, then
// d_1 ... d_{K-1}.
#include <array>

#include "polytomous/model.h"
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
        std::array<double, polytomous::max_categories> z;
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
