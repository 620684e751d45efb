// Observed information of the marginal log-likelihood at given item
// parameters, for any item family of the engine: it reads the family seam
// only (item_probabilities, and objective over the expected counts of an
// E-step), so every item kind gets it without formulas of its own.
//
// The gradient is Fisher's: the gradient of the family objective at the
// expected counts of the E-step at the same parameters. The Hessian comes by
// one of two routes:
//   louis: Louis' identity from a single E-step. With S_lg the complete-data
//     score of pattern l at node g (the sum over its observed responses of
//     d log P_ic(theta_g) / d zeta),
//       H = d2 Q + sum_l f_l sum_g post_lg S_lg S_lg' - sum_l f_l s_l s_l',
//     where Q is the objective at the E-step's counts and s_l = sum_g post_lg
//     S_lg is the score of pattern l. The middle term needs, besides the
//     expected counts, counts of pairs of responses per node.
//   gradient_differences: central differences of the Fisher gradient, four
//     E-steps per free parameter.
// Derivatives of log P and of the objective are finite differences of the
// family's own functions. The objective includes the family's log prior, so
// H is the curvature of the penalised log-likelihood when there is one.
//
// The parameter vector is laid out in blocks; item parameters are the only
// block now, and further blocks (such as those of a latent distribution)
// would append their entries after them.
#ifndef QUENMIRE_INFERENCE_INFORMATION_H
#define QUENMIRE_INFERENCE_INFORMATION_H

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <functional>
#include <stdexcept>
#include <vector>

#include "engine/e_step.h"
#include "engine/state.h"
#include "numeric/parallel.h"
#include "numeric/types.h"

