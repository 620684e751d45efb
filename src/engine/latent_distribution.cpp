/*
 * Turns each group's latent distribution into weights on the quadrature nodes and re-estimates it
 * from the posterior node totals of an E-step. A normal group keeps its means, log SDs and
 * correlation entries in one vector, which is expanded to a Cholesky factor wherever a density is
 * needed; a histogram group keeps the weights themselves, set in closed form or from a Davidian
 * curve. The step reads the totals behind the item rows of the expected counts, updates each group
 * that has something to estimate, and then writes the new weights into the state for the next
 * E-step. The returned change measures how far the distribution moved, and a NaN ends the step
 * early.
 */
#include "engine/latent_distribution.h"

#include <algorithm>
#include <cmath>

#include "engine/bifactor.h"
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
    // Solving c y = x - mean row by row gives a y whose squared length is the distance, so the
    // covariance is not inverted. With d = 1, c = 2, x = 3 and mean 1, y = 1 and the distance is
    // 1.
    double q = 0.0;
    for (int i = 0; i < d; ++i) {
        // The means are the first d entries of p, so the whole parameter vector can be passed
        // here.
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

// Node spacing of the histogram's grid (increasing, equally spaced).
double spacing(const std::vector<double>& x) {
    // Needs at least two nodes, since one node would divide by zero. For 61 nodes from -6 to 6 it
    // gives 12 / 60 = 0.2.
    return (x.back() - x.front()) / static_cast<double>(x.size() - 1);
}

// The weights w on nodes x moved to mean 0 and SD 1: the new weight of node
// j is the old weights' linear interpolation at m + s x_j (0 beyond the
// grid: the end weights, repeated there, would feed a heavy tail from cycle
// to cycle), normalised. With m = 0 and s = 1 nothing changes.
void standardise(const std::vector<double>& x, std::vector<double>& w) {
    const std::size_t g_count = x.size();
    // The weights are taken to sum to 1 already, as neither moment is divided by their sum.
    double m = 0.0, v = 0.0;
    for (std::size_t g = 0; g < g_count; ++g) m += w[g] * x[g];
    for (std::size_t g = 0; g < g_count; ++g) v += w[g] * (x[g] - m) * (x[g] - m);
    const double s = std::sqrt(v);
    // Written as a negation so that a NaN SD also returns here; weights all on one node have SD 0,
    // cannot be rescaled and stay as they are.
    if (!(s > 0.0)) return;
    const double h = spacing(x);
    const double last = static_cast<double>(g_count - 1);
    std::vector<double> out(g_count);
    double total = 0.0;
    for (std::size_t j = 0; j < g_count; ++j) {
        // The position of m + s x_j in units of node spacings from the first node. On nodes -2,
        // -1, 0, 1, 2 with m = 0.5 and s = 1, the node x_j = 0 gives u = 2.5, so its new weight is
        // the average of w[2] and w[3].
        const double u = (m + s * x[j] - x.front()) / h;
        out[j] = 0.0;
        // A NaN position fails this test too, so it does not reach the conversion to an index
        // below.
        if (!(u >= 0.0 && u <= last)) continue;
        // At u = last the index is held one node back and f becomes 1, which picks the last weight
        // without reading past the end.
        const std::size_t i = std::min(static_cast<std::size_t>(u), g_count - 2);
        const double f = u - static_cast<double>(i);
        out[j] = (1.0 - f) * w[i] + f * w[i + 1];
        total += out[j];
    }
    // Interpolated values need not sum to 1, both because the density was stretched and because
    // points off the grid were dropped.
    for (std::size_t j = 0; j < g_count; ++j) w[j] = out[j] / total;
}

// One pass of the [1, 2, 1] / 4 kernel, the end nodes reflected, normalised.
void smooth(std::vector<double>& w) {
    const std::size_t g_count = w.size();
    std::vector<double> out(g_count);
    double total = 0.0;
    for (std::size_t g = 0; g < g_count; ++g) {
        // An end node stands in for its own missing neighbour, so weights 1, 0, 0 become 0.75,
        // 0.25, 0. The mass that would leave the grid stays on the end node.
        const double left = w[g == 0 ? 0 : g - 1];
        const double right = w[g + 1 == g_count ? g : g + 1];
        out[g] = 0.25 * left + 0.5 * w[g] + 0.25 * right;
        total += out[g];
    }
    // The reflected kernel keeps the sum apart from rounding, so this division stops small errors
    // from building up over passes and cycles.
    for (std::size_t g = 0; g < g_count; ++g) w[g] = out[g] / total;
}

}  // namespace

