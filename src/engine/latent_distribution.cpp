/*
 * Turns each group's unconstrained parameter vector into a normal distribution over the quadrature
 * nodes and re-estimates it from posterior node totals. The Cholesky factor built from a vector is
 * the common base: moments, densities and node kernels all come from it, so no covariance matrix
 * is inverted. The EM step reads the group totals in the state's expected counts, searches each
 * group's free entries in place, and then rewrites the state's node weights. It therefore needs
 * expected counts that an E-step has already filled, group rows included.
 */
#include "engine/latent_distribution.h"

#include <algorithm>
#include <cmath>

#include "engine/latent_traits.h"
#include "numeric/log_space.h"
#include "numeric/optimizer.h"

namespace quenmire {
namespace engine {

namespace {

// Squared Mahalanobis distance of `x` (d values) from `mean` under the
// covariance whose lower Cholesky factor is `c` (d x d, row-major), by
// forward substitution; `y` holds d values of scratch.
double squared_distance(const double* x, const column_vector& p, const std::vector<double>& c,
                        int d, std::vector<double>& y) {
    // Solves C y = x - mean row by row and sums y squared, which equals the quadratic form in the
    // inverse covariance. With rows (1, 0) and (0.6, 0.8) in C and a difference of (1, 1), y is
    // (1, 0.5) and the result 1.25. Only the first d entries of p are read, so callers pass the
    // whole parameter vector.
    double q = 0.0;
    for (int i = 0; i < d; ++i) {
        double r = x[i] - p(i);
        for (int j = 0; j < i; ++j) r -= c[static_cast<std::size_t>(i * d + j)] * y[static_cast<std::size_t>(j)];
        const double v = r / c[static_cast<std::size_t>(i * d + i)];
        y[static_cast<std::size_t>(i)] = v;
        q += v * v;
    }
    return q;
}

// The latent search's objective is per examinee, of the order of 1; it ends
// when an iteration gains less than this, which leaves the parameters
// within about 1e-5 of the M-step's maximum.
constexpr double latent_minimum_change = 1e-11;

}  // namespace

// All-zero vectors are standard normal: mean 0, exp(0) = 1 for each deviation and tanh(0) = 0 for
// each partial correlation.
latent_distribution::latent_distribution(int dims, int groups) : dims_(dims) {
    column_vector standard(length(dims));
    standard = 0.0;
    parameters.assign(static_cast<std::size_t>(groups), standard);
    free.assign(static_cast<std::size_t>(groups), std::vector<char>(static_cast<std::size_t>(length(dims)), 0));
}

bool latent_distribution::any_free() const {
    for (const std::vector<char>& f : free)
        for (char c : f)
            if (c) return true;
    return false;
}

// Each row of the correlation factor has unit length: an entry takes a share tanh(p) of the length
// still left, and the diagonal takes the remainder. For two dimensions with tanh(p(4)) = 0.6 the
// second row is (0.6, 0.8) times its standard deviation, so the correlation is 0.6. The running
// index must follow the row-by-row order of the parameter layout.
void latent_distribution::cholesky(const column_vector& p, std::vector<double>& out) const {
    const int d = dims_;
    out.assign(static_cast<std::size_t>(d) * static_cast<std::size_t>(d), 0.0);
    long next = 2L * d;
    for (int i = 0; i < d; ++i) {
        const double sd = std::exp(p(d + i));
        double rest = 1.0;  // 1 minus the squares of row i of the correlation factor so far
        for (int j = 0; j < i; ++j) {
            const double entry = std::tanh(p(next++)) * std::sqrt(rest);
            rest -= entry * entry;
            out[static_cast<std::size_t>(i * d + j)] = sd * entry;
        }
        // When tanh rounds to 1 in size, rounding can leave the rest at zero or just below; the
        // floor keeps the root from becoming NaN.
        out[static_cast<std::size_t>(i * d + i)] = sd * std::sqrt(rest > 0.0 ? rest : 0.0);
    }
}

void latent_distribution::moments(int group, std::vector<double>& mean,
                                  std::vector<double>& covariance) const {
    const int d = dims_;
    // at() throws std::out_of_range for a group that does not exist.
    const column_vector& p = parameters.at(static_cast<std::size_t>(group));
    mean.assign(static_cast<std::size_t>(d), 0.0);
    for (int k = 0; k < d; ++k) mean[static_cast<std::size_t>(k)] = p(k);
    std::vector<double> c;
    cholesky(p, c);
    covariance.assign(static_cast<std::size_t>(d) * static_cast<std::size_t>(d), 0.0);
    for (int i = 0; i < d; ++i)
        for (int j = 0; j < d; ++j) {
            double sum = 0.0;
            // The factor is lower triangular, so products beyond the smaller index are zero and
            // are left out.
            for (int k = 0; k <= std::min(i, j); ++k)
                sum += c[static_cast<std::size_t>(i * d + k)] * c[static_cast<std::size_t>(j * d + k)];
            covariance[static_cast<std::size_t>(i * d + j)] = sum;
        }
}

double latent_distribution::log_density(int group, const std::vector<double>& point) const {
    const int d = dims_;
    const column_vector& p = parameters.at(static_cast<std::size_t>(group));
    std::vector<double> c, y(static_cast<std::size_t>(d));
    cholesky(p, c);
    // The diagonal's logs sum to half the log determinant of the covariance, hence no factor 0.5
    // on this term in the result.
    double log_det = 0.0;
    for (int k = 0; k < d; ++k) log_det += std::log(c[static_cast<std::size_t>(k * d + k)]);
    const double q = squared_distance(point.data(), p, c, d, y);
    return -0.5 * q - log_det - 0.5 * d * log_two_pi;
}

// The determinant and the 2 pi constant are left out because they are the same at every node and
// cancel once the weights are normalised. The factor is built once for all nodes.
void latent_distribution::log_kernel(const column_vector& p, const matrix<double>& nodes,
                                     double* out) const {
    const int d = dims_;
    const int g_count = static_cast<int>(nodes.rows.size());
    std::vector<double> c, y(static_cast<std::size_t>(d));
    cholesky(p, c);
    for (int g = 0; g < g_count; ++g)
        out[g] = -0.5 * squared_distance(nodes.rows[static_cast<std::size_t>(g)].data(), p, c, d, y);
}

void latent_distribution::node_weights(const column_vector& p, const matrix<double>& nodes,
                                       double* out) const {
    log_kernel(p, nodes, out);
    normalise_log_terms(out, static_cast<int>(nodes.rows.size()));
}

void latent_distribution::log_node_weights(const column_vector& p, const matrix<double>& nodes,
                                           double* out) const {
    const int g_count = static_cast<int>(nodes.rows.size());
    log_kernel(p, nodes, out);
    // Shifting by the largest term makes that term exp(0) = 1, so the sum cannot underflow to
    // zero. Kernels of -1000 and -1001 give a sum of 1.3679 and log weights of about -0.3133 and
    // -1.3133, where plain exponentials would both be 0.
    double top = -INFINITY;
    for (int g = 0; g < g_count; ++g) top = std::max(top, out[g]);
    double sum = 0.0;
    for (int g = 0; g < g_count; ++g) sum += std::exp(out[g] - top);
    const double log_sum = top + std::log(sum);
    for (int g = 0; g < g_count; ++g) out[g] -= log_sum;
}

void latent_distribution::reweight(state& s) const {
    const std::size_t g_count = static_cast<std::size_t>(s.node_count);
    // A single group still goes to group_weights when the patterns carry group indices.
    if (groups() == 1 && s.pattern_group.empty()) {
        node_weights(parameters[0], s.nodes, s.weights.data());
        return;
    }
    s.group_weights.resize(static_cast<std::size_t>(groups()) * g_count);
    for (int k = 0; k < groups(); ++k)
        node_weights(parameters[static_cast<std::size_t>(k)], s.nodes,
                     s.group_weights.data() + static_cast<std::size_t>(k) * g_count);
}

double latent_distribution::step(state& s) {
    const int d = dims_;
    const int g_count = s.node_count;
    const std::size_t g_size = static_cast<std::size_t>(g_count);
    // The E-step's posterior node totals of each group.
    const double* totals = s.expected_counts.data() + s.table_rows() * g_size;
    double largest = 0.0;
    std::vector<double> c, y(static_cast<std::size_t>(d));
    std::vector<double> old_mean, old_cov, mean, cov;
    for (int k = 0; k < groups(); ++k) {
        std::vector<long> entries;
        const std::vector<char>& f = free[static_cast<std::size_t>(k)];
        for (std::size_t e = 0; e < f.size(); ++e)
            if (f[e]) entries.push_back(static_cast<long>(e));
        if (entries.empty()) continue;
        // The group rows follow the table_rows() count rows of G values each, so group k starts at
        // (table_rows() + k) * G.
        const double* n = totals + static_cast<std::size_t>(k) * g_size;
        double total = 0.0;
        for (int g = 0; g < g_count; ++g) total += n[g];
        // A group with no posterior mass keeps its parameters, and the objective never divides by
        // zero. The negated test also catches a NaN total.
        if (!(total > 0.0)) continue;
        // sum_g n_g log w_g with w_g = exp(-q_g / 2) / sum_h exp(-q_h / 2),
        // per examinee, so that the search's first steps are of the size of
        // the parameters rather than of the sample; the log of the
        // normalising sum is accumulated on the running largest term.
        const auto objective = [&](const column_vector& p) {
            // The scratch vectors c and y are shared by all evaluations and groups, so the
            // objective must not be evaluated concurrently.
            cholesky(p, c);
            double fit = 0.0, top = -INFINITY, sum = 0.0;
            for (int g = 0; g < g_count; ++g) {
                const double t = -0.5 * squared_distance(s.nodes.rows[static_cast<std::size_t>(g)].data(), p, c, d, y);
                fit += n[g] * t;
                if (t > top) {
                    // A new largest term rescales the sum so far to the new top. Terms -2 then -1
                    // give 1, then exp(-1) + 1 = 1.3679, and -1 + log(1.3679) = -0.6867, the log
                    // of exp(-2) + exp(-1). The first term meets a sum of 0 and sets it to 1.
                    sum = sum * std::exp(top - t) + 1.0;
                    top = t;
                } else {
                    sum += std::exp(t - top);
                }
            }
            return fit / total - (top + std::log(sum));
        };
        // The vector p below refers to the stored parameters, so the old moments have to be taken
        // before the search.
        moments(k, old_mean, old_cov);
        column_vector& p = parameters[static_cast<std::size_t>(k)];
        masked_search(objective, entries, p, latent_minimum_change);
        moments(k, mean, cov);
        // Changes in the means, the standard deviations and the correlations.
        for (int i = 0; i < d; ++i) {
            const std::size_t ii = static_cast<std::size_t>(i * d + i);
            double change = std::fabs(mean[static_cast<std::size_t>(i)] - old_mean[static_cast<std::size_t>(i)]);
            // std::max(largest, NaN) would return largest and hide the failure, so NaN is returned
            // at once. The node weights then stay as they were before this step.
            if (std::isnan(change)) return change;
            largest = std::max(largest, change);
            change = std::fabs(std::sqrt(cov[ii]) - std::sqrt(old_cov[ii]));
            if (std::isnan(change)) return change;
            largest = std::max(largest, change);
            for (int j = 0; j < i; ++j) {
                const std::size_t ij = static_cast<std::size_t>(i * d + j);
                const std::size_t jj = static_cast<std::size_t>(j * d + j);
                // Correlations are compared themselves, not their atanh entries: below the first
                // column one depends on several entries and can move while its own entry is fixed.
                change = std::fabs(cov[ij] / std::sqrt(cov[ii] * cov[jj]) -
                                   old_cov[ij] / std::sqrt(old_cov[ii] * old_cov[jj]));
                if (std::isnan(change)) return change;
                largest = std::max(largest, change);
            }
        }
    }
    // Runs even when nothing was free, so the state's weights match the parameters after each
    // completed step.
    reweight(s);
    return largest;
}

}  // namespace engine
}  // namespace quenmire
