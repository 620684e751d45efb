// The graded response kind: boundary k = logistic(a'theta + d_k), with
// d_1 > d_2 > ...; (a, d_1 ... d_{K-1}). With every intercept free the
// M-step searches the first intercept and the logarithms of the gaps, so
// that the intercepts stay in order.
#include "numeric/optimizer.h"
#include "polytomous/family.h"
#include "polytomous/twopl.h"
#include "standard/kind.h"

namespace quenmire {
namespace standard {

namespace {

class graded final : public kind {
public:
    long length(shape s) const override { return s.dims + s.categories - 1; }

    void probabilities(shape s, const std::vector<double>& theta, const column_vector& zeta,
                       double* out, std::ptrdiff_t stride) const override {
        polytomous::twopl::graded_probabilities(theta, zeta, s.dims, s.categories, out, stride);
    }

    bool to_search_scale(shape s, const std::vector<char>& free, const column_vector& x,
                         column_vector& u) const override {
        if (x.size() - s.dims < 2) return false;
        for (long k = s.dims; k < x.size(); ++k)
            if (!free[static_cast<std::size_t>(k)]) return false;
        u = x;
        polytomous::to_ordered_scale(x, s.dims, u);
        return true;
    }

    void from_search_scale(shape s, const column_vector& u, column_vector& x) const override {
        polytomous::from_ordered_scale(u, s.dims, x);
    }
};

}  // namespace

const kind& graded_kind() {
    static const graded k;
    return k;
}

}  // namespace standard
}  // namespace quenmire