// All entries 0 mean mean 0, log SD 0 (SD 1) and correlations 0. The histogram members stay empty,
// so each group starts as a normal one; for two dimensions a vector has 5 entries.
latent_distribution::latent_distribution(int dims, int groups) : dims_(dims) {
    column_vector standard(length(dims));
    standard = 0.0;
    parameters.assign(static_cast<std::size_t>(groups), standard);
    free.assign(static_cast<std::size_t>(groups), std::vector<char>(static_cast<std::size_t>(length(dims)), 0));
}

// A histogram step of 1 or 2 counts as free, as does a single flagged entry of any group.
bool latent_distribution::any_free() const {
    for (char c : histogram_step)
        if (c) return true;
    for (const std::vector<char>& f : free)
        for (char c : f)
            if (c) return true;
    return false;
}

// Builds row i of the correlation factor with squares summing to 1 and scales the row by its SD,
// so any real parameters are admissible and the search needs no constraints.
void latent_distribution::cholesky(const column_vector& p, std::vector<double>& out) const {
    const int d = dims_;
    out.assign(static_cast<std::size_t>(d) * static_cast<std::size_t>(d), 0.0);
    // The correlation entries follow the d means and d log SDs and are consumed in loop order, so
    // these loops must keep the row-by-row layout of the parameter vector.
    long next = 2L * d;
    for (int i = 0; i < d; ++i) {
        const double sd = std::exp(p(d + i));
        double rest = 1.0;  // 1 minus the squares of row i of the correlation factor so far
        for (int j = 0; j < i; ++j) {
            // The tanh lies between -1 and 1 and takes its share of what the row has left. For d =
            // 2 and a last parameter of atanh 0.6, the entry is 0.6, the rest 0.64 and the
            // diagonal 0.8, each times the SD.
            const double entry = std::tanh(p(next++)) * std::sqrt(rest);
            rest -= entry * entry;
            out[static_cast<std::size_t>(i * d + j)] = sd * entry;
        }
        // Rounding can take the rest slightly below 0 when a correlation is close to 1 in size;
        // the clamp keeps the square root from becoming NaN.
        out[static_cast<std::size_t>(i * d + i)] = sd * std::sqrt(rest > 0.0 ? rest : 0.0);
    }
}

void latent_distribution::moments(int group, std::vector<double>& mean,
                                  std::vector<double>& covariance) const {
    // A histogram has one dimension, so its moments are sums over the nodes and both results have
    // length 1. The normal entries in parameters are not consulted.
    if (is_histogram(group)) {
        const std::vector<double>& w = histogram[static_cast<std::size_t>(group)];
        double m = 0.0, v = 0.0;
        for (std::size_t g = 0; g < w.size(); ++g) m += w[g] * histogram_nodes[g];
        for (std::size_t g = 0; g < w.size(); ++g) v += w[g] * (histogram_nodes[g] - m) * (histogram_nodes[g] - m);
        mean.assign(1, m);
        covariance.assign(1, v);
        return;
    }
    const int d = dims_;
    const column_vector& p = parameters.at(static_cast<std::size_t>(group));
    mean.assign(static_cast<std::size_t>(d), 0.0);
    for (int k = 0; k < d; ++k) mean[static_cast<std::size_t>(k)] = p(k);
    std::vector<double> c;
    cholesky(p, c);
    covariance.assign(static_cast<std::size_t>(d) * static_cast<std::size_t>(d), 0.0);
    for (int i = 0; i < d; ++i)
        for (int j = 0; j < d; ++j) {
            double sum = 0.0;
            // The covariance is the factor times its transpose; terms beyond min(i, j) are zero
            // because the factor is lower triangular.
            for (int k = 0; k <= std::min(i, j); ++k)
                sum += c[static_cast<std::size_t>(i * d + k)] * c[static_cast<std::size_t>(j * d + k)];
            covariance[static_cast<std::size_t>(i * d + j)] = sum;
        }
}

