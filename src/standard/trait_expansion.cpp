/*
 * Moves the items' parameters by an affine change of the traits, found by comparing two
 * distributions over the same nodes. The constructor takes the mean m0 and Cholesky factor L0
 * under the state's weights once and keeps m0 and L0^-1. Each step takes m and L under the
 * posterior node totals, so those must be filled in beforehand, and hands the resulting map to the
 * family item by item. A separate check, needing no constructed object, tells whether the model's
 * constraints survive such a move.
 */
#include "standard/trait_expansion.h"

#include <cmath>
#include <cstddef>
#include <stdexcept>

namespace quenmire {
namespace standard {

namespace {

// Lower Cholesky factor of the d x d row-major matrix a, in place; false
// when it is not positive definite.
bool lower_cholesky(std::vector<double>& a, int d) {
    // Only the lower triangle is read, so node_moments may leave the upper one empty. For example,
    // rows (4, .) and (2, 5) give (2, 0) and (1, 2), the last entry being sqrt(5 - 1 * 1).
    for (int j = 0; j < d; ++j) {
        double s = a[static_cast<std::size_t>(j * d + j)];
        for (int k = 0; k < j; ++k) s -= a[static_cast<std::size_t>(j * d + k)] * a[static_cast<std::size_t>(j * d + k)];
        // Written as a negation so that a NaN pivot fails too. On failure the matrix is left
        // partly overwritten.
        if (!(s > 0.0) || !std::isfinite(s)) return false;
        const double l = std::sqrt(s);
        a[static_cast<std::size_t>(j * d + j)] = l;
        for (int i = j + 1; i < d; ++i) {
            double t = a[static_cast<std::size_t>(i * d + j)];
            for (int k = 0; k < j; ++k) t -= a[static_cast<std::size_t>(i * d + k)] * a[static_cast<std::size_t>(j * d + k)];
            a[static_cast<std::size_t>(i * d + j)] = t / l;
        }
        for (int k = j + 1; k < d; ++k) a[static_cast<std::size_t>(j * d + k)] = 0.0;
    }
    return true;
}

// The weighted mean and covariance (lower triangle, row-major) of the
// nodes under `n`; false when the weights are not a positive finite sum.
bool node_moments(const engine::state& s, const double* n, std::vector<double>& mean,
                  std::vector<double>& covariance) {
    const int d = s.dims;
    mean.assign(static_cast<std::size_t>(d), 0.0);
    covariance.assign(static_cast<std::size_t>(d * d), 0.0);
    double total = 0.0;
    for (int g = 0; g < s.node_count; ++g) {
        const double w = n[g];
        const std::vector<double>& t = s.nodes.rows[static_cast<std::size_t>(g)];
        total += w;
        for (int j = 0; j < d; ++j) {
            mean[static_cast<std::size_t>(j)] += w * t[static_cast<std::size_t>(j)];
            for (int k = 0; k <= j; ++k)
                covariance[static_cast<std::size_t>(j * d + k)] += w * t[static_cast<std::size_t>(j)] * t[static_cast<std::size_t>(k)];
        }
    }
    // The weights need not sum to one, as the sums are divided by their total. On failure mean and
    // covariance hold raw sums, which callers must not use.
    if (!(total > 0.0) || !std::isfinite(total)) return false;
    for (double& v : mean) v /= total;
    for (int j = 0; j < d; ++j)
        for (int k = 0; k <= j; ++k)
            covariance[static_cast<std::size_t>(j * d + k)] =
                covariance[static_cast<std::size_t>(j * d + k)] / total -
                mean[static_cast<std::size_t>(j)] * mean[static_cast<std::size_t>(k)];
    return true;
}

}  // namespace

trait_expansion::trait_expansion(const engine::state& s, const family& f) : family_(f) {
    const int d = s.dims;
    std::vector<double> factor;
    // The order matters: node_moments fills the covariance that lower_cholesky then factors in
    // place.
    if (!node_moments(s, s.weights.data(), node_mean_, factor) || !lower_cholesky(factor, d))
        throw std::invalid_argument("the nodes' weights do not give a trait distribution");
    // L0^-1 by forward substitution, column by column.
    node_inverse_.assign(static_cast<std::size_t>(d * d), 0.0);
    for (int c = 0; c < d; ++c)
        for (int i = c; i < d; ++i) {
            // With L0 rows (2, 0) and (1, 2), column 0 gives 1 / 2 = 0.5, then (0 - 1 * 0.5) / 2 =
            // -0.25.
            double v = i == c ? 1.0 : 0.0;
            for (int k = c; k < i; ++k)
                v -= factor[static_cast<std::size_t>(i * d + k)] * node_inverse_[static_cast<std::size_t>(k * d + c)];
            node_inverse_[static_cast<std::size_t>(i * d + c)] = v / factor[static_cast<std::size_t>(i * d + i)];
        }
}

bool trait_expansion::applies(const engine::state& s, const family& f,
                              const model_description& description) {
    const int d = description.dims;
    if (d < 2 || !s.linked_items.empty()) return false;
    // A move with every entry of L and m in use: a fixed entry it keeps
    // here, it keeps for every move.
    std::vector<double> mean(static_cast<std::size_t>(d)), factor(static_cast<std::size_t>(d * d), 0.0);
    // For two traits this gives m = (0.1, 0.2) and L rows (1.5, 0) and (0.3, 1.5).
    for (int j = 0; j < d; ++j) {
        mean[static_cast<std::size_t>(j)] = 0.1 * (j + 1);
        for (int k = 0; k <= j; ++k) factor[static_cast<std::size_t>(j * d + k)] = j == k ? 1.5 : 0.3;
    }
    for (std::size_t i = 0; i < description.items.size(); ++i) {
        const item_description& item = description.items[i];
        // A finite positive prior sd on one entry is enough to refuse; zero or infinite ones pass.
        for (double sd : item.prior_sd)
            if (sd > 0.0 && std::isfinite(sd)) return false;
        // The trial move works on a copy, so the state's own parameters stay as they are.
        const column_vector& start = s.zeta[0][i];
        column_vector moved = start;
        if (!f.move_trait(static_cast<int>(i), mean, factor, moved)) return false;
        // The comparison is exact: a fixed entry altered even by rounding refuses the expansion.
        for (std::size_t k = 0; k < item.free.size(); ++k)
            if (!item.free[k] && moved(static_cast<long>(k)) != start(static_cast<long>(k))) return false;
    }
    return true;
}

double trait_expansion::step(engine::state& s, int slot) {
    const int d = s.dims;
    // The posterior node totals: the totals of the dichotomous layout, or
    // the group row after the table rows.
    const double* n = !s.totals.empty() ? s.totals.data()
                                        : s.expected_counts.data() + s.table_rows() * static_cast<std::size_t>(s.node_count);
    std::vector<double> mean, factor;
    const bool usable = node_moments(s, n, mean, factor) && lower_cholesky(factor, d);
    // B = L L0^-1 and the offset m - B m0.
    std::vector<double> map(static_cast<std::size_t>(d * d), 0.0), offset(mean);
    // Without usable moments the items stay unmoved, but their change is still measured below.
    if (usable)
        for (int i = 0; i < d; ++i)
            for (int j = 0; j <= i; ++j) {
                // Both factors are lower triangular, so only k from j to i contributes and B is
                // lower triangular too. The map takes m0 to m and the covariance L0 L0' to L L';
                // with m0 = 0 and L0 the identity, B is L and the offset is m.
                double v = 0.0;
                for (int k = j; k <= i; ++k)
                    v += factor[static_cast<std::size_t>(i * d + k)] * node_inverse_[static_cast<std::size_t>(k * d + j)];
                map[static_cast<std::size_t>(i * d + j)] = v;
                offset[static_cast<std::size_t>(i)] -= v * node_mean_[static_cast<std::size_t>(j)];
            }
    // The three slots form a ring and this is the one before `slot`: 0 looks at 2, 1 at 0, 2 at 1.
    const std::vector<column_vector>& before = s.zeta[static_cast<std::size_t>((slot + 2) % 3)];
    std::vector<column_vector>& items = s.zeta[static_cast<std::size_t>(slot)];
    double largest = 0.0;
    for (int i = 0; i < s.item_count; ++i) {
        if (s.fixed_items.count(i)) continue;
        column_vector& x = items[static_cast<std::size_t>(i)];
        if (usable) family_.move_trait(i, offset, map, x);
        // Measured after the move, so the result covers the whole change since the previous slot,
        // not the expansion alone.
        const double c = family_.change(i, before[static_cast<std::size_t>(i)], x);
        // A NaN would fail the comparison below and be lost, so it is returned at once; later
        // items are then left unmoved.
        if (std::isnan(c)) return c;
        if (c > largest) largest = c;
    }
    return largest;
}

}  // namespace standard
}  // namespace quenmire