namespace quenmire {
namespace inference {

// What an entry of the parameter vector belongs to.
enum class block_kind { item_parameters };

struct parameter {
    block_kind block = block_kind::item_parameters;
    int item = 0;    // the item of an item parameter
    long entry = 0;  // its entry in the item's parameter vector
};

struct parameter_layout {
    std::vector<parameter> entries;
    // I + 1: the parameters of item i are entries item_first[i] ...
    // item_first[i + 1] - 1, in the order of the item's vector.
    std::vector<std::size_t> item_first;
    std::size_t size() const { return entries.size(); }
    long item_size(int i) const {
        return static_cast<long>(item_first[static_cast<std::size_t>(i) + 1] -
                                 item_first[static_cast<std::size_t>(i)]);
    }
};

// The free item parameters: per item not in fixed_items, the entries whose
// flag in free_entries is set (every entry where free_entries is empty).
parameter_layout free_item_parameters(const engine::state& s,
                                      const std::vector<column_vector>& zeta);

enum class hessian_route {
    none,                  // gradient, cross products and prior curvature only
    louis,                 // Louis' identity from one E-step
    gradient_differences,  // central differences of the Fisher gradient
};

// Results, P x P matrices row-major, P = layout.size().
struct information {
    parameter_layout layout;
    std::vector<double> gradient;        // P: of the penalised log-likelihood
    std::vector<double> hessian;         // of the penalised log-likelihood (empty: route none)
    std::vector<double> cross_products;  // sum_l f_l s_l s_l' (empty when not asked for)
    std::vector<double> prior_hessian;   // of the log prior alone (zeros without priors)
};

// Thrown when the interrupt hook asks to stop.
struct interrupted_error : std::runtime_error {
    interrupted_error() : std::runtime_error("the computation of the information was interrupted") {}
};

// Steps of the finite differences, relative to max(1, |x|).
constexpr double log_probability_step = 1e-5;  // central differences of log P
constexpr double objective_step = 1e-2;        // second differences of the objective
constexpr double gradient_step = 1e-2;         // seven-point differences of the objective
constexpr double hessian_step = 1e-3;          // central differences of the Fisher gradient

inline double step_at(double relative, double x) { return relative * std::max(1.0, std::fabs(x)); }

// d log P_ic(theta_g) / d zeta_ie of every free parameter: per item, its
// parameters in block order, each K_i x G values (category c from c * G).
struct score_tables {
    std::vector<std::vector<double>> items;
    const double* at(const engine::state& s, int item, long e, int category) const {
        return items[static_cast<std::size_t>(item)].data() +
               (static_cast<std::size_t>(e) * static_cast<std::size_t>(s.categories[static_cast<std::size_t>(item)]) +
                static_cast<std::size_t>(category)) * static_cast<std::size_t>(s.node_count);
    }
};

template <typename Family>
void log_probability_derivatives(const engine::state& s, const Family& family,
                                 const std::vector<column_vector>& zeta,
                                 const parameter_layout& layout, score_tables& out) {
    const int items = s.item_count;
    out.items.assign(static_cast<std::size_t>(items), std::vector<double>());
    const std::size_t g_count = static_cast<std::size_t>(s.node_count);
    exception_trap trap;
    QUENMIRE_OMP(omp parallel for schedule(dynamic, 1) if(worth_a_team(static_cast<double>(layout.size()) * g_count * 50)))
    for (int i = 0; i < items; ++i) {
        trap.run([&] {
            const long n = layout.item_size(i);
            if (n == 0) return;
            const std::size_t rows = static_cast<std::size_t>(s.categories[static_cast<std::size_t>(i)]) * g_count;
            std::vector<double>& d = out.items[static_cast<std::size_t>(i)];
            d.assign(static_cast<std::size_t>(n) * rows, 0.0);
            std::vector<double> plus(rows), minus(rows);
            column_vector z = zeta[static_cast<std::size_t>(i)];
            for (long e = 0; e < n; ++e) {
                const long k = layout.entries[layout.item_first[static_cast<std::size_t>(i)] + static_cast<std::size_t>(e)].entry;
                const double x = z(k);
                const double h = step_at(log_probability_step, x);
                z(k) = x + h;
                const double up = z(k);
                family.item_probabilities(i, z, plus.data());
                z(k) = x - h;
                const double width = up - z(k);
                family.item_probabilities(i, z, minus.data());
                z(k) = x;
                double* out_e = d.data() + static_cast<std::size_t>(e) * rows;
                for (std::size_t r = 0; r < rows; ++r)
                    out_e[r] = (std::log(plus[r]) - std::log(minus[r])) / width;
            }
        });
    }
    trap.rethrow();
}

// Every difference is taken at a step h and at h / step_reduction; when the
// two disagree beyond rounding (the stencil left the region where the
// objective is smooth, such as graded intercepts crossing, or it is not
// finite), both steps are divided by step_reduction, at most step_retries
// times. `agreement` is the relative tolerance; the rounding of a k-th
// difference at step t is taken as rounding_factor * eps * (|Q| + 1) / t^k.
constexpr double step_reduction = 4.0;
constexpr int step_retries = 4;
constexpr double agreement = 1e-6;
constexpr double rounding_factor = 1e4;

inline bool differences_agree(double coarse, double fine, double objective, double step, int order) {
    if (!std::isfinite(coarse) || !std::isfinite(fine)) return false;
    const double rounding = rounding_factor * 2.2e-16 * (std::fabs(objective) + 1.0) /
                            std::pow(step / step_reduction, order);
    return std::fabs(coarse - fine) <= agreement * std::max(std::fabs(coarse), std::fabs(fine)) + rounding;
}

// Gradient of family.objective over the free parameters at the counts now in
// the state, by seven-point (sixth-order) differences; items in parallel,
// each writing its own entries of g (P values).
template <typename Family>
void fisher_gradient(const engine::state& s, const Family& family,
                     const std::vector<column_vector>& zeta, const parameter_layout& layout,
                     double* g) {
    const int items = s.item_count;
    exception_trap trap;
    QUENMIRE_OMP(omp parallel for schedule(dynamic, 1) if(worth_a_team(12.0 * static_cast<double>(layout.size()) * s.node_count * 4)))
    for (int i = 0; i < items; ++i) {
        trap.run([&] {
            const long n = layout.item_size(i);
            if (n == 0) return;
            column_vector z = zeta[static_cast<std::size_t>(i)];
            const double centre = family.objective(i, z);
            const std::size_t first = layout.item_first[static_cast<std::size_t>(i)];
            for (long e = 0; e < n; ++e) {
                const long k = layout.entries[first + static_cast<std::size_t>(e)].entry;
                const double x = z(k);
                const auto derivative = [&](double h) {
                    const auto at = [&](double t) {
                        z(k) = x + t * h;
                        return family.objective(i, z);
                    };
                    return (-at(-3.0) + 9.0 * at(-2.0) - 45.0 * at(-1.0) + 45.0 * at(1.0) -
                            9.0 * at(2.0) + at(3.0)) /
                           (60.0 * h);
                };
                double h = step_at(gradient_step, x);
                double value = derivative(h);
                for (int attempt = 0; attempt < step_retries; ++attempt, h /= step_reduction) {
                    const double finer = derivative(h / step_reduction);
                    if (differences_agree(value, finer, centre, h, 1)) break;
                    value = finer;
                }
                z(k) = x;
                g[first + static_cast<std::size_t>(e)] = value;
            }
        });
    }
    trap.rethrow();
}

// Adds to h (P x P) the Hessian of family.objective per item at the counts
// now in the state, by sixth-order differences; each item writes its own
// block.
template <typename Family>
void add_objective_hessians(const engine::state& s, const Family& family,
                            const std::vector<column_vector>& zeta,
                            const parameter_layout& layout, double* h) {
    const int items = s.item_count;
    const std::size_t p = layout.size();
    exception_trap trap;
    QUENMIRE_OMP(omp parallel for schedule(dynamic, 1) if(worth_a_team(24.0 * static_cast<double>(p) * s.node_count * 8)))
    for (int i = 0; i < items; ++i) {
        trap.run([&] {
            const long n = layout.item_size(i);
            if (n == 0) return;
            const std::size_t first = layout.item_first[static_cast<std::size_t>(i)];
            const column_vector x = zeta[static_cast<std::size_t>(i)];
            column_vector z = x;
            const std::size_t cells = static_cast<std::size_t>(n * n);
            std::vector<long> k(static_cast<std::size_t>(n));
            std::vector<double> step(static_cast<std::size_t>(n));
            std::vector<double> block(cells), finer(cells);
            for (long e = 0; e < n; ++e) {
                k[static_cast<std::size_t>(e)] = layout.entries[first + static_cast<std::size_t>(e)].entry;
                step[static_cast<std::size_t>(e)] = step_at(objective_step, x(k[static_cast<std::size_t>(e)]));
            }
            const double centre = family.objective(i, x);
            // The block at the steps times `scale`: second-order differences
            // at steps h, 2h and 4h, combined by Richardson's rule to sixth
            // order.
            const auto differences = [&](double scale, std::vector<double>& out) {
                const auto at = [&](long a, double ta, long b, double tb) {
                    z = x;
                    z(k[static_cast<std::size_t>(a)]) += ta * scale * step[static_cast<std::size_t>(a)];
                    z(k[static_cast<std::size_t>(b)]) += tb * scale * step[static_cast<std::size_t>(b)];
                    return family.objective(i, z);
                };
                const auto second = [&](long a, double t) {
                    return (at(a, t, a, 0.0) - 2.0 * centre + at(a, -t, a, 0.0)) / (t * t);
                };
                const auto mixed = [&](long a, long b, double t) {
                    return (at(a, t, b, t) - at(a, t, b, -t) - at(a, -t, b, t) + at(a, -t, b, -t)) /
                           (4.0 * t * t);
                };
                const auto extrapolated = [](double f1, double f2, double f4) {
                    const double fine = (4.0 * f1 - f2) / 3.0;
                    const double coarse = (4.0 * f2 - f4) / 3.0;
                    return (16.0 * fine - coarse) / 15.0;
                };
                for (long a = 0; a < n; ++a) {
                    const double ha = scale * step[static_cast<std::size_t>(a)];
                    out[static_cast<std::size_t>(a * n + a)] =
                        extrapolated(second(a, 1.0), second(a, 2.0), second(a, 4.0)) / (ha * ha);
                    for (long b = a + 1; b < n; ++b) {
                        const double hb = scale * step[static_cast<std::size_t>(b)];
                        const double cross =
                            extrapolated(mixed(a, b, 1.0), mixed(a, b, 2.0), mixed(a, b, 4.0)) / (ha * hb);
                        out[static_cast<std::size_t>(a * n + b)] = cross;
                        out[static_cast<std::size_t>(b * n + a)] = cross;
                    }
                }
            };
            const double smallest = *std::min_element(step.begin(), step.end());
            double scale = 1.0;
            differences(scale, block);
            for (int attempt = 0; attempt < step_retries; ++attempt) {
                differences(scale / step_reduction, finer);
                bool agree = true;
                for (std::size_t c = 0; c < cells && agree; ++c)
                    agree = differences_agree(block[c], finer[c], centre, scale * smallest, 2);
                if (agree) break;
                block.swap(finer);
                scale /= step_reduction;
            }
            for (long a = 0; a < n; ++a)
                for (long b = 0; b < n; ++b)
                    h[(first + static_cast<std::size_t>(a)) * p + first + static_cast<std::size_t>(b)] +=
                        block[static_cast<std::size_t>(a * n + b)];
        });
    }
    trap.rethrow();
}

// One pass over the patterns, in batches whose posteriors are formed anew
// (the interrupt hook is asked between batches on the calling thread).
// products (P x P, or null): adds sum_l f_l s_l s_l', upper triangle only.
// score_products (P x P, or null): adds sum_l f_l sum_g post_lg S_lg S_lg',
// the diagonal item blocks from the expected counts, the others from
// counts of pairs of responses per node.
// Requires: an E-step on the table of the same parameters.
void add_pattern_terms(engine::state& s, const parameter_layout& layout, const score_tables& d,
                       double* products, double* score_products,
                       const std::function<bool()>& interrupted);

// Copies the upper triangle of a P x P matrix onto the lower one.
void mirror_upper(std::vector<double>& m, std::size_t p);

// The information at `zeta` (one vector per item) on the state's data and
// grid. Leaves the state's table and counts at zeta.
// Throws: interrupted_error when `interrupted` returns true; what the family
// throws.
template <typename Family>
information observed_information(engine::state& s, const Family& family,
                                 std::vector<column_vector> zeta, hessian_route route,
                                 bool cross_products, const std::function<bool()>& interrupted) {
    // The pattern passes read each pattern's responses item by item.
    if (s.sparse_layout)
        throw std::invalid_argument("the information is computed for data laid out as patterns, not for the sparse layout");
    information out;
    out.layout = free_item_parameters(s, zeta);
    const parameter_layout& layout = out.layout;
    const std::size_t p = layout.size();
    engine::compute_probabilities(s, family, zeta);
    engine::e_step_from_table(s);
    out.gradient.assign(p, 0.0);
    fisher_gradient(s, family, zeta, layout, out.gradient.data());

    // The log prior's curvature: the objective's at zero counts (and totals).
    out.prior_hessian.assign(p * p, 0.0);
    {
        std::vector<double> counts(s.expected_counts.size(), 0.0);
        std::vector<double> totals(s.totals.size(), 0.0);
        s.expected_counts.swap(counts);
        s.totals.swap(totals);
        add_objective_hessians(s, family, zeta, layout, out.prior_hessian.data());
        s.expected_counts.swap(counts);
        s.totals.swap(totals);
    }

    const bool louis = route == hessian_route::louis;
    score_tables d;
    if (louis || cross_products) {
        log_probability_derivatives(s, family, zeta, layout, d);
        out.cross_products.assign(p * p, 0.0);
        std::vector<double> complete(louis ? p * p : 0, 0.0);
        add_pattern_terms(s, layout, d, out.cross_products.data(), louis ? complete.data() : nullptr,
                          interrupted);
        mirror_upper(out.cross_products, p);
        if (louis) {
            out.hessian.assign(p * p, 0.0);
            add_objective_hessians(s, family, zeta, layout, out.hessian.data());
            for (std::size_t e = 0; e < p * p; ++e)
                out.hessian[e] += complete[e] - out.cross_products[e];
        }
    }
    if (route == hessian_route::gradient_differences) {
        out.hessian.assign(p * p, 0.0);
        std::vector<double> up(p), down(p), fine(p);
        // Central differences of the gradient at steps h and 2h, combined
        // by Richardson's rule (4 D(h) - D(2h)) / 3.
        const auto difference = [&](std::size_t a, double step, std::vector<double>& column) {
            const parameter& q = layout.entries[a];
            const std::size_t i = static_cast<std::size_t>(q.item);
            double* rows = s.probabilities.data() + s.row_offset(q.item, 0);
            const double x = zeta[i](q.entry);
            zeta[i](q.entry) = x + step;
            const double high = zeta[i](q.entry);
            family.item_probabilities(q.item, zeta[i], rows);
            s.logs_current = false;
            engine::e_step_from_table(s);
            fisher_gradient(s, family, zeta, layout, up.data());
            zeta[i](q.entry) = x - step;
            const double width = high - zeta[i](q.entry);
            family.item_probabilities(q.item, zeta[i], rows);
            s.logs_current = false;
            engine::e_step_from_table(s);
            fisher_gradient(s, family, zeta, layout, down.data());
            zeta[i](q.entry) = x;
            family.item_probabilities(q.item, zeta[i], rows);
            s.logs_current = false;
            for (std::size_t b = 0; b < p; ++b) column[b] = (up[b] - down[b]) / width;
        };
        std::vector<double> coarse(p);
        for (std::size_t a = 0; a < p; ++a) {
            if (interrupted()) throw interrupted_error();
            const parameter& q = layout.entries[a];
            const double step = step_at(hessian_step, zeta[static_cast<std::size_t>(q.item)](q.entry));
            difference(a, step, fine);
            difference(a, 2.0 * step, coarse);
            for (std::size_t b = 0; b < p; ++b)
                out.hessian[b * p + a] = (4.0 * fine[b] - coarse[b]) / 3.0;
        }
        // The average of the two differences of each pair.
        for (std::size_t a = 0; a < p; ++a)
            for (std::size_t b = a + 1; b < p; ++b) {
                const double m = 0.5 * (out.hessian[a * p + b] + out.hessian[b * p + a]);
                out.hessian[a * p + b] = m;
                out.hessian[b * p + a] = m;
            }
        engine::e_step_from_table(s);
    }
    return out;
}

}  // namespace inference
}  // namespace quenmire

#endif