double latent_distribution::log_density(int group, const std::vector<double>& point) const {
    if (is_histogram(group)) {
        // The histogram as a smooth density: a normal kernel of the nodes'
        // spacing h at every node, weighted by its weight (log-sum-exp on
        // the largest term).
        const std::vector<double>& w = histogram[static_cast<std::size_t>(group)];
        const std::vector<double>& x = histogram_nodes;
        const double h = spacing(x);
        double top = -INFINITY;
        std::vector<double> terms(x.size());
        for (std::size_t g = 0; g < x.size(); ++g) {
            const double e = (point[0] - x[g]) / h;
            // An empty node gets minus infinity, which adds exactly 0 to the sum below and avoids
            // taking the log of 0.
            terms[g] = w[g] > 0.0 ? std::log(w[g]) - 0.5 * e * e : -INFINITY;
            top = std::max(top, terms[g]);
        }
        double sum = 0.0;
        for (double t : terms) sum += std::exp(t - top);
        // Adds back the largest term taken out of the sum, then the constant of a normal kernel
        // with SD h.
        return top + std::log(sum) - std::log(h) - 0.5 * log_two_pi;
    }
    const int d = dims_;
    const column_vector& p = parameters.at(static_cast<std::size_t>(group));
    std::vector<double> c, y(static_cast<std::size_t>(d));
    cholesky(p, c);
    double log_det = 0.0;
    // The log SDs cannot be summed instead, because the diagonal also carries the correlations.
    // This sum is half the log determinant of the covariance.
    for (int k = 0; k < d; ++k) log_det += std::log(c[static_cast<std::size_t>(k * d + k)]);
    const double q = squared_distance(point.data(), p, c, d, y);
    return -0.5 * q - log_det - 0.5 * d * log_two_pi;
}

void latent_distribution::log_kernel(const column_vector& p, const matrix<double>& nodes,
                                     double* out) const {
    const int d = dims_;
    const int g_count = static_cast<int>(nodes.rows.size());
    std::vector<double> c, y(static_cast<std::size_t>(d));
    cholesky(p, c);
    // The determinant and the constant are left out, as they are the same at every node and cancel
    // when the weights are normalised.
    for (int g = 0; g < g_count; ++g)
        out[g] = -0.5 * squared_distance(nodes.rows[static_cast<std::size_t>(g)].data(), p, c, d, y);
    if (!point_density.empty())
        for (int g = 0; g < g_count; ++g) out[g] -= point_density[static_cast<std::size_t>(g)];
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
    // Subtracting the largest term first keeps at least one exponential at 1. A node 800 below it
    // adds 0 to the sum, yet its own log weight remains finite because it is not exponentiated and
    // logged again.
    double top = -INFINITY;
    for (int g = 0; g < g_count; ++g) top = std::max(top, out[g]);
    double sum = 0.0;
    for (int g = 0; g < g_count; ++g) sum += std::exp(out[g] - top);
    const double log_sum = top + std::log(sum);
    for (int g = 0; g < g_count; ++g) out[g] -= log_sum;
}

double latent_distribution::pattern_log_density(int pattern, int group,
                                                const std::vector<double>& point) const {
    if (!shifted()) return log_density(group, point);
    const std::size_t d = static_cast<std::size_t>(dims_);
    std::vector<double> moved(point);
    // Moving the point by minus the shift gives the same normal density as moving the mean by the
    // shift, so the group's parameters stay untouched.
    for (std::size_t k = 0; k < d; ++k) moved[k] -= pattern_shift[static_cast<std::size_t>(pattern) * d + k];
    return log_density(group, moved);
}

