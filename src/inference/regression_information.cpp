// The information of a latent regression's entries (add_regression_terms in
// inference/information.h): the free coefficients and the free entries of
// the residual covariances, with their cross terms with the item
// parameters, one pass over the examinees' posteriors.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <stdexcept>
#include <vector>

#include "engine/e_step.h"
#include "inference/information.h"
#include "numeric/task_team.h"

namespace quenmire {
namespace inference {

// Walks the free flags covariate by covariate and, within a covariate, dimension by dimension, so
// a flag sits at j * d + k: with d = 3, covariate 1 on dimension 2 is flag 5. The entry keeps the
// covariate in its item field and the dimension in its entry field, and add_regression_terms reads
// them back in those roles.
void add_free_coefficients(parameter_layout& layout, const engine::latent_regression& regression) {
    const int d = regression.dims;
    for (int j = 0; j < regression.covariate_count; ++j)
        for (int k = 0; k < d; ++k)
            if (regression.free[static_cast<std::size_t>(j) * static_cast<std::size_t>(d) + static_cast<std::size_t>(k)])
                layout.entries.push_back(parameter{block_kind::regression_coefficient, j, k});
}

namespace {

// Steps of the differences of the kernel in a group's entries, relative to
// max(1, |x|): first derivatives at h and 2h, second ones likewise, each
// pair combined by Richardson's rule (the kernel is smooth and cheap).
constexpr double kernel_first_step = 1e-4;
// Larger than the first step because a second difference divides by h squared: rounding near 1e-16
// in the kernel grows to about 1e-10 at h = 1e-3, but to about 1e-8 at h = 1e-4.
constexpr double kernel_second_step = 1e-3;

// At most this many doubles of block sums at once (128 MB), and at most
// this many blocks: the blocks depend on the sizes alone, so the sums do
// not depend on the thread count.
constexpr double block_budget = 16777216.0;
// Caps the number of partial sums when each block is small, where the budget alone would allow far
// more blocks.
constexpr long most_blocks = 64;

// The part of a group's log normal density that its parameter vector p
// sets: u = (-log|Sigma| / 2, Omega), 1 + d^2 values (Omega = Sigma^-1,
// row-major), so that log phi(theta) = u_0 - r'Omega r / 2 + constant with
// r = theta - mu.
void kernel(const engine::latent_distribution& latent, const column_vector& p, std::vector<double>& out) {
    const int d = latent.dims();
    std::vector<double> c;
    latent.cholesky(p, c);
    out.assign(1 + static_cast<std::size_t>(d) * static_cast<std::size_t>(d), 0.0);
    // The inverse of the lower factor, column by column.
    std::vector<double> inverse(static_cast<std::size_t>(d) * static_cast<std::size_t>(d), 0.0);
    for (int j = 0; j < d; ++j)
        for (int i = j; i < d; ++i) {
            // Forward substitution on C X = I. Row i uses rows j to i - 1 of the same column, so i
            // must ascend. For C = (2 0; 1 3) column 0 gives 1/2, then (0 - 1 * 1/2) / 3 = -1/6,
            // and column 1 gives 1/3.
            double v = i == j ? 1.0 : 0.0;
            for (int m = j; m < i; ++m) v -= c[static_cast<std::size_t>(i * d + m)] * inverse[static_cast<std::size_t>(m * d + j)];
            inverse[static_cast<std::size_t>(i * d + j)] = v / c[static_cast<std::size_t>(i * d + i)];
        }
    double log_det = 0.0;
    for (int i = 0; i < d; ++i) log_det += std::log(c[static_cast<std::size_t>(i * d + i)]);
    // The factor's diagonal gives log|Sigma| / 2 directly, as |Sigma| is the squared product of
    // that diagonal, so no further halving belongs here. For C = (2 0; 1 3), |Sigma| = 36 and the
    // value is -log 6.
    out[0] = -log_det;
    for (int a = 0; a < d; ++a)
        for (int b = 0; b < d; ++b) {
            double v = 0.0;
            // Omega is the inverse factor's transpose times itself. That factor is zero above its
            // diagonal, so terms with m below max(a, b) vanish. With the 2 x 2 example, entry (0,
            // 0) is 1/4 + 1/36 = 10/36.
            for (int m = std::max(a, b); m < d; ++m)
                v += inverse[static_cast<std::size_t>(m * d + a)] * inverse[static_cast<std::size_t>(m * d + b)];
            out[1 + static_cast<std::size_t>(a * d + b)] = v;
        }
}

// One group's kernel and its derivatives in the group's free entries.
struct group_kernel {
    int n = 0;                         // free entries of the group
    std::vector<std::size_t> index;    // their places in the regression block
    std::vector<double> omega;         // d x d
    std::vector<double> first;         // n x (1 + d^2): du / dxi_e
    std::vector<double> second;        // n x n x (1 + d^2): d2u / dxi_e dxi_f
};

// Evaluates the kernel at the group's current parameters and at points shifted along its free
// entries, and turns these into central differences. With no free entries only omega is filled and
// both derivative arrays stay empty. The index field is left for the caller to set.
group_kernel kernel_terms(const engine::latent_distribution& latent, int group, const std::vector<long>& entries) {
    group_kernel out;
    const int d = latent.dims();
    const std::size_t width = 1 + static_cast<std::size_t>(d) * static_cast<std::size_t>(d);
    const column_vector x = latent.parameters[static_cast<std::size_t>(group)];
    std::vector<double> centre;
    kernel(latent, x, centre);
    out.omega.assign(centre.begin() + 1, centre.end());
    out.n = static_cast<int>(entries.size());
    const std::size_t n = entries.size();
    out.first.assign(n * width, 0.0);
    out.second.assign(n * n * width, 0.0);
    std::vector<double> u;
    // u at x moved by ta along entry a and tb along entry b.
    const auto at = [&](std::size_t a, double ta, std::size_t b, double tb) {
        // The shifts go into a copy, so x stays the centre of every difference. The shared buffer
        // u is returned by value, which lets several shifted results be held at once. When a
        // equals b both shifts add up on the same entry, and callers then pass tb = 0.
        column_vector z = x;
        z(entries[a]) += ta;
        z(entries[b]) += tb;
        kernel(latent, z, u);
        return u;
    };
    for (std::size_t a = 0; a < n; ++a) {
        // The step scales with the entry only above 1 in size: x = 5 gives h = 5e-4, while x = 0.2
        // keeps 1e-4 and so never shrinks towards zero.
        const double h = kernel_first_step * std::max(1.0, std::fabs(x(entries[a])));
        const std::vector<double> up = at(a, h, a, 0.0), down = at(a, -h, a, 0.0);
        const std::vector<double> up2 = at(a, 2.0 * h, a, 0.0), down2 = at(a, -2.0 * h, a, 0.0);
        // A central difference is off by about c h^2 at step h and 4 c h^2 at 2h, so (4 D(h) -
        // D(2h)) / 3 cancels that term. For x^3 at 1 the two are 3 + h^2 and 3 + 4 h^2, which
        // combine to exactly 3.
        for (std::size_t v = 0; v < width; ++v)
            out.first[a * width + v] =
                (4.0 * (up[v] - down[v]) / (2.0 * h) - (up2[v] - down2[v]) / (4.0 * h)) / 3.0;
    }
    for (std::size_t a = 0; a < n; ++a)
        for (std::size_t b = a; b < n; ++b) {
            const double ha = kernel_second_step * std::max(1.0, std::fabs(x(entries[a])));
            const double hb = kernel_second_step * std::max(1.0, std::fabs(x(entries[b])));
            // Second difference with both steps scaled by t. A diagonal entry uses three points,
            // the middle one being the kernel already computed at x; a mixed one uses the four
            // corners, whose signs cancel the terms that depend on one entry alone.
            const auto difference = [&](double t, std::vector<double>& out_v) {
                out_v.assign(width, 0.0);
                if (a == b) {
                    const std::vector<double> up = at(a, t * ha, a, 0.0), down = at(a, -t * ha, a, 0.0);
                    for (std::size_t v = 0; v < width; ++v)
                        out_v[v] = (up[v] - 2.0 * centre[v] + down[v]) / (t * t * ha * ha);
                } else {
                    const std::vector<double> pp = at(a, t * ha, b, t * hb), pm = at(a, t * ha, b, -t * hb);
                    const std::vector<double> mp = at(a, -t * ha, b, t * hb), mm = at(a, -t * ha, b, -t * hb);
                    for (std::size_t v = 0; v < width; ++v)
                        out_v[v] = (pp[v] - pm[v] - mp[v] + mm[v]) / (4.0 * t * t * ha * hb);
                }
            };
            std::vector<double> fine, coarse;
            difference(1.0, fine);
            difference(2.0, coarse);
            for (std::size_t v = 0; v < width; ++v) {
                const double value = (4.0 * fine[v] - coarse[v]) / 3.0;
                // Both triangles are stored because the Hessian step in add_regression_terms reads
                // every ordered pair (e, e2) and does no mirroring of its own.
                out.second[(a * n + b) * width + v] = value;
                out.second[(b * n + a) * width + v] = value;
            }
        }
    return out;
}

// One block's sums: the gradient (R), the lower triangles of the Hessian
// and of the cross products (R x R), and their item rows (I_p x R).
struct block_sums {
    std::vector<double> gradient, hessian, products, item_hessian, item_products;
};

// A regression entry that an examinee's prior moves: its place in the
// block, its component of (mu, xi) and the factor (x_lj for a coefficient,
// 1 for a covariance entry).
struct moved_entry {
    std::size_t place;
    int component;
    double factor;
};

}  // namespace

// On a finite grid the log marginal likelihood is the log of a prior-weighted sum less the log of
// the prior's own sum. Its gradient in (mu, xi) is therefore a posterior mean less a prior mean,
// and its Hessian a difference of the matching covariances and mean second derivatives. The chain
// rule then carries these to the coefficients. Results are added to what the outputs hold; a null
// output is skipped, and a null d leaves out the item cross terms.
void add_regression_terms(engine::state& s, const parameter_layout& layout, const score_tables* d,
                          const engine::latent_regression& regression,
                          const engine::latent_distribution& latent, double* gradient, double* hessian,
                          double* products, const std::function<bool()>& interrupted) {
    const std::size_t total = layout.size();
    const std::size_t first = layout.latent_first();
    const std::size_t size = total - first;
    const long n = s.pattern_count;
    const int g_count = s.node_count;
    if (size == 0 || n == 0 || g_count == 0) return;
    // Polled once, before the pass over the examinees, so an interruption seen here leaves the
    // outputs as they were.
    if (interrupted()) throw interrupted_error();
    const int dims = latent.dims();
    const int p = regression.covariate_count;
    const int groups = latent.groups();

    std::vector<std::vector<long>> group_entries(static_cast<std::size_t>(groups));
    std::vector<std::vector<std::size_t>> group_places(static_cast<std::size_t>(groups));
    // The value -1 marks a coefficient that is not in the layout; it still shapes the prior mean
    // but receives no derivative.
    std::vector<long> coefficient_place(static_cast<std::size_t>(p) * static_cast<std::size_t>(dims), -1);
    // Here u is the place within the regression block, counted from the first latent entry. The
    // item field means the group for a covariance entry and the covariate for a coefficient. Entry
    // and place are pushed together, so derivative e of a group always belongs to place e.
    for (std::size_t u = 0; u < size; ++u) {
        const parameter& q = layout.entries[first + u];
        if (q.block == block_kind::latent_distribution) {
            group_entries[static_cast<std::size_t>(q.item)].push_back(q.entry);
            group_places[static_cast<std::size_t>(q.item)].push_back(u);
        } else if (q.block == block_kind::regression_coefficient) {
            coefficient_place[static_cast<std::size_t>(q.item) * static_cast<std::size_t>(dims) + static_cast<std::size_t>(q.entry)] =
                static_cast<long>(u);
        } else {
            // Every entry from latent_first on is taken as a row of the regression block, so an
            // item parameter there would shift the split between item rows and regression rows.
            throw std::logic_error("an item parameter after the latent entries of the information's layout");
        }
    }
    std::vector<group_kernel> kernels(static_cast<std::size_t>(groups));
    // Scratch buffers are sized once per block for the group with the most free entries, as
    // examinees of different groups follow one another.
    int widest = dims;
    for (int k = 0; k < groups; ++k) {
        std::vector<double> c;
        latent.cholesky(latent.parameters[static_cast<std::size_t>(k)], c);
        // Checked before kernel_terms, which takes logs of this diagonal and divides by it. The
        // negated comparison also rejects NaN, and isfinite rejects infinity.
        for (int i = 0; i < dims; ++i)
            if (!(c[static_cast<std::size_t>(i * dims + i)] > 0.0) || !std::isfinite(c[static_cast<std::size_t>(i * dims + i)]))
                throw std::runtime_error("a residual covariance of the latent regression is not positive definite");
        kernels[static_cast<std::size_t>(k)] = kernel_terms(latent, k, group_entries[static_cast<std::size_t>(k)]);
        kernels[static_cast<std::size_t>(k)].index = group_places[static_cast<std::size_t>(k)];
        widest = std::max(widest, dims + kernels[static_cast<std::size_t>(k)].n);
    }
    // Item parameters meet regression entries only in the two matrices, so a call for the gradient
    // alone skips the costly item loop.
    const bool item_rows = d && (hessian || products) && first > 0;
    const std::size_t width = 1 + static_cast<std::size_t>(dims) * static_cast<std::size_t>(dims);

    // Blocks of examinees, each summed on its own and added in order.
    const double per_block = static_cast<double>(size) * (1.0 + (hessian ? size : 0) + (products ? size : 0)) +
                             (item_rows ? static_cast<double>(first) * size * ((hessian ? 1 : 0) + (products ? 1 : 0)) : 0.0);
    // With 200 regression entries, 2000 item parameters and both matrices, a block holds 200 * 401
    // + 2000 * 200 * 2 = 880200 doubles, so the budget allows 19 blocks. A block larger than the
    // whole budget still gives one, and there are never more blocks than patterns.
    const long blocks = std::max(1L, std::min({most_blocks, static_cast<long>(block_budget / per_block), n}));
    // Rounded up, so trailing blocks may be empty: 65 patterns in 64 blocks take 2 each, and
    // blocks from 33 on start past the end and add zeros.
    const long block = (n + blocks - 1) / blocks;
    std::vector<block_sums> sums(static_cast<std::size_t>(blocks));
    const double work = static_cast<double>(n) * g_count * (static_cast<double>(widest) * widest + 2.0 * s.item_count);
    exception_trap trap;
    run_tasks(static_cast<int>(blocks), team_for(work, minimum_parallel_work), [&](int b) {
        trap.run([&] {
            // Each task writes to its own element of sums and to local buffers, so the tasks need
            // no locking.
            block_sums& out = sums[static_cast<std::size_t>(b)];
            out.gradient.assign(gradient ? size : 0, 0.0);
            out.hessian.assign(hessian ? size * size : 0, 0.0);
            out.products.assign(products ? size * size : 0, 0.0);
            out.item_hessian.assign(item_rows && hessian ? first * size : 0, 0.0);
            out.item_products.assign(item_rows && products ? first * size : 0, 0.0);
            const std::size_t wa = static_cast<std::size_t>(widest);
            // Allocated at the widest stride but packed at the current examinee's own, so row g
            // starts at g * sa. Reading it with the stride wa would mix nodes whenever the group
            // is narrower than the widest.
            std::vector<double> post(static_cast<std::size_t>(g_count)), a_nodes(static_cast<std::size_t>(g_count) * wa);
            std::vector<double> pa(wa), paa(wa * wa), qa(wa), qaa(wa * wa), score(wa), h(wa * wa), c(wa);
            std::vector<double> pr(static_cast<std::size_t>(dims)), prr(static_cast<std::size_t>(dims * dims));
            std::vector<double> qr(static_cast<std::size_t>(dims)), qrr(static_cast<std::size_t>(dims * dims));
            std::vector<double> r(static_cast<std::size_t>(dims));
            std::vector<moved_entry> moved;
            const long last = std::min(n, (static_cast<long>(b) + 1) * block);
            for (long l = static_cast<long>(b) * block; l < last; ++l) {
                const double f = s.frequencies[static_cast<std::size_t>(l)];
                engine::pattern_posterior(s, static_cast<int>(l), post.data());
                const double* w = s.node_weights(static_cast<int>(l));
                const int group = s.pattern_group.empty() ? 0 : s.pattern_group[static_cast<std::size_t>(l)];
                const group_kernel& kern = kernels[static_cast<std::size_t>(group)];
                const int na = dims + kern.n;
                const std::size_t sa = static_cast<std::size_t>(na);
                // The examinee's prior mean is read as stored in the latent distribution and not
                // rebuilt from the coefficients, so it must already match them.
                const double* mu = latent.pattern_shift.data() + static_cast<std::size_t>(l) * static_cast<std::size_t>(dims);
                std::fill(pa.begin(), pa.end(), 0.0);
                std::fill(paa.begin(), paa.end(), 0.0);
                std::fill(qa.begin(), qa.end(), 0.0);
                std::fill(qaa.begin(), qaa.end(), 0.0);
                std::fill(pr.begin(), pr.end(), 0.0);
                std::fill(prr.begin(), prr.end(), 0.0);
                std::fill(qr.begin(), qr.end(), 0.0);
                std::fill(qrr.begin(), qrr.end(), 0.0);
                // a at every node: Omega r, then per free entry e
                // du_0/dxi_e - r' (dOmega/dxi_e) r / 2; its moments under
                // the posterior (p...) and the prior (q...).
                for (int g = 0; g < g_count; ++g) {
                    const double* theta = s.nodes.rows[static_cast<std::size_t>(g)].data();
                    for (int i = 0; i < dims; ++i) r[static_cast<std::size_t>(i)] = theta[i] - mu[i];
                    double* a = a_nodes.data() + static_cast<std::size_t>(g) * sa;
                    for (int i = 0; i < dims; ++i) {
                        double v = 0.0;
                        // With r = theta - mu, the derivative of -r' Omega r / 2 in mu is +Omega
                        // r: the minus sign of dr / dmu cancels the one in front.
                        for (int j = 0; j < dims; ++j) v += kern.omega[static_cast<std::size_t>(i * dims + j)] * r[static_cast<std::size_t>(j)];
                        a[i] = v;
                    }
                    for (int e = 0; e < kern.n; ++e) {
                        const double* u = kern.first.data() + static_cast<std::size_t>(e) * width;
                        double v = 0.0;
                        for (int i = 0; i < dims; ++i)
                            for (int j = 0; j < dims; ++j) v += r[static_cast<std::size_t>(i)] * u[1 + i * dims + j] * r[static_cast<std::size_t>(j)];
                        a[dims + e] = u[0] - 0.5 * v;
                    }
                    const double pg = post[static_cast<std::size_t>(g)], qg = w[g];
                    for (std::size_t i = 0; i < sa; ++i) {
                        pa[i] += pg * a[i];
                        qa[i] += qg * a[i];
                        // Only the lower triangles are summed; the Hessian step below mirrors
                        // them.
                        for (std::size_t j = 0; j <= i; ++j) {
                            paa[i * sa + j] += pg * a[i] * a[j];
                            qaa[i * sa + j] += qg * a[i] * a[j];
                        }
                    }
                    // Moments of r serve only second derivatives that involve a covariance entry.
                    // The one in mu alone is -Omega, the same at every node, so it drops out of
                    // posterior less prior.
                    if (kern.n > 0)
                        for (int i = 0; i < dims; ++i) {
                            const double ri = r[static_cast<std::size_t>(i)];
                            pr[static_cast<std::size_t>(i)] += pg * ri;
                            qr[static_cast<std::size_t>(i)] += qg * ri;
                            for (int j = 0; j < dims; ++j) {
                                prr[static_cast<std::size_t>(i * dims + j)] += pg * ri * r[static_cast<std::size_t>(j)];
                                qrr[static_cast<std::size_t>(i * dims + j)] += qg * ri * r[static_cast<std::size_t>(j)];
                            }
                        }
                }
                // The prior mean is subtracted because the weights are normalised over the nodes.
                // In one dimension with Omega = 1/4, a posterior mean of r of 0.5 and a prior mean
                // of 0 give a score of 0.125.
                for (std::size_t i = 0; i < sa; ++i) score[i] = pa[i] - qa[i];
                if (hessian) {
                    for (std::size_t i = 0; i < sa; ++i)
                        for (std::size_t j = 0; j <= i; ++j) {
                            // Posterior covariance less prior covariance of a, the part of the
                            // second derivative that comes from differentiating the two normalised
                            // averages.
                            const double v = (paa[i * sa + j] - pa[i] * pa[j]) - (qaa[i * sa + j] - qa[i] * qa[j]);
                            h[i * sa + j] = v;
                            h[j * sa + i] = v;
                        }
                    // E_post[b] - E_prior[b]: d a_xi / d mu = (dOmega/dxi) r,
                    // and the second derivative in xi_e, xi_f is
                    // d2u_0 - r' (d2 Omega) r / 2 (its constant cancels).
                    for (int e = 0; e < kern.n; ++e) {
                        const double* u = kern.first.data() + static_cast<std::size_t>(e) * width;
                        for (int i = 0; i < dims; ++i) {
                            double v = 0.0;
                            for (int j = 0; j < dims; ++j)
                                v += u[1 + i * dims + j] * (pr[static_cast<std::size_t>(j)] - qr[static_cast<std::size_t>(j)]);
                            h[static_cast<std::size_t>(i) * sa + static_cast<std::size_t>(dims + e)] += v;
                            h[static_cast<std::size_t>(dims + e) * sa + static_cast<std::size_t>(i)] += v;
                        }
                        for (int e2 = 0; e2 < kern.n; ++e2) {
                            const double* u2 = kern.second.data() + (static_cast<std::size_t>(e) * static_cast<std::size_t>(kern.n) + static_cast<std::size_t>(e2)) * width;
                            double v = 0.0;
                            for (int i = 0; i < dims * dims; ++i) v += u2[1 + i] * (prr[static_cast<std::size_t>(i)] - qrr[static_cast<std::size_t>(i)]);
                            h[static_cast<std::size_t>(dims + e) * sa + static_cast<std::size_t>(dims + e2)] -= 0.5 * v;
                        }
                    }
                }
                // The entries this examinee's prior moves.
                moved.clear();
                const double* x = regression.covariates.data() + static_cast<std::size_t>(l) * static_cast<std::size_t>(p);
                for (int j = 0; j < p; ++j) {
                    // A zero covariate makes the chain-rule factor zero, so its coefficients would
                    // add nothing; leaving them out shortens the pair loop below, whose cost is
                    // quadratic in the moved entries.
                    if (x[j] == 0.0) continue;
                    for (int k = 0; k < dims; ++k) {
                        const long u = coefficient_place[static_cast<std::size_t>(j) * static_cast<std::size_t>(dims) + static_cast<std::size_t>(k)];
                        if (u >= 0) moved.push_back(moved_entry{static_cast<std::size_t>(u), k, x[j]});
                    }
                }
                for (int e = 0; e < kern.n; ++e) moved.push_back(moved_entry{kern.index[static_cast<std::size_t>(e)], dims + e, 1.0});
                for (const moved_entry& m : moved) {
                    if (gradient) out.gradient[m.place] += f * m.factor * score[static_cast<std::size_t>(m.component)];
                    for (const moved_entry& o : moved) {
                        // The list need not be in order of place, so each pair is met both ways
                        // round and only the one with the larger place as row is kept. Places 5
                        // and 2 in a block of size 8 land in cell 5 * 8 + 2 = 42. A place occurs
                        // once in the list, so the diagonal is added once.
                        if (o.place > m.place) continue;
                        const std::size_t cell = m.place * size + o.place;
                        if (hessian)
                            out.hessian[cell] += f * m.factor * o.factor *
                                                 h[static_cast<std::size_t>(m.component) * sa + static_cast<std::size_t>(o.component)];
                        // The frequency enters once and not squared: f examinees with the same
                        // pattern each add their own product of scores.
                        if (products)
                            out.products[cell] += f * m.factor * score[static_cast<std::size_t>(m.component)] * o.factor *
                                                  score[static_cast<std::size_t>(o.component)];
                    }
                }
                if (!item_rows) continue;
                // Cov_post(S_e, a) for every free parameter e of every item
                // the examinee answered, and its score for the products.
                const signed char* categories = s.categories_of(static_cast<int>(l));
                for (int i = 0; i < s.item_count; ++i) {
                    const long count = layout.item_size(i);
                    const signed char category = categories[i];
                    // A missing response carries no information on the item's parameters, and an
                    // item with no free parameters has no rows.
                    if (count == 0 || category == engine::missing_category) continue;
                    const std::size_t row0 = layout.item_first[static_cast<std::size_t>(i)];
                    for (long e = 0; e < count; ++e) {
                        const double* de = d->at(s, i, e, category);
                        double se = 0.0;
                        std::fill(c.begin(), c.begin() + na, 0.0);
                        for (int g = 0; g < g_count; ++g) {
                            // Weighting by the posterior gives E(S_e) in se and E(S_e a) in c.
                            // With two nodes at 1/2, S_e = (1, -1) and a = (2, 0), se is 0, c is 1
                            // and the covariance is 1.
                            const double t = post[static_cast<std::size_t>(g)] * de[g];
                            se += t;
                            if (hessian) {
                                const double* a = a_nodes.data() + static_cast<std::size_t>(g) * sa;
                                for (int k = 0; k < na; ++k) c[static_cast<std::size_t>(k)] += t * a[k];
                            }
                        }
                        const std::size_t row = (row0 + static_cast<std::size_t>(e)) * size;
                        for (const moved_entry& m : moved) {
                            const std::size_t k = static_cast<std::size_t>(m.component);
                            // No prior term is subtracted, since item parameters do not move the
                            // prior.
                            if (hessian) out.item_hessian[row + m.place] += f * m.factor * (c[k] - se * pa[k]);
                            if (products) out.item_products[row + m.place] += f * se * m.factor * score[k];
                        }
                    }
                }
            }
        });
    });
    // Comes before the outputs are touched, so a failure in a task leaves gradient, hessian and
    // products unchanged.
    trap.rethrow();

    // The blocks in order, into the regression's rows and columns.
    for (const block_sums& part : sums) {
        if (gradient)
            for (std::size_t u = 0; u < size; ++u) gradient[first + u] += part.gradient[u];
        const auto add_square = [&](const std::vector<double>& lower, double* m) {
            for (std::size_t u = 0; u < size; ++u)
                for (std::size_t v = 0; v <= u; ++v) {
                    const double value = lower[u * size + v];
                    // The caller's matrix is total x total, with the regression block at offset
                    // first. With total = 15, first = 10, u = 2 and v = 1 the value goes to cells
                    // 12 * 15 + 11 = 191 and 11 * 15 + 12 = 177. The diagonal is its own mirror
                    // and must not be added twice.
                    m[(first + u) * total + first + v] += value;
                    if (v != u) m[(first + v) * total + first + u] += value;
                }
        };
        const auto add_items = [&](const std::vector<double>& rows, double* m) {
            for (std::size_t e = 0; e < first; ++e)
                for (std::size_t u = 0; u < size; ++u) {
                    const double value = rows[e * size + u];
                    // The item row and its transpose lie in separate off-diagonal blocks, so both
                    // are written without a diagonal check.
                    m[e * total + first + u] += value;
                    m[(first + u) * total + e] += value;
                }
        };
        // The guards repeat those used when the block's arrays were sized; a part that was not
        // requested is an empty vector and must not be indexed.
        if (hessian) add_square(part.hessian, hessian);
        if (products) add_square(part.products, products);
        if (item_rows && hessian) add_items(part.item_hessian, hessian);
        if (item_rows && products) add_items(part.item_products, products);
    }
}

}  // namespace inference
}  // namespace quenmire
