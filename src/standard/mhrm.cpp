#include "standard/mhrm.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <stdexcept>
#include <vector>

#include "numeric/parallel.h"
#include "numeric/task_team.h"
#include "standard/estimation.h"

namespace quenmire {
namespace standard {

namespace {

// One stream of random numbers per response row and cycle: splitmix64 from
// a key that mixes the seed, the cycle and the row, so that a row's draws
// do not depend on which thread makes them or on the other rows.
class row_stream {
public:
    row_stream(std::uint64_t seed, std::uint64_t cycle, std::uint64_t row)
        : state_(mix(seed ^ mix(cycle * 0x9E3779B97F4A7C15ULL + mix(row + 0xD1B54A32D192ED03ULL)))) {}
    std::uint64_t next() {
        state_ += 0x9E3779B97F4A7C15ULL;
        return mix(state_);
    }
    // Uniform on (0, 1): the top 53 bits, offset by half a step.
    double uniform() { return (static_cast<double>(next() >> 11) + 0.5) * 0x1.0p-53; }
    // Standard normal by the Box-Muller transform, the second value kept.
    double normal() {
        if (has_spare_) {
            has_spare_ = false;
            return spare_;
        }
        const double r = std::sqrt(-2.0 * std::log(uniform()));
        const double angle = 6.283185307179586 * uniform();
        spare_ = r * std::sin(angle);
        has_spare_ = true;
        return r * std::cos(angle);
    }

private:
    static std::uint64_t mix(std::uint64_t z) {
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        return z ^ (z >> 31);
    }
    std::uint64_t state_;
    double spare_ = 0.0;
    bool has_spare_ = false;
};

// Lower Cholesky factor of the symmetric n x n matrix a (row-major), in
// place; false when a is not positive definite.
bool cholesky_in_place(std::vector<double>& a, int n) {
    for (int j = 0; j < n; ++j) {
        double s = a[static_cast<std::size_t>(j * n + j)];
        for (int k = 0; k < j; ++k) s -= a[static_cast<std::size_t>(j * n + k)] * a[static_cast<std::size_t>(j * n + k)];
        if (!(s > 0.0) || !std::isfinite(s)) return false;
        const double l = std::sqrt(s);
        a[static_cast<std::size_t>(j * n + j)] = l;
        for (int i = j + 1; i < n; ++i) {
            double t = a[static_cast<std::size_t>(i * n + j)];
            for (int k = 0; k < j; ++k) t -= a[static_cast<std::size_t>(i * n + k)] * a[static_cast<std::size_t>(j * n + k)];
            a[static_cast<std::size_t>(i * n + j)] = t / l;
        }
        for (int k = j + 1; k < n; ++k) a[static_cast<std::size_t>(j * n + k)] = 0.0;
    }
    return true;
}

// Solves (L L') x = b in place for the factor of cholesky_in_place.
void cholesky_solve(const std::vector<double>& l, int n, std::vector<double>& b) {
    for (int i = 0; i < n; ++i) {
        double t = b[static_cast<std::size_t>(i)];
        for (int k = 0; k < i; ++k) t -= l[static_cast<std::size_t>(i * n + k)] * b[static_cast<std::size_t>(k)];
        b[static_cast<std::size_t>(i)] = t / l[static_cast<std::size_t>(i * n + i)];
    }
    for (int i = n - 1; i >= 0; --i) {
        double t = b[static_cast<std::size_t>(i)];
        for (int k = i + 1; k < n; ++k) t -= l[static_cast<std::size_t>(k * n + i)] * b[static_cast<std::size_t>(k)];
        b[static_cast<std::size_t>(i)] = t / l[static_cast<std::size_t>(i * n + i)];
    }
}

// The step Gamma^-1 s of one block; a Gamma that is not positive definite
// (early in the burn-in, far from the maximum) gets a ridge, tenfold until
// it is.
std::vector<double> newton_step(const std::vector<double>& gamma, const std::vector<double>& s, int n) {
    double ridge = 0.0;
    double scale = 0.0;
    for (int k = 0; k < n; ++k) scale = std::max(scale, std::fabs(gamma[static_cast<std::size_t>(k * n + k)]));
    if (!(scale > 0.0)) scale = 1.0;
    for (int attempt = 0; attempt < 40; ++attempt) {
        std::vector<double> l = gamma;
        for (int k = 0; k < n; ++k) l[static_cast<std::size_t>(k * n + k)] += ridge;
        if (cholesky_in_place(l, n)) {
            std::vector<double> x = s;
            cholesky_solve(l, n, x);
            return x;
        }
        ridge = ridge == 0.0 ? 1e-8 * scale : ridge * 10.0;
    }
    throw std::runtime_error("the MH-RM information of a block of parameters is not finite");
}

// Relative step of the central differences of the gradients and of the
// latent objective.
constexpr double difference_step = 1e-4;
// No entry moves by more than this in one cycle: far from the maximum a
// Newton step on one cycle's draws can overshoot.
constexpr double largest_step = 1.0;
// Draws before stage 1, without updates, from traits 0: the chains start
// near the posteriors of their rows.
constexpr unsigned warm_up_draws = 20;
// Metropolis-Hastings steps of every row per cycle: one step of a random
// walk moves a trait little, and the draws of successive cycles would be
// so alike that the averages of stage 3 gain little from each cycle.
constexpr int draw_steps = 5;
// The random-walk scale is moved by this factor after every burn-in cycle
// whose acceptance rate is outside [0.2, 0.4], the range where random-walk
// samplers in a few dimensions mix best.
constexpr double scale_factor = 1.05;

// One block of parameters updated together: an item's free entries, or
// the latent distribution's.
struct block {
    int item = -1;                 // -1: the latent distribution
    std::vector<long> entries;     // in the item's (or group's) vector
    std::size_t first = 0;         // its first place in the layout
    std::vector<double> gamma;     // n x n
    std::vector<double> gradient;  // this cycle's
    std::vector<double> hessian;   // this cycle's, n x n
    int size() const { return static_cast<int>(entries.size()); }
};

}  // namespace

mhrm_outcome estimation::mhrm(const mhrm_options& o) {
    if (data.sparse_layout) throw std::invalid_argument("MH-RM needs the responses as a matrix");
    if (latent_.groups() > 1) throw std::invalid_argument("MH-RM fits one group");
    if (!data.linked_items.empty()) throw std::invalid_argument("MH-RM fits items without shared parameters");
    const int d = data.dims;
    const bool has_latent = latent_.groups() > 0;
    const bool latent_moves = has_latent && latent_.any_free();

    // The response rows, each with its pattern and its share of the
    // pattern's frequency.
    std::vector<int> row_pattern;
    std::vector<double> row_weight;
    for (std::size_t l = 0; l < data.pattern_rows.size(); ++l) {
        const auto rows = data.pattern_rows.rows_of(l);
        const double share = data.frequencies[l] / static_cast<double>(rows.size());
        for (std::size_t k = 0; k < rows.size(); ++k) {
            row_pattern.push_back(static_cast<int>(l));
            row_weight.push_back(share);
        }
    }
    const int n = static_cast<int>(row_pattern.size());

    // The complete data: one node per row at its drawn traits, and the
    // row's weight as the count of each of its responses.
    engine::state imputed(d);
    imputed.examinees = n;
    imputed.item_count = data.item_count;
    imputed.node_count = n;
    imputed.categories = data.categories;
    imputed.category_offset = data.category_offset;
    imputed.nodes.rows.assign(static_cast<std::size_t>(n), std::vector<double>(static_cast<std::size_t>(d), 0.0));
    imputed.expected_counts.assign(imputed.table_rows() * static_cast<std::size_t>(n), 0.0);
    for (int r = 0; r < n; ++r)
        data.for_each_response(row_pattern[static_cast<std::size_t>(r)], [&](int i, int c) {
            imputed.expected_counts[imputed.row_offset(i, c) + static_cast<std::size_t>(r)] = row_weight[static_cast<std::size_t>(r)];
        });
    const family complete(imputed, description);

    std::vector<column_vector> zeta = estimates();
    inference::parameter_layout layout = inference::free_item_parameters(data, zeta);
    if (latent_moves) inference::add_free_latent_parameters(layout, latent_);
    const std::size_t p_count = layout.size();

    std::vector<block> blocks;
    for (int i = 0; i < data.item_count; ++i) {
        if (layout.item_size(i) == 0) continue;
        block b;
        b.item = i;
        b.first = layout.item_first[static_cast<std::size_t>(i)];
        for (long k = 0; k < layout.item_size(i); ++k) b.entries.push_back(layout.entries[b.first + static_cast<std::size_t>(k)].entry);
        blocks.push_back(b);
    }
    if (latent_moves) {
        block b;
        b.first = layout.latent_first();
        for (std::size_t k = 0; k < layout.latent_size(); ++k) b.entries.push_back(layout.entries[b.first + k].entry);
        blocks.push_back(b);
    }
    for (block& b : blocks) b.gamma.assign(static_cast<std::size_t>(b.size() * b.size()), 0.0);

    // The traits' prior and the proposal's shape: the latent distribution
    // (group 0), or the standard normal.
    std::vector<double> factor;
    const auto set_factor = [&] {
        factor.assign(static_cast<std::size_t>(d * d), 0.0);
        if (has_latent) {
            latent_.cholesky(latent_.parameters[0], factor);
        } else {
            for (int k = 0; k < d; ++k) factor[static_cast<std::size_t>(k * d + k)] = 1.0;
        }
    };
    const auto log_posterior = [&](int r, const std::vector<double>& theta) {
        double lp = 0.0;
        if (has_latent) {
            lp = latent_.log_density(0, theta);
        } else {
            for (double t : theta) lp -= 0.5 * t * t;
        }
        data.for_each_response(row_pattern[static_cast<std::size_t>(r)], [&](int i, int c) {
            lp += family_->log_probability(i, theta, zeta[static_cast<std::size_t>(i)], c);
        });
        return lp;
    };

    std::vector<std::vector<double>>& theta = imputed.nodes.rows;
    std::vector<char> accepted(static_cast<std::size_t>(n));
    double scale = 1.2 / std::sqrt(static_cast<double>(d));
    std::uint64_t draw_cycle = 0;
    const double draw_work = static_cast<double>(n) * data.item_count * d * 4.0;
    // draw_steps Metropolis-Hastings steps of every row; returns the
    // acceptance rate.
    const auto draw = [&] {
        set_factor();
        exception_trap trap;
        const std::uint64_t cycle = draw_cycle++;
        parallel_for(n, draw_work * draw_steps, [&](long r) {
            trap.run([&] {
                row_stream random(o.seed, cycle, static_cast<std::uint64_t>(r));
                std::vector<double>& now = theta[static_cast<std::size_t>(r)];
                std::vector<double> e(static_cast<std::size_t>(d)), next(static_cast<std::size_t>(d));
                double current = log_posterior(static_cast<int>(r), now);
                int taken = 0;
                for (int step_number = 0; step_number < draw_steps; ++step_number) {
                    for (double& v : e) v = random.normal();
                    for (int i = 0; i < d; ++i) {
                        double step = 0.0;
                        for (int k = 0; k <= i; ++k) step += factor[static_cast<std::size_t>(i * d + k)] * e[static_cast<std::size_t>(k)];
                        next[static_cast<std::size_t>(i)] = now[static_cast<std::size_t>(i)] + scale * step;
                    }
                    const double proposed = log_posterior(static_cast<int>(r), next);
                    if (std::log(random.uniform()) < proposed - current) {
                        now = next;
                        current = proposed;
                        ++taken;
                    }
                }
                accepted[static_cast<std::size_t>(r)] = static_cast<char>(taken);
            });
        });
        trap.rethrow();
        double count = 0.0;
        for (char a : accepted) count += a;
        return count / (static_cast<double>(n) * draw_steps);
    };

    // The latent objective: the complete-data log density of the draws
    // under the group parameter vector q, from their weighted sums.
    std::vector<double> sum_xx(static_cast<std::size_t>(d * d)), sum_x(static_cast<std::size_t>(d));
    double total_weight = 0.0;
    const auto latent_sums = [&] {
        std::fill(sum_xx.begin(), sum_xx.end(), 0.0);
        std::fill(sum_x.begin(), sum_x.end(), 0.0);
        total_weight = 0.0;
        for (int r = 0; r < n; ++r) {
            const double w = row_weight[static_cast<std::size_t>(r)];
            const std::vector<double>& t = theta[static_cast<std::size_t>(r)];
            total_weight += w;
            for (int i = 0; i < d; ++i) {
                sum_x[static_cast<std::size_t>(i)] += w * t[static_cast<std::size_t>(i)];
                for (int j = 0; j < d; ++j) sum_xx[static_cast<std::size_t>(i * d + j)] += w * t[static_cast<std::size_t>(i)] * t[static_cast<std::size_t>(j)];
            }
        }
    };
    const auto latent_objective = [&](const column_vector& q) {
        std::vector<double> c;
        latent_.cholesky(q, c);
        // T = sum w (x - mu)(x - mu)'; the objective is
        // -W log|C| - tr(Sigma^-1 T) / 2 with Sigma = C C'.
        std::vector<double> t(static_cast<std::size_t>(d * d));
        for (int i = 0; i < d; ++i)
            for (int j = 0; j < d; ++j)
                t[static_cast<std::size_t>(i * d + j)] = sum_xx[static_cast<std::size_t>(i * d + j)] -
                    sum_x[static_cast<std::size_t>(i)] * q(j) - q(i) * sum_x[static_cast<std::size_t>(j)] +
                    total_weight * q(i) * q(j);
        // X = C^-1 T, column by column; then tr(C^-1 X').
        std::vector<double> x(static_cast<std::size_t>(d * d));
        for (int j = 0; j < d; ++j)
            for (int i = 0; i < d; ++i) {
                double v = t[static_cast<std::size_t>(i * d + j)];
                for (int k = 0; k < i; ++k) v -= c[static_cast<std::size_t>(i * d + k)] * x[static_cast<std::size_t>(k * d + j)];
                x[static_cast<std::size_t>(i * d + j)] = v / c[static_cast<std::size_t>(i * d + i)];
            }
        double trace = 0.0;
        std::vector<double> y(static_cast<std::size_t>(d));
        for (int j = 0; j < d; ++j) {
            // Column j of C^-1 X': X' column j is row j of X.
            for (int i = 0; i < d; ++i) {
                double v = x[static_cast<std::size_t>(j * d + i)];
                for (int k = 0; k < i; ++k) v -= c[static_cast<std::size_t>(i * d + k)] * y[static_cast<std::size_t>(k)];
                y[static_cast<std::size_t>(i)] = v / c[static_cast<std::size_t>(i * d + i)];
            }
            trace += y[static_cast<std::size_t>(j)];
        }
        double log_det = 0.0;
        for (int k = 0; k < d; ++k) log_det += std::log(c[static_cast<std::size_t>(k * d + k)]);
        return -total_weight * log_det - 0.5 * trace;
    };

    // Gradient and Hessian of every block at the current draws.
    const double item_work = static_cast<double>(n) * 50.0 * static_cast<double>(p_count);
    const auto derivatives = [&] {
        exception_trap trap;
        const int item_blocks = static_cast<int>(blocks.size()) - (latent_moves ? 1 : 0);
        parallel_for(item_blocks, item_work, [&](long k) {
            trap.run([&] {
                block& b = blocks[static_cast<std::size_t>(k)];
                const int m = b.size();
                const column_vector& z = zeta[static_cast<std::size_t>(b.item)];
                column_vector g;
                b.gradient.assign(static_cast<std::size_t>(m), 0.0);
                b.hessian.assign(static_cast<std::size_t>(m * m), 0.0);
                // The kind's own Hessian where it has one: one pass over
                // the draws in place of 2m + 1.
                if (complete.has_hessian(b.item)) {
                    small_matrix h;
                    complete.objective_hessian(b.item, z, g, h);
                    for (int a = 0; a < m; ++a) {
                        const long e = b.entries[static_cast<std::size_t>(a)];
                        b.gradient[static_cast<std::size_t>(a)] = g(e);
                        for (int c = 0; c < m; ++c)
                            b.hessian[static_cast<std::size_t>(a * m + c)] = h(e, b.entries[static_cast<std::size_t>(c)]);
                    }
                    return;
                }
                complete.objective_gradient(b.item, z, g);
                for (int a = 0; a < m; ++a) b.gradient[static_cast<std::size_t>(a)] = g(b.entries[static_cast<std::size_t>(a)]);
                // Forward differences of the gradient: m passes over the
                // draws beyond the gradient's (central ones took 2m), with
                // an error of the order of the step, far below that of
                // one cycle's draws.
                column_vector up = z, gu;
                for (int a = 0; a < m; ++a) {
                    const long e = b.entries[static_cast<std::size_t>(a)];
                    const double h = difference_step * std::max(1.0, std::fabs(z(e)));
                    up(e) = z(e) + h;
                    complete.objective_gradient(b.item, up, gu);
                    up(e) = z(e);
                    for (int c = 0; c < m; ++c) {
                        const long f = b.entries[static_cast<std::size_t>(c)];
                        b.hessian[static_cast<std::size_t>(c * m + a)] = (gu(f) - g(f)) / h;
                    }
                }
                for (int a = 0; a < m; ++a)
                    for (int c = 0; c < a; ++c) {
                        const double v = 0.5 * (b.hessian[static_cast<std::size_t>(a * m + c)] + b.hessian[static_cast<std::size_t>(c * m + a)]);
                        b.hessian[static_cast<std::size_t>(a * m + c)] = v;
                        b.hessian[static_cast<std::size_t>(c * m + a)] = v;
                    }
            });
        });
        trap.rethrow();
        if (!latent_moves) return;
        latent_sums();
        block& b = blocks.back();
        const int m = b.size();
        column_vector q = latent_.parameters[0];
        b.gradient.assign(static_cast<std::size_t>(m), 0.0);
        b.hessian.assign(static_cast<std::size_t>(m * m), 0.0);
        const double centre = latent_objective(q);
        std::vector<double> steps(static_cast<std::size_t>(m));
        for (int a = 0; a < m; ++a) steps[static_cast<std::size_t>(a)] = difference_step * 10.0 * std::max(1.0, std::fabs(q(b.entries[static_cast<std::size_t>(a)])));
        const auto at = [&](int a, double da, int c, double dc) {
            column_vector v = q;
            v(b.entries[static_cast<std::size_t>(a)]) += da;
            v(b.entries[static_cast<std::size_t>(c)]) += dc;
            return latent_objective(v);
        };
        for (int a = 0; a < m; ++a) {
            const double h = steps[static_cast<std::size_t>(a)];
            const double plus = at(a, h, a, 0.0), minus = at(a, -h, a, 0.0);
            b.gradient[static_cast<std::size_t>(a)] = (plus - minus) / (2.0 * h);
            b.hessian[static_cast<std::size_t>(a * m + a)] = (plus - 2.0 * centre + minus) / (h * h);
            for (int c = 0; c < a; ++c) {
                const double k = steps[static_cast<std::size_t>(c)];
                const double v = (at(a, h, c, k) - at(a, h, c, -k) - at(a, -h, c, k) + at(a, -h, c, -k)) / (4.0 * h * k);
                b.hessian[static_cast<std::size_t>(a * m + c)] = v;
                b.hessian[static_cast<std::size_t>(c * m + a)] = v;
            }
        }
    };

    // One Robbins-Monro step with gain `gain`; returns the largest change.
    const auto update = [&](double gain) {
        double largest = 0.0;
        for (block& b : blocks) {
            const int m = b.size();
            for (std::size_t k = 0; k < b.gamma.size(); ++k) b.gamma[k] += gain * (-b.hessian[k] - b.gamma[k]);
            std::vector<double> step = newton_step(b.gamma, b.gradient, m);
            double size = 0.0;
            for (double& v : step) {
                v *= gain;
                size = std::max(size, std::fabs(v));
            }
            if (!std::isfinite(size)) return size;
            if (size > largest_step)
                for (double& v : step) v *= largest_step / size;
            column_vector& target = b.item >= 0 ? zeta[static_cast<std::size_t>(b.item)] : latent_.parameters[0];
            for (int a = 0; a < m; ++a) target(b.entries[static_cast<std::size_t>(a)]) += step[static_cast<std::size_t>(a)];
            largest = std::max(largest, std::min(size, largest_step));
        }
        return largest;
    };

    // An exploratory model: the trait is let go after every cycle's draws,
    // as in the EM's expansion (standard/trait_expansion.h): the draws'
    // mean m and covariance S move the items and the draws back to N(0, I),
    // theta = m + L z, by the cycle's gain (m and S pulled towards 0 and I
    // by 1 - gain), so that the stochastic steps of stage 3 still settle.
    const bool expand = !has_latent && trait_expansion::applies(data, *family_, description);
    std::vector<double> move_mean(static_cast<std::size_t>(d)), move_factor(static_cast<std::size_t>(d * d));
    const auto expand_draws = [&](double gain) {
        std::fill(move_mean.begin(), move_mean.end(), 0.0);
        std::fill(move_factor.begin(), move_factor.end(), 0.0);
        double total = 0.0;
        for (int r = 0; r < n; ++r) {
            const double w = row_weight[static_cast<std::size_t>(r)];
            const std::vector<double>& t = theta[static_cast<std::size_t>(r)];
            total += w;
            for (int i = 0; i < d; ++i) {
                move_mean[static_cast<std::size_t>(i)] += w * t[static_cast<std::size_t>(i)];
                for (int j = 0; j <= i; ++j)
                    move_factor[static_cast<std::size_t>(i * d + j)] += w * t[static_cast<std::size_t>(i)] * t[static_cast<std::size_t>(j)];
            }
        }
        for (double& v : move_mean) v /= total;
        for (int i = 0; i < d; ++i)
            for (int j = 0; j <= i; ++j) {
                const double covariance = move_factor[static_cast<std::size_t>(i * d + j)] / total -
                                          move_mean[static_cast<std::size_t>(i)] * move_mean[static_cast<std::size_t>(j)];
                const double v = gain * covariance + (i == j ? 1.0 - gain : 0.0);
                move_factor[static_cast<std::size_t>(i * d + j)] = v;
                move_factor[static_cast<std::size_t>(j * d + i)] = v;
            }
        for (double& v : move_mean) v *= gain;
        if (!cholesky_in_place(move_factor, d)) return;
        for (int i = 0; i < data.item_count; ++i)
            if (!data.fixed_items.count(i)) complete.move_trait(i, move_mean, move_factor, zeta[static_cast<std::size_t>(i)]);
        // z = L^-1 (theta - m), row by row.
        for (int r = 0; r < n; ++r) {
            std::vector<double>& t = theta[static_cast<std::size_t>(r)];
            for (int i = 0; i < d; ++i) {
                double v = t[static_cast<std::size_t>(i)] - move_mean[static_cast<std::size_t>(i)];
                for (int k = 0; k < i; ++k) v -= move_factor[static_cast<std::size_t>(i * d + k)] * t[static_cast<std::size_t>(k)];
                t[static_cast<std::size_t>(i)] = v / move_factor[static_cast<std::size_t>(i * d + i)];
            }
        }
    };

    mhrm_outcome out;
    for (unsigned k = 0; k < warm_up_draws; ++k) draw();

    // Stage 3's running averages of the score and its cross products.
    std::vector<double> mean_score(p_count, 0.0), mean_products(p_count * p_count, 0.0);
    std::vector<column_vector> sum_zeta;
    column_vector sum_latent;
    unsigned successive = 0;
    double acceptance_sum = 0.0;
    const unsigned stage_limit[3] = {o.burn_in, o.averaged, o.max_cycles};
    for (int stage = 1; stage <= 3; ++stage) {
        for (unsigned k = 1; k <= stage_limit[stage - 1]; ++k) {
            const double rate = draw();
            if (stage == 1) {
                if (rate > 0.4) scale *= scale_factor;
                if (rate < 0.2) scale /= scale_factor;
            }
            const double gain = stage < 3 ? 1.0 : 1.0 / k;
            if (expand) expand_draws(gain);
            derivatives();
            if (stage == 3) {
                std::vector<double> s(p_count);
                for (const block& b : blocks)
                    for (int a = 0; a < b.size(); ++a) s[b.first + static_cast<std::size_t>(a)] = b.gradient[static_cast<std::size_t>(a)];
                for (std::size_t i = 0; i < p_count; ++i) {
                    mean_score[i] += gain * (s[i] - mean_score[i]);
                    for (std::size_t j = 0; j < p_count; ++j)
                        mean_products[i * p_count + j] += gain * (s[i] * s[j] - mean_products[i * p_count + j]);
                }
                acceptance_sum += rate;
            }
            const double change = update(gain);
            out.cycles += 1;
            out.last_change = change;
            if (stage == 2) {
                if (sum_zeta.empty()) {
                    sum_zeta = zeta;
                    if (latent_moves) sum_latent = latent_.parameters[0];
                } else {
                    for (std::size_t i = 0; i < zeta.size(); ++i) sum_zeta[i] += zeta[i];
                    if (latent_moves) sum_latent += latent_.parameters[0];
                }
            }
            if (o.report) o.report(stage, k, change, rate);
            if (std::isnan(change)) {
                out.reason = engine::stop_reason::non_finite_change;
                stage = 4;
                break;
            }
            if (o.interrupted && o.interrupted()) {
                out.reason = engine::stop_reason::interrupted;
                stage = 4;
                break;
            }
            if (stage == 3) {
                out.final_cycles = k;
                successive = change < o.tol ? successive + 1 : 0;
                if (successive >= o.window) {
                    out.reason = engine::stop_reason::converged;
                    stage = 4;
                    break;
                }
            }
        }
        if (stage == 2 && !sum_zeta.empty()) {
            const double count = static_cast<double>(o.averaged);
            for (std::size_t i = 0; i < zeta.size(); ++i) zeta[i] = sum_zeta[i] / count;
            if (latent_moves) latent_.parameters[0] = sum_latent / count;
        }
    }
    if (out.final_cycles > 0) out.acceptance = acceptance_sum / out.final_cycles;
    out.proposal_scale = scale;

    // The information at the estimates: further draws with the parameters
    // held there, whose averages give Louis' identity at one point,
    //   E(H) + sum_j w_j^2 (E(s_j s_j') - E(s_j) E(s_j)'),
    // s_j row j's complete-data score. The variance is taken row by row:
    // the cross terms of different rows vanish in expectation but not in
    // a finite average, where they would swamp it (and the running
    // averages of stage 3 mix in the drift of its early cycles).
    std::vector<double> mean_hessian(p_count * p_count, 0.0);
    std::vector<double> row_mean(static_cast<std::size_t>(n) * p_count, 0.0);
    std::vector<double> row_scores(static_cast<std::size_t>(n) * p_count, 0.0);
    std::fill(mean_products.begin(), mean_products.end(), 0.0);
    const double product_work = static_cast<double>(n) * static_cast<double>(p_count) * static_cast<double>(p_count);
    // sum_j w_j^2 v_j v_j' of the rows of v (n x P) into out, row i of the
    // result on one thread, the rows j in order.
    const auto add_products = [&](const std::vector<double>& v, double gain, std::vector<double>& out) {
        parallel_for(static_cast<long>(p_count), product_work, [&](long i) {
            std::vector<double> sum(p_count, 0.0);
            for (int r = 0; r < n; ++r) {
                const double* row = v.data() + static_cast<std::size_t>(r) * p_count;
                const double w = row_weight[static_cast<std::size_t>(r)];
                const double a = w * w * row[i];
                if (a == 0.0) continue;
                for (std::size_t k = 0; k < p_count; ++k) sum[k] += a * row[k];
            }
            double* target = out.data() + static_cast<std::size_t>(i) * p_count;
            for (std::size_t k = 0; k < p_count; ++k) target[k] += gain * (sum[k] - target[k]);
        });
    };
    inference::score_tables tables;
    for (unsigned k = 1; k <= o.information_cycles && out.reason != engine::stop_reason::interrupted; ++k) {
        draw();
        derivatives();
        const double gain = 1.0 / k;
        for (const block& b : blocks) {
            const int m = b.size();
            for (int a = 0; a < m; ++a)
                for (int c = 0; c < m; ++c) {
                    double& h = mean_hessian[(b.first + static_cast<std::size_t>(a)) * p_count + b.first + static_cast<std::size_t>(c)];
                    h += gain * (b.hessian[static_cast<std::size_t>(a * m + c)] - h);
                }
        }
        // Each row's score: its responses' log-probability derivatives,
        // and for the latent entries those of its trait density.
        inference::log_probability_derivatives(imputed, complete, zeta, layout, tables);
        std::fill(row_scores.begin(), row_scores.end(), 0.0);
        exception_trap trap;
        parallel_for(n, draw_work, [&](long r) {
            trap.run([&] {
                double* row = row_scores.data() + static_cast<std::size_t>(r) * p_count;
                data.for_each_response(row_pattern[static_cast<std::size_t>(r)], [&](int i, int c) {
                    const long m = layout.item_size(i);
                    const std::size_t first = layout.item_first[static_cast<std::size_t>(i)];
                    for (long e = 0; e < m; ++e) row[first + static_cast<std::size_t>(e)] = tables.at(imputed, i, e, c)[r];
                });
                if (!latent_moves) return;
                const block& b = blocks.back();
                engine::latent_distribution moved = latent_;
                column_vector& q = moved.parameters[0];
                const std::vector<double>& t = theta[static_cast<std::size_t>(r)];
                for (int a = 0; a < b.size(); ++a) {
                    const long e = b.entries[static_cast<std::size_t>(a)];
                    const double x = q(e);
                    const double h = difference_step * std::max(1.0, std::fabs(x));
                    q(e) = x + h;
                    const double plus = moved.log_density(0, t);
                    q(e) = x - h;
                    const double minus = moved.log_density(0, t);
                    q(e) = x;
                    row[b.first + static_cast<std::size_t>(a)] = (plus - minus) / (2.0 * h);
                }
            });
        });
        trap.rethrow();
        for (std::size_t e = 0; e < row_mean.size(); ++e) row_mean[e] += gain * (row_scores[e] - row_mean[e]);
        add_products(row_scores, gain, mean_products);
        if (o.report) o.report(4, k, 0.0, 0.0);
        if (o.interrupted && o.interrupted()) out.reason = engine::stop_reason::interrupted;
    }
    std::vector<double> mean_outer(p_count * p_count, 0.0);
    add_products(row_mean, 1.0, mean_outer);
    std::fill(mean_score.begin(), mean_score.end(), 0.0);
    for (int r = 0; r < n; ++r)
        for (std::size_t i = 0; i < p_count; ++i)
            mean_score[i] += row_weight[static_cast<std::size_t>(r)] * row_mean[static_cast<std::size_t>(r) * p_count + i];

    // Louis' identity: the Hessian is E(H) + E(s s') - E(s) E(s)'.
    inference::information& info = out.information;
    info.layout = layout;
    info.gradient = mean_score;
    info.hessian = mean_hessian;
    info.prior_hessian.assign(p_count * p_count, 0.0);
    for (std::size_t i = 0; i < p_count; ++i)
        for (std::size_t j = 0; j < p_count; ++j)
            info.hessian[i * p_count + j] += mean_products[i * p_count + j] - mean_outer[i * p_count + j];

    // The estimates where log_likelihood(), the scores and the information
    // look for them.
    iterations = out.cycles;
    data.zeta[static_cast<std::size_t>(iterations % 3)] = zeta;
    stop = out.reason;
    last_change = out.last_change;
    if (has_latent) latent_.reweight(data);
    return out;
}

}  // namespace standard
}  // namespace quenmire