// Fills one of three places: the reduced state through its own routine, a row of weights per
// pattern when there is a shift, or the weights per group. It must run after any change to the
// parameters, histograms or shifts for the state to reflect it.
void latent_distribution::reweight(state& s) const {
    if (s.reduced) return reduced_reweight(*this, s);
    const std::size_t g_count = static_cast<std::size_t>(s.node_count);
    if (shifted()) {
        // Each pattern's normal density at the nodes around its own mean:
        // minus half the squared distance by forward substitution with its
        // group's factor, normalised on the largest term.
        const int d = dims_;
        const std::size_t patterns = static_cast<std::size_t>(s.pattern_count);
        // The factors depend on the group alone, so they are built once here and only read inside
        // the parallel loop.
        std::vector<std::vector<double>> factors(static_cast<std::size_t>(groups()));
        for (int k = 0; k < groups(); ++k) cholesky(parameters[static_cast<std::size_t>(k)], factors[static_cast<std::size_t>(k)]);
        s.pattern_weights.resize(patterns * g_count);
        // Each pattern records d prior means followed by a full d x d matrix of raw second
        // moments, not centred on the mean.
        const std::size_t recorded = static_cast<std::size_t>(d + d * d);
        // The moments are accumulated with += below, so they must be reset to 0 on each call.
        s.prior_moments.assign(patterns * recorded, 0.0);
        // One dimension on equally spaced nodes: the density's ratios
        // between neighbouring nodes follow a geometric recurrence, so each
        // pattern takes two exponentials rather than one per node.
        bool steps = d == 1 && g_count >= 2;
        const double first_node = s.nodes.rows[0][0];
        const double h = steps ? s.nodes.rows[1][0] - first_node : 0.0;
        // The first gap that differs from h ends the loop with steps false, and all patterns then
        // take the general path. The recurrence holds only for equal spacing.
        for (std::size_t g = 1; steps && g < g_count; ++g)
            steps = h > 0.0 && std::fabs(s.nodes.rows[g][0] - s.nodes.rows[g - 1][0] - h) <= 1e-12 * std::max(1.0, std::fabs(h));
        parallel_for(static_cast<long>(patterns), static_cast<double>(patterns) * static_cast<double>(g_count) * d * 4,
                     [&](long l) {
            const int group = s.pattern_group.empty() ? 0 : s.pattern_group[static_cast<std::size_t>(l)];
            const std::vector<double>& c = factors[static_cast<std::size_t>(group)];
            // The pattern's shift serves as the whole mean; the means in the group's parameters
            // are not added here.
            const double* mean = pattern_shift.data() + static_cast<std::size_t>(l) * static_cast<std::size_t>(d);
            double* out = s.pattern_weights.data() + static_cast<std::size_t>(l) * g_count;
            if (steps) {
                const double sigma = c[0];
                const double scale = 1.0 / (2.0 * sigma * sigma);
                // The log density is quadratic in the node's position, so the ratio of neighbours
                // itself changes by this constant factor at each step away from the centre.
                const double shrink = std::exp(-h * h / (sigma * sigma));
                const long last = static_cast<long>(g_count) - 1;
                // Starting at the node nearest the mean, or at the end node when the mean lies off
                // the grid, makes the values fall in both directions, so nothing overflows.
                const long centre = std::min(last, std::max(0L, std::lround((mean[0] - first_node) / h)));
                const double offset = first_node + static_cast<double>(centre) * h - mean[0];
                out[centre] = 1.0;
                // With h = 1, sigma = 1 and a mean of 0.3, the centre node is 0 and the offset
                // -0.3. The first ratio to the right is exp(-0.2), and to the left exp(-0.8),
                // matching squared distances 0.09, 0.49 and 1.69.
                double ratio = std::exp(-(2.0 * offset * h + h * h) * scale);
                for (long g = centre + 1; g <= last; ++g) {
                    out[g] = out[g - 1] * ratio;
                    ratio *= shrink;
                }
                ratio = std::exp((2.0 * offset * h - h * h) * scale);
                for (long g = centre - 1; g >= 0; --g) {
                    out[g] = out[g + 1] * ratio;
                    ratio *= shrink;
                }
                // The centre holds 1, so the total is at least 1 and the division below is well
                // defined however small the tails are.
                double total = 0.0;
                for (std::size_t g = 0; g < g_count; ++g) total += out[g];
                for (std::size_t g = 0; g < g_count; ++g) out[g] /= total;
            } else {
                // Up to 8 dimensions the scratch values sit on the stack, which spares a heap
                // allocation per pattern; each iteration has its own copy.
                double y[8];
                std::vector<double> wide(d > 8 ? static_cast<std::size_t>(d) : 0);
                double* v = d > 8 ? wide.data() : y;
                for (std::size_t g = 0; g < g_count; ++g) {
                    const double* x = s.nodes.rows[g].data();
                    double q = 0.0;
                    for (int i = 0; i < d; ++i) {
                        double r = x[i] - mean[i];
                        for (int j = 0; j < i; ++j) r -= c[static_cast<std::size_t>(i * d + j)] * v[j];
                        v[i] = r / c[static_cast<std::size_t>(i * d + i)];
                        q += v[i] * v[i];
                    }
                    out[g] = -0.5 * q;
                }
                normalise_log_terms(out, static_cast<int>(g_count));
            }
            double* m = s.prior_moments.data() + static_cast<std::size_t>(l) * recorded;
            double* second = m + d;
            for (std::size_t g = 0; g < g_count; ++g) {
                const double* x = s.nodes.rows[g].data();
                for (int a = 0; a < d; ++a) {
                    const double wx = out[g] * x[a];
                    m[a] += wx;
                    for (int b = 0; b <= a; ++b) second[a * d + b] += wx * x[b];
                }
            }
            // Only the lower triangle was accumulated, so it is mirrored to give readers the full
            // symmetric matrix.
            for (int a = 0; a < d; ++a)
                for (int b = 0; b < a; ++b) second[b * d + a] = second[a * d + b];
        });
        return;
    }
    const auto weigh = [&](int k, double* out) {
        if (is_histogram(k))
            std::copy(histogram[static_cast<std::size_t>(k)].begin(), histogram[static_cast<std::size_t>(k)].end(), out);
        else
            node_weights(parameters[static_cast<std::size_t>(k)], s.nodes, out);
    };
    // A single group still goes to the per-group table when the patterns carry group numbers; the
    // shared vector is used only without them.
    if (groups() == 1 && s.pattern_group.empty()) {
        weigh(0, s.weights.data());
        return;
    }
    s.group_weights.resize(static_cast<std::size_t>(groups()) * g_count);
    for (int k = 0; k < groups(); ++k) weigh(k, s.group_weights.data() + static_cast<std::size_t>(k) * g_count);
}

