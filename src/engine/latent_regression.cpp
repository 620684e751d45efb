/*
 * Moves the regression coefficients and the residual covariances of an EM run in which each
 * examinee has a trait mean of its own. One pattern is laid out per response row, so the pattern
 * number is also the row of the covariates, and that order has to hold throughout. Each step turns
 * the last E-step into posterior and prior moments, solves for the coefficients, searches each
 * group's covariance, and only then replaces the means and, from them, the node weights. The
 * cross-products are formed once and reused by every step. Saving and restoring a point copies
 * just the parameters, since means and weights follow from them.
 */
#include "engine/latent_regression.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <stdexcept>

#include "engine/e_step.h"
#include "numeric/optimizer.h"
#include "numeric/task_team.h"

namespace quenmire {
namespace engine {

namespace {

// The residual covariance's search ends when an iteration gains less than
// this (the objective is per examinee, of the order of 1).
constexpr double covariance_minimum_change = 1e-12;

// Lower Cholesky factor of the symmetric n x n matrix a (row-major) into l;
// false when a is not positive definite.
bool factor(int n, const std::vector<double>& a, std::vector<double>& l) {
    // Entries above the diagonal keep this 0. For a = (4, 2; 2, 5) the rows give l00 = 2, l10 = 2
    // / 2 = 1 and l11 = sqrt(5 - 1) = 2.
    l.assign(static_cast<std::size_t>(n) * static_cast<std::size_t>(n), 0.0);
    for (int i = 0; i < n; ++i)
        for (int j = 0; j <= i; ++j) {
            double v = a[static_cast<std::size_t>(i) * n + j];
            for (int k = 0; k < j; ++k) v -= l[static_cast<std::size_t>(i) * n + k] * l[static_cast<std::size_t>(j) * n + k];
            if (i == j) {
                // Written as a negation so that a NaN pivot fails too. On failure l is left partly
                // filled and must not be used.
                if (!(v > 0.0)) return false;
                l[static_cast<std::size_t>(i) * n + i] = std::sqrt(v);
            } else {
                // Row j was finished earlier and its pivot passed the test above, so the divisor
                // is positive.
                l[static_cast<std::size_t>(i) * n + j] = v / l[static_cast<std::size_t>(j) * n + j];
            }
        }
    return true;
}

// Solves (l l') x = b in place.
void solve_factored(int n, const std::vector<double>& l, std::vector<double>& b) {
    // Forward pass for l y = b: entries before i already hold y. With l = (2, 0; 1, 2) and b = (8,
    // 9), y = (4, (9 - 4) / 2) = (4, 2.5).
    for (int i = 0; i < n; ++i) {
        double v = b[static_cast<std::size_t>(i)];
        for (int k = 0; k < i; ++k) v -= l[static_cast<std::size_t>(i) * n + k] * b[static_cast<std::size_t>(k)];
        b[static_cast<std::size_t>(i)] = v / l[static_cast<std::size_t>(i) * n + i];
    }
    // Backward pass for l'x = y, reading l by column as its transpose. It has to run from the last
    // entry down, because each entry needs the later ones solved: x1 = 2.5 / 2 = 1.25, then x0 =
    // (4 - 1.25) / 2 = 1.375.
    for (int i = n - 1; i >= 0; --i) {
        double v = b[static_cast<std::size_t>(i)];
        for (int k = i + 1; k < n; ++k) v -= l[static_cast<std::size_t>(k) * n + i] * b[static_cast<std::size_t>(k)];
        b[static_cast<std::size_t>(i)] = v / l[static_cast<std::size_t>(i) * n + i];
    }
}

// The inverse of a symmetric positive definite d x d matrix from its factor.
std::vector<double> inverse_from_factor(int d, const std::vector<double>& l) {
    std::vector<double> out(static_cast<std::size_t>(d) * d), column(static_cast<std::size_t>(d));
    for (int j = 0; j < d; ++j) {
        // The solve overwrites its right-hand side, so the unit vector is built afresh for every
        // column.
        std::fill(column.begin(), column.end(), 0.0);
        column[static_cast<std::size_t>(j)] = 1.0;
        solve_factored(d, l, column);
        // The solution for unit vector j is column j of the inverse.
        for (int i = 0; i < d; ++i) out[static_cast<std::size_t>(i) * d + j] = column[static_cast<std::size_t>(i)];
    }
    return out;
}

// Covariance (d x d, row-major) of the group's parameter vector.
std::vector<double> covariance_of(const latent_distribution& latent, const column_vector& p) {
    const int d = latent.dims();
    std::vector<double> c;
    latent.cholesky(p, c);
    std::vector<double> out(static_cast<std::size_t>(d) * d, 0.0);
    for (int i = 0; i < d; ++i)
        for (int j = 0; j < d; ++j) {
            double v = 0.0;
            // The factor is lower triangular, so row i has nothing past column i and row j nothing
            // past column j; the product of the two rows ends at the smaller index.
            for (int k = 0; k <= std::min(i, j); ++k) v += c[static_cast<std::size_t>(i) * d + k] * c[static_cast<std::size_t>(j) * d + k];
            out[static_cast<std::size_t>(i) * d + j] = v;
        }
    return out;
}

// An empty pattern_group stands for a single group, so every pattern then falls in group 0.
int group_of(const state& s, int l) {
    return s.pattern_group.empty() ? 0 : s.pattern_group[static_cast<std::size_t>(l)];
}

}  // namespace

void build_individual_patterns(state& s, const matrix<signed char>& responses,
                               const std::vector<double>& case_weights,
                               const std::vector<int>& row_groups) {
    const std::size_t n = responses.rows.size();
    s.examinees = static_cast<int>(n);
    s.pattern_count = static_cast<int>(n);
    // The item count comes from the first row, so all rows are taken to have its length; without
    // rows it is 0.
    s.item_count = n > 0 ? static_cast<int>(responses.rows.front().size()) : 0;
    s.patterns = responses;
    s.frequencies = case_weights.empty() ? std::vector<double>(n, 1.0) : case_weights;
    // One more entry than there are patterns, so that start[l] and start[l + 1] bracket the rows
    // of pattern l. For three examinees start is 0, 1, 2, 3 and rows is 0, 1, 2: one row each.
    s.pattern_rows.start.resize(n + 1);
    s.pattern_rows.rows.resize(n);
    for (std::size_t l = 0; l <= n; ++l) s.pattern_rows.start[l] = static_cast<int>(l);
    for (std::size_t l = 0; l < n; ++l) s.pattern_rows.rows[l] = static_cast<int>(l);
    // Stays empty for a single group, which group_of reads as group 0.
    s.pattern_group = row_groups;
}

namespace {

// The first column (0-based) of the symmetric p x p matrix `a` (row-major,
// positive diagonal where a column is not all 0) that is a linear
// combination of the columns before it; -1 when there is none.
int dependent_column(const std::vector<double>& a, int p, double tolerance) {
    const std::size_t pp = static_cast<std::size_t>(p) * static_cast<std::size_t>(p);
    std::vector<double> scale(static_cast<std::size_t>(p));
    for (int i = 0; i < p; ++i) {
        const double v = a[static_cast<std::size_t>(i) * p + i];
        // A weighted sum of squares that is 0 belongs to a column that is 0 wherever the weight is
        // positive. It would also make the scale below infinite. NaN ends here as well.
        if (!(v > 0.0)) return i;
        scale[static_cast<std::size_t>(i)] = 1.0 / std::sqrt(v);
    }
    // Cholesky of the scaled matrix, column by column; a dependent column
    // is left out of the later ones.
    std::vector<double> l(pp, 0.0);
    std::vector<char> kept(static_cast<std::size_t>(p), 0);
    int first = -1;
    for (int j = 0; j < p; ++j) {
        // The scaled diagonal is 1, so d is the share of the column's square that the kept columns
        // leave unexplained, whatever the covariate's unit. Columns (1, 2) and (2, 4) have
        // cross-products 5, 10 and 20; the scaled off-diagonal is 10 / sqrt(5 * 20) = 1, and d = 1
        // - 1 = 0 marks the second as dependent.
        double d = 1.0;
        for (int k = 0; k < j; ++k)
            if (kept[static_cast<std::size_t>(k)]) d -= l[static_cast<std::size_t>(j) * p + k] * l[static_cast<std::size_t>(j) * p + k];
        if (!(d > tolerance)) {
            if (first < 0) first = j;
            // Skipping the rest avoids dividing by a root near 0, which would fill the later rows
            // with magnified rounding error.
            continue;
        }
        kept[static_cast<std::size_t>(j)] = 1;
        const double root = std::sqrt(d);
        l[static_cast<std::size_t>(j) * p + j] = root;
        for (int i = j + 1; i < p; ++i) {
            double v = a[static_cast<std::size_t>(i) * p + j] * scale[static_cast<std::size_t>(i)] * scale[static_cast<std::size_t>(j)];
            for (int k = 0; k < j; ++k)
                if (kept[static_cast<std::size_t>(k)]) v -= l[static_cast<std::size_t>(i) * p + k] * l[static_cast<std::size_t>(j) * p + k];
            l[static_cast<std::size_t>(i) * p + j] = v / root;
        }
    }
    return first;
}

// A column counts as dependent when less than this share of its scaled
// square is left after the columns before it.
constexpr double dependence_tolerance = 1e-9;

}  // namespace

void latent_regression::prepare(const state& s, int groups) {
    form_crossproducts(s, groups);
    const std::size_t pp = static_cast<std::size_t>(covariate_count) * static_cast<std::size_t>(covariate_count);
    // The coefficients are shared by all groups, so dependence is judged on the sum over groups. A
    // covariate that is constant within one group can still be estimated if it varies between
    // groups.
    std::vector<double> total(pp, 0.0);
    for (const std::vector<double>& a : crossproducts_)
        for (std::size_t e = 0; e < pp; ++e) total[e] += a[e];
    const int dependent = dependent_column(total, covariate_count, dependence_tolerance);
    if (dependent < 0) return;
    // Names may be missing or fewer than the columns; the message then counts from 1, so index 2
    // is reported as column 3.
    const std::string name = static_cast<std::size_t>(dependent) < names.size()
                                 ? "'" + names[static_cast<std::size_t>(dependent)] + "'"
                                 : "column " + std::to_string(dependent + 1);
    throw std::invalid_argument("the covariates' columns are linearly dependent: " + name +
                                " is a linear combination of the columns before it (or takes one value for every examinee); drop or merge the redundant ones");
}

void latent_regression::shift(const std::vector<double>& b, latent_distribution& latent, int patterns) const {
    const int p = covariate_count;
    const int d = dims;
    // Cleared first, because the loop below adds into it; means from earlier coefficients would
    // otherwise stay in the sum.
    latent.pattern_shift.assign(static_cast<std::size_t>(patterns) * static_cast<std::size_t>(d), 0.0);
    // Each l writes only its own d entries, so the tasks need no locking. With d = 1, x = (1, 0,
    // 2) and b = (0.5, 3, -0.1), the mean is 0.5 - 0.2 = 0.3.
    parallel_for(patterns, static_cast<double>(patterns) * p * d, [&](long l) {
        const double* x = covariates.data() + static_cast<std::size_t>(l) * p;
        double* out = latent.pattern_shift.data() + static_cast<std::size_t>(l) * d;
        for (int j = 0; j < p; ++j) {
            if (x[j] == 0.0) continue;
            for (int k = 0; k < d; ++k) out[k] += x[j] * b[static_cast<std::size_t>(j) * d + k];
        }
    });
}

void latent_regression::moments(state& s, std::vector<double>& out) const {
    const int d = dims;
    const int g_count = s.node_count;
    // Values per examinee: posterior mean, posterior covariance, prior mean, prior covariance. For
    // d = 2 that is 12, starting at offsets 0, 2, 6 and 8. The recorded moments hold a mean and
    // raw second moments only, 6 values.
    const std::size_t stride = static_cast<std::size_t>(2 * d + 2 * d * d);
    const std::size_t recorded = static_cast<std::size_t>(d + d * d);
    out.assign(static_cast<std::size_t>(s.pattern_count) * stride, 0.0);
    // Posterior mean and covariance: from the E-step's moments when they
    // are those of the current table, else from a pass over the posteriors.
    const auto posterior_part = [&](int l, const double* m, const double* second) {
        double* mean = out.data() + static_cast<std::size_t>(l) * stride;
        double* v = mean + d;
        for (int a = 0; a < d; ++a) mean[a] = m[a];
        // The second moments come in raw, about 0, so the product of the means is taken off. This
        // gives a covariance only if the weights behind them sum to 1.
        for (int a = 0; a < d; ++a)
            for (int b = 0; b < d; ++b) v[a * d + b] = second[a * d + b] - m[a] * m[b];
    };
    // The size is checked besides the flag, so that a buffer recorded for another number of
    // patterns or dimensions is not read.
    if (s.moments_current && s.posterior_moments.size() == static_cast<std::size_t>(s.pattern_count) * recorded) {
        for (int l = 0; l < s.pattern_count; ++l) {
            const double* m = s.posterior_moments.data() + static_cast<std::size_t>(l) * recorded;
            posterior_part(l, m, m + d);
        }
    } else {
        for_each_posterior(s, [&](int l, const double* post) {
            // Local to the call, and the result goes to the slot of pattern l, so no two calls
            // write to the same place.
            std::vector<double> m(recorded, 0.0);
            for (int g = 0; g < g_count; ++g) {
                const double* x = s.nodes.rows[static_cast<std::size_t>(g)].data();
                for (int a = 0; a < d; ++a) {
                    m[static_cast<std::size_t>(a)] += post[g] * x[a];
                    for (int b = 0; b < d; ++b) m[static_cast<std::size_t>(d + a * d + b)] += post[g] * x[a] * x[b];
                }
            }
            posterior_part(l, m.data(), m.data() + d);
        });
    }
    // The caller goes on to change the parameters, so these moments may serve once only; until the
    // flag is set again, the next call makes its own pass over the posteriors.
    s.moments_current = false;
    // Each examinee's prior mean and covariance on the grid, from the
    // moments written with its node weights.
    for (int l = 0; l < s.pattern_count; ++l) {
        // These must belong to the prior used in the E-step, which is why step reads them before
        // it calls reweight.
        const double* m = s.prior_moments.data() + static_cast<std::size_t>(l) * recorded;
        double* q = out.data() + static_cast<std::size_t>(l) * stride + d + d * d;
        double* w2 = q + d;
        for (int a = 0; a < d; ++a) q[a] = m[a];
        for (int a = 0; a < d; ++a)
            for (int b = 0; b < d; ++b) w2[a * d + b] = m[d + a * d + b] - m[a] * m[b];
    }
}

void latent_regression::form_crossproducts(const state& s, int groups) {
    const int p = covariate_count;
    const std::size_t pp = static_cast<std::size_t>(p) * static_cast<std::size_t>(p);
    const long n = s.pattern_count;
    // Contiguous blocks of examinees, each summed on its own and the blocks
    // added in order, so that the sums do not depend on the thread count.
    const long block = 4096;
    // Division rounded up: 10000 examinees give (10000 + 4095) / 4096 = 3 blocks, the last with
    // 1808 of them.
    const int blocks = static_cast<int>((n + block - 1) / block);
    // One p x p table for each block and group. A task writes only the tables of its own block;
    // with two groups, block 1 and group 1 use table 1 * 2 + 1 = 3.
    std::vector<double> partial(static_cast<std::size_t>(blocks) * static_cast<std::size_t>(groups) * pp, 0.0);
    const int team = team_for(static_cast<double>(n) * p * p / 2.0, minimum_parallel_work);
    run_tasks(blocks, team, [&](int b) {
        const long last = std::min(n, (b + 1) * block);
        for (long l = b * block; l < last; ++l) {
            const double f = s.frequencies[static_cast<std::size_t>(l)];
            const double* x = covariates.data() + static_cast<std::size_t>(l) * p;
            double* out = partial.data() + (static_cast<std::size_t>(b) * groups + group_of(s, static_cast<int>(l))) * pp;
            for (int i = 0; i < p; ++i) {
                const double fx = f * x[i];
                if (fx == 0.0) continue;
                // Only the lower triangle is summed; the upper one is mirrored from it once the
                // blocks have been added.
                for (int j = 0; j <= i; ++j) out[static_cast<std::size_t>(i) * p + j] += fx * x[j];
            }
        }
    });
    crossproducts_.assign(static_cast<std::size_t>(groups), std::vector<double>(pp, 0.0));
    for (int b = 0; b < blocks; ++b)
        for (int g = 0; g < groups; ++g) {
            const double* in = partial.data() + (static_cast<std::size_t>(b) * groups + g) * pp;
            std::vector<double>& out = crossproducts_[static_cast<std::size_t>(g)];
            for (std::size_t e = 0; e < pp; ++e) out[e] += in[e];
        }
    for (std::vector<double>& a : crossproducts_)
        for (int i = 0; i < p; ++i)
            for (int j = 0; j < i; ++j) a[static_cast<std::size_t>(j) * p + i] = a[static_cast<std::size_t>(i) * p + j];
}

double latent_regression::step(state& s, latent_distribution& latent) {
    const int p = covariate_count;
    const int d = dims;
    const int groups = latent.groups();
    const std::size_t stride = static_cast<std::size_t>(2 * d + 2 * d * d);
    // Normally formed by prepare already. They depend on covariates, weights and groups but on no
    // parameter, so they stay valid from step to step.
    if (crossproducts_.size() != static_cast<std::size_t>(groups)) form_crossproducts(s, groups);
    std::vector<double> mom;
    // Taken before any parameter moves: both updates below compare the posterior with the prior of
    // this same E-step.
    moments(s, mom);
    const int n = s.pattern_count;

    // The precision of every group's residual covariance.
    std::vector<std::vector<double>> precision(static_cast<std::size_t>(groups));
    std::vector<std::vector<double>> old_cov(static_cast<std::size_t>(groups));
    for (int g = 0; g < groups; ++g) {
        // Kept for the whole step: it is the base of the covariance target and the reference for
        // the reported change. If it cannot be factored, the step returns NaN with every parameter
        // untouched.
        old_cov[static_cast<std::size_t>(g)] = covariance_of(latent, latent.parameters[static_cast<std::size_t>(g)]);
        std::vector<double> l;
        if (!factor(d, old_cov[static_cast<std::size_t>(g)], l)) return std::nan("");
        precision[static_cast<std::size_t>(g)] = inverse_from_factor(d, l);
    }

    // Covariance targets T_g (d x d per group) and the group totals, around
    // the means of the E-step.
    std::vector<double> target(static_cast<std::size_t>(groups) * d * d, 0.0), total(static_cast<std::size_t>(groups), 0.0);
    // The gradient sum_l f_l (Omega (m_l - q_l)) (x) x_l, entry (j, k) at j * d + k.
    const int size = p * d;
    std::vector<double> gradient(static_cast<std::size_t>(size), 0.0);
    std::vector<double> r(static_cast<std::size_t>(d));
    for (int l = 0; l < n; ++l) {
        const double f = s.frequencies[static_cast<std::size_t>(l)];
        const int g = group_of(s, l);
        const double* m = mom.data() + static_cast<std::size_t>(l) * stride;
        const double* v = m + d;
        const double* q = v + d * d;
        const double* w2 = q + d;
        // The mean used in the E-step; the coefficients change below, but the shift is rewritten
        // only at the end.
        const double* mu = latent.pattern_shift.data() + static_cast<std::size_t>(l) * d;
        double* t = target.data() + static_cast<std::size_t>(g) * d * d;
        // Posterior and prior spread are both measured around mu, and their difference is what the
        // data add. With d = 1, f = 1, v = 0.5, m = 1, mu = 0.2, w2 = 0.9 and q = 0.25, this is
        // 0.5 + 0.64 - 0.9 - 0.0025 = 0.2375.
        for (int a = 0; a < d; ++a)
            for (int b = 0; b < d; ++b)
                t[a * d + b] += f * (v[a * d + b] + (m[a] - mu[a]) * (m[b] - mu[b]) - w2[a * d + b] -
                                     (q[a] - mu[a]) * (q[b] - mu[b]));
        total[static_cast<std::size_t>(g)] += f;
        const std::vector<double>& omega = precision[static_cast<std::size_t>(g)];
        // The precision of the examinee's own group weights its residual, so groups with a small
        // residual variance count for more in the shared coefficients.
        for (int a = 0; a < d; ++a) {
            double e = 0.0;
            for (int b = 0; b < d; ++b) e += omega[static_cast<std::size_t>(a) * d + b] * (m[b] - q[b]);
            r[static_cast<std::size_t>(a)] = f * e;
        }
        const double* x = covariates.data() + static_cast<std::size_t>(l) * p;
        for (int j = 0; j < p; ++j) {
            if (x[j] == 0.0) continue;
            for (int k = 0; k < d; ++k) gradient[static_cast<std::size_t>(j) * d + k] += x[j] * r[static_cast<std::size_t>(k)];
        }
    }

    // The step on the free coefficients: (sum_g Omega_g (x) X_g'F X_g) over them.
    std::vector<int> entries;
    // Maps the rows of the reduced system to coefficient indices, so fixed coefficients keep their
    // values. With p = 2, d = 2 and flags 1, 0, 1, 1 the entries are 0, 2, 3, and entry 3 is
    // covariate 3 / 2 = 1, dimension 3 % 2 = 1.
    for (int e = 0; e < size; ++e)
        if (free[static_cast<std::size_t>(e)]) entries.push_back(e);
    const int f_count = static_cast<int>(entries.size());
    double largest = 0.0;
    if (f_count > 0) {
        std::vector<double> a(static_cast<std::size_t>(f_count) * f_count, 0.0), b(static_cast<std::size_t>(f_count));
        for (int u = 0; u < f_count; ++u) {
            const int j = entries[static_cast<std::size_t>(u)] / d, k = entries[static_cast<std::size_t>(u)] % d;
            b[static_cast<std::size_t>(u)] = gradient[static_cast<std::size_t>(entries[static_cast<std::size_t>(u)])];
            for (int w = 0; w < f_count; ++w) {
                const int j2 = entries[static_cast<std::size_t>(w)] / d, k2 = entries[static_cast<std::size_t>(w)] % d;
                // Dimensions are coupled through the precisions, and each group pairs its own
                // precision with its own cross-products, so the free coefficients are solved for
                // jointly and not dimension by dimension.
                double v = 0.0;
                for (int g = 0; g < groups; ++g)
                    v += precision[static_cast<std::size_t>(g)][static_cast<std::size_t>(k) * d + k2] *
                         crossproducts_[static_cast<std::size_t>(g)][static_cast<std::size_t>(j) * p + j2];
                a[static_cast<std::size_t>(u) * f_count + w] = v;
            }
        }
        std::vector<double> l;
        if (!factor(f_count, a, l))
            throw std::runtime_error("the covariates of the latent regression are linearly dependent (the matrix of their cross-products is singular); drop or merge the redundant ones");
        solve_factored(f_count, l, b);
        for (int u = 0; u < f_count; ++u) {
            const double delta = b[static_cast<std::size_t>(u)];
            // Tested before std::max, which would keep the old value when compared with NaN and so
            // hide it from the caller.
            if (std::isnan(delta)) return delta;
            coefficients[static_cast<std::size_t>(entries[static_cast<std::size_t>(u)])] += delta;
            largest = std::max(largest, std::fabs(delta));
        }
    }

    // The residual covariances: the free entries of each group's log SDs
    // and correlations, at the maximum of -log|S| - tr(S^-1 T).
    for (int g = 0; g < groups; ++g) {
        // The search starts at entry d because the first d entries are the group's means, which
        // the regression replaces.
        std::vector<long> which;
        const std::vector<char>& fl = latent.free[static_cast<std::size_t>(g)];
        for (std::size_t e = static_cast<std::size_t>(d); e < fl.size(); ++e)
            if (fl[e]) which.push_back(static_cast<long>(e));
        // Nothing to search without a free entry, and a group without weight would divide by 0
        // below.
        if (which.empty() || !(total[static_cast<std::size_t>(g)] > 0.0)) continue;
        // The target is the old covariance plus the weighted average of the differences: 1 becomes
        // 1.2375 in the example above.
        std::vector<double> t(old_cov[static_cast<std::size_t>(g)]);
        for (std::size_t e = 0; e < t.size(); ++e)
            t[e] += target[static_cast<std::size_t>(g) * d * d + e] / total[static_cast<std::size_t>(g)];
        std::vector<double> check;
        // A target that is not positive definite (far from the maximum)
        // leaves the covariance as it is for this cycle.
        if (!factor(d, t, check)) continue;
        std::vector<double> c;
        std::vector<double> column(static_cast<std::size_t>(d));
        const auto objective = [&](const column_vector& par) {
            latent.cholesky(par, c);
            double value = 0.0;
            // The log determinant is twice the sum of the logs of the factor's diagonal.
            for (int i = 0; i < d; ++i) value -= 2.0 * std::log(c[static_cast<std::size_t>(i) * d + i]);
            // The trace needs only entry j of S^-1 times column j of t. In one dimension with t =
            // 1.2375 the objective is -1.2375 at S = 1 and about -1.2131 at S = 1.2375, where it
            // peaks.
            for (int j = 0; j < d; ++j) {
                for (int i = 0; i < d; ++i) column[static_cast<std::size_t>(i)] = t[static_cast<std::size_t>(i) * d + j];
                solve_factored(d, c, column);
                value -= column[static_cast<std::size_t>(j)];
            }
            return value;
        };
        column_vector& par = latent.parameters[static_cast<std::size_t>(g)];
        // par refers to the group's stored vector, so the search starts from the current values
        // and its result needs no copying back.
        masked_search(objective, which, par, covariance_minimum_change);
        const std::vector<double> now = covariance_of(latent, par);
        const std::vector<double>& before = old_cov[static_cast<std::size_t>(g)];
        for (int i = 0; i < d; ++i) {
            const std::size_t ii = static_cast<std::size_t>(i) * d + i;
            // Change is measured on SDs and correlations, not on the searched parameters: a
            // variance going from 1 to 1.2375 counts as about 0.1124.
            double change = std::fabs(std::sqrt(now[ii]) - std::sqrt(before[ii]));
            if (std::isnan(change)) return change;
            largest = std::max(largest, change);
            for (int j = 0; j < i; ++j) {
                const std::size_t ij = static_cast<std::size_t>(i) * d + j, jj = static_cast<std::size_t>(j) * d + j;
                change = std::fabs(now[ij] / std::sqrt(now[ii] * now[jj]) -
                                   before[ij] / std::sqrt(before[ii] * before[jj]));
                if (std::isnan(change)) return change;
                largest = std::max(largest, change);
            }
        }
    }
    // The means come first because each examinee's node weights are a density around its mean.
    // Both wait until here, since everything above needed the old ones.
    shift(latent, n);
    latent.reweight(s);
    return largest;
}

void regression_latent_step::keep(int slot) {
    std::vector<double>& out = slots[static_cast<std::size_t>(slot)];
    // Replaces whatever the slot held, so the group vectors below are appended right after the
    // coefficients.
    out.assign(regression->coefficients.begin(), regression->coefficients.end());
    for (const column_vector& p : latent->parameters)
        for (long e = 0; e < p.size(); ++e) out.push_back(p(e));
}

void regression_latent_step::restore(state& s, int slot) {
    const std::vector<double>& in = slots[static_cast<std::size_t>(slot)];
    // Group vectors are read back in the order keep wrote them, so the sizes must not have changed
    // in between. With 6 coefficients and two vectors of 5, they start at 6 and 11.
    std::size_t at = regression->coefficients.size();
    std::copy(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(at), regression->coefficients.begin());
    for (column_vector& p : latent->parameters)
        for (long e = 0; e < p.size(); ++e) p(e) = in[at++];
    // Means and node weights are not in the slot; without these two calls, the next E-step would
    // run on those of the abandoned point.
    regression->shift(*latent, s.pattern_count);
    latent->reweight(s);
}

}  // namespace engine
}  // namespace quenmire