// Without smoothing or standardising, the normalised totals are the exact maximum of sum_g n_g log
// w_g.
double latent_distribution::histogram_update(int group, const double* n, int g_count) {
    std::vector<double>& w = histogram[static_cast<std::size_t>(group)];
    const std::size_t g_size = static_cast<std::size_t>(g_count);
    double total = 0.0;
    for (std::size_t g = 0; g < g_size; ++g) total += n[g];
    // A group without posterior mass, or with a NaN total, keeps its weights and reports no
    // change.
    if (!(total > 0.0)) return 0.0;
    std::vector<double> next(n, n + g_size);
    for (double& v : next) v /= total;
    // Smoothing comes before standardising because the kernel widens the density, by about half a
    // squared spacing in variance per pass; the move back to SD 1 then absorbs this.
    for (int pass = 0; pass < smoothing; ++pass) smooth(next);
    if (histogram_step[static_cast<std::size_t>(group)] == 2) standardise(histogram_nodes, next);
    double largest = 0.0;
    for (std::size_t g = 0; g < g_size; ++g) {
        const double change = std::fabs(next[g] - w[g]);
        // std::max would drop a NaN in its second argument and hide the failure, so it is returned
        // at once, before the old weights are replaced.
        if (std::isnan(change)) return change;
        largest = std::max(largest, change);
    }
    w = std::move(next);
    return largest;
}

// The running product of sines makes the squares of the coefficients sum to 1 for any angles.
// Degree 2 with angles pi/2 and 0 gives 0, 1, 0.
std::vector<double> latent_distribution::davidian_coefficients(const column_vector& q, long degree) {
    std::vector<double> m(static_cast<std::size_t>(degree) + 1);
    double product = 1.0;  // sin a_1 ... sin a_(i - 1)
    for (long i = 0; i < degree; ++i) {
        const double a = q(2 + i);
        m[static_cast<std::size_t>(i)] = product * std::cos(a);
        product *= std::sin(a);
    }
    m[static_cast<std::size_t>(degree)] = product;
    return m;
}

void latent_distribution::davidian_weights(const column_vector& q, long degree, double* out) const {
    const std::vector<double> m = davidian_coefficients(q, degree);
    const std::size_t k = m.size();
    // Standard normal moments E z^n = (n - 1)!! for even n, 0 for odd n.
    std::vector<double> mu(2 * k + 1, 0.0);
    mu[0] = 1.0;
    // Gives 1, 0, 1, 0, 3, 0, 15 and so on. The highest moment used below is of order 2k, for k
    // coefficients, which is the last slot of the array.
    for (std::size_t n = 2; n < mu.size(); n += 2) mu[n] = mu[n - 2] * static_cast<double>(n - 1);
    double c0 = 0.0, c1 = 0.0, c2 = 0.0;
    for (std::size_t i = 0; i < k; ++i)
        for (std::size_t j = 0; j < k; ++j) {
            const double mm = m[i] * m[j];
            // The three sums are the expectations of P^2, z P^2 and z^2 P^2 under the standard
            // normal, so c1 / c0 and c2 / c0 are the first two raw moments of the curve.
            c0 += mm * mu[i + j];
            if (i + j + 1 < mu.size()) c1 += mm * mu[i + j + 1];
            if (i + j + 2 < mu.size()) c2 += mm * mu[i + j + 2];
        }
    const double z_mean = c1 / c0;
    // The floor keeps the SD real and positive when rounding cancels the variance.
    const double z_sd = std::sqrt(std::max(c2 / c0 - z_mean * z_mean, 1e-12));
    const double mean = q(0), sd = std::exp(q(1));
    const std::size_t g_count = histogram_nodes.size();
    double top = -INFINITY;
    for (std::size_t g = 0; g < g_count; ++g) {
        // Maps the node back to the curve's own scale, so that mean and sd are the moments of
        // theta whatever the angles. For P = z the moments are c0 = 1, c1 = 0, c2 = 3, and a node
        // one sd above the mean lands at z = 1.732.
        const double z = z_mean + z_sd * (histogram_nodes[g] - mean) / sd;
        double p = 0.0;
        // Horner's scheme from the highest coefficient down; the decrement inside the test lets
        // the unsigned index reach 0 without wrapping in the body.
        for (std::size_t i = k; i-- > 0;) p = p * z + m[i];
        // The floor keeps the logarithm finite at a root of the polynomial.
        out[g] = std::log(std::max(p * p, 1e-300)) - 0.5 * z * z;
        top = std::max(top, out[g]);
    }
    double sum = 0.0;
    for (std::size_t g = 0; g < g_count; ++g) sum += (out[g] = std::exp(out[g] - top));
    for (std::size_t g = 0; g < g_count; ++g) out[g] /= sum;
}

double latent_distribution::davidian_update(int group, const double* n, int g_count) {
    const std::size_t k = static_cast<std::size_t>(group);
    column_vector& angles = davidian[k];
    const long degree = angles.size();
    const std::size_t g_size = static_cast<std::size_t>(g_count);
    double total = 0.0;
    for (std::size_t g = 0; g < g_size; ++g) total += n[g];
    if (!(total > 0.0)) return 0.0;
    // Packs mean, log SD and angles in the order davidian_weights reads them; the results are
    // unpacked the same way after the search.
    column_vector q(2 + degree);
    q(0) = parameters[k](0);
    q(1) = parameters[k](1);
    for (long i = 0; i < degree; ++i) q(2 + i) = angles(i);
    std::vector<long> entries;
    for (long e = 0; e < 2; ++e)
        if (free[k][static_cast<std::size_t>(e)]) entries.push_back(e);
    // The angles are always searched, while the mean and log SD join only when flagged free.
    for (long i = 0; i < degree; ++i) entries.push_back(2 + i);
    std::vector<double> w(g_size);
    const auto objective = [&](const column_vector& v) {
        davidian_weights(v, degree, w.data());
        double fit = 0.0;
        for (std::size_t g = 0; g < g_size; ++g)
            if (n[g] > 0.0) fit += n[g] * std::log(std::max(w[g], 1e-300));
        // Dividing by the total keeps the objective per examinee, the scale for which the stopping
        // threshold is set.
        return fit / total;
    };
    masked_search(objective, entries, q, latent_minimum_change);
    parameters[k](0) = q(0);
    parameters[k](1) = q(1);
    for (long i = 0; i < degree; ++i) angles(i) = q(2 + i);
    // The buffer holds the weights of whichever trial point the search evaluated last, so they are
    // computed again at the final parameters.
    davidian_weights(q, degree, w.data());
    std::vector<double>& old = histogram[k];
    double largest = 0.0;
    for (std::size_t g = 0; g < g_size; ++g) {
        const double change = std::fabs(w[g] - old[g]);
        if (std::isnan(change)) return change;
        largest = std::max(largest, change);
    }
    old = std::move(w);
    return largest;
}

double latent_distribution::step(state& s) {
    if (s.reduced) return reduced_latent_step(*this, s);
    const int d = dims_;
    const int g_count = s.node_count;
    const std::size_t g_size = static_cast<std::size_t>(g_count);
    // The E-step's posterior node totals of each group.
    const double* totals = s.expected_counts.data() + s.table_rows() * g_size;
    double largest = 0.0;
    std::vector<double> c, y(static_cast<std::size_t>(d));
    std::vector<double> old_mean, old_cov, mean, cov;
    for (int k = 0; k < groups(); ++k) {
        // The size is tested first because the vector of steps may be empty or shorter than the
        // number of groups.
        if (static_cast<std::size_t>(k) < histogram_step.size() && histogram_step[static_cast<std::size_t>(k)]) {
            const double* n = totals + static_cast<std::size_t>(k) * g_size;
            const bool curve = static_cast<std::size_t>(k) < davidian.size() &&
                               davidian[static_cast<std::size_t>(k)].size() > 0;
            const double change = curve ? davidian_update(k, n, g_count) : histogram_update(k, n, g_count);
            if (std::isnan(change)) return change;
            largest = std::max(largest, change);
            continue;
        }
        std::vector<long> entries;
        const std::vector<char>& f = free[static_cast<std::size_t>(k)];
        for (std::size_t e = 0; e < f.size(); ++e)
            if (f[e]) entries.push_back(static_cast<long>(e));
        if (entries.empty()) continue;
        const double* n = totals + static_cast<std::size_t>(k) * g_size;
        double total = 0.0;
        for (int g = 0; g < g_count; ++g) total += n[g];
        // With no posterior mass there is nothing to fit, and the objective would divide by zero.
        if (!(total > 0.0)) continue;
        // sum_g n_g log w_g with w_g = exp(-q_g / 2) / sum_h exp(-q_h / 2),
        // per examinee, so that the search's first steps are of the size of
        // the parameters rather than of the sample; the log of the
        // normalising sum is accumulated on the running largest term.
        const auto objective = [&](const column_vector& p) {
            cholesky(p, c);
            double fit = 0.0, top = -INFINITY, sum = 0.0;
            for (int g = 0; g < g_count; ++g) {
                double t = -0.5 * squared_distance(s.nodes.rows[static_cast<std::size_t>(g)].data(), p, c, d, y);
                if (!point_density.empty()) t -= point_density[static_cast<std::size_t>(g)];
                fit += n[g] * t;
                // When a new largest term appears, the sum so far is rescaled to it. Terms -2 then
                // -1 give sum 1, then exp(-1) + 1 = 1.368 with top -1. The first term works too,
                // as the empty sum stays 0.
                if (t > top) {
                    sum = sum * std::exp(top - t) + 1.0;
                    top = t;
                } else {
                    sum += std::exp(t - top);
                }
            }
            // Each log weight is t minus the log of the normalising sum, and the totals divided by
            // their own sum add to 1, so that log is subtracted just once.
            return fit / total - (top + std::log(sum));
        };
        // The search overwrites the group's parameters in place, so the old moments must be taken
        // before it.
        moments(k, old_mean, old_cov);
        column_vector& p = parameters[static_cast<std::size_t>(k)];
        masked_search(objective, entries, p, latent_minimum_change);
        moments(k, mean, cov);
        // Changes in the means, the standard deviations and the correlations.
        for (int i = 0; i < d; ++i) {
            const std::size_t ii = static_cast<std::size_t>(i * d + i);
            double change = std::fabs(mean[static_cast<std::size_t>(i)] - old_mean[static_cast<std::size_t>(i)]);
            if (std::isnan(change)) return change;
            largest = std::max(largest, change);
            // Changes are compared as SDs and correlations rather than as log SDs and atanh
            // values, so one tolerance has the same meaning for all of them.
            change = std::fabs(std::sqrt(cov[ii]) - std::sqrt(old_cov[ii]));
            if (std::isnan(change)) return change;
            largest = std::max(largest, change);
            for (int j = 0; j < i; ++j) {
                const std::size_t ij = static_cast<std::size_t>(i * d + j);
                const std::size_t jj = static_cast<std::size_t>(j * d + j);
                change = std::fabs(cov[ij] / std::sqrt(cov[ii] * cov[jj]) -
                                   old_cov[ij] / std::sqrt(old_cov[ii] * old_cov[jj]));
                if (std::isnan(change)) return change;
                largest = std::max(largest, change);
            }
        }
    }
    // Runs once after all groups are updated, also when only histograms changed. A NaN return
    // above skips it and leaves the state's weights as they were.
    reweight(s);
    return largest;
}

}  // namespace engine
}  // namespace quenmire
