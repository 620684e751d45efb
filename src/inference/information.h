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
// The parameter vector is laid out in blocks: the item parameters, then the
// free entries of a latent distribution estimated with them (see
// engine/latent_distribution.h), whose complete-data score at node g is
// d log w_g / d xi for the examinee's group. Both routes and the cross
// products take them in. Under a latent regression the free coefficients
// follow, and the latent entries are those of the residual covariances;
// every examinee then has a prior of its own, and their terms come from
// add_regression_terms (inference/regression_information.cpp).
#ifndef QUENMIRE_INFERENCE_INFORMATION_H
#define QUENMIRE_INFERENCE_INFORMATION_H

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <functional>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <vector>

#include "engine/e_step.h"
#include "engine/latent_distribution.h"
#include "engine/latent_regression.h"
#include "engine/state.h"
#include "numeric/parallel.h"
#include "numeric/task_team.h"
#include "numeric/types.h"

namespace quenmire {
namespace inference {

// What an entry of the parameter vector belongs to.
enum class block_kind { item_parameters, latent_distribution, regression_coefficient };

struct parameter {
    block_kind block = block_kind::item_parameters;
    // The item of an item parameter, the group of a latent one, the
    // covariate (row of B) of a coefficient.
    int item = 0;
    // Its entry in the item's (or the group's) parameter vector; the trait
    // (column of B) of a coefficient.
    long entry = 0;
};

struct parameter_layout {
    std::vector<parameter> entries;
    // I + 1: the parameters of item i are entries item_first[i] ...
    // item_first[i + 1] - 1, in the order of the item's vector.
    std::vector<std::size_t> item_first;
    std::size_t size() const { return entries.size(); }
    // The latent entries (and coefficients) follow the item parameters.
    std::size_t latent_first() const { return item_first.empty() ? 0 : item_first.back(); }
    std::size_t latent_size() const { return entries.size() - latent_first(); }
    long item_size(int i) const {
        return static_cast<long>(item_first[static_cast<std::size_t>(i) + 1] -
                                 item_first[static_cast<std::size_t>(i)]);
    }
};

// The free item parameters: per item not in fixed_items, the entries whose
// flag in free_entries is set (every entry where free_entries is empty).
parameter_layout free_item_parameters(const engine::state& s,
                                      const std::vector<column_vector>& zeta);

// Appends the free entries of the latent distribution, group by group.
void add_free_latent_parameters(parameter_layout& layout, const engine::latent_distribution& latent);

// Appends the free coefficients of a latent regression, covariate by
// covariate and within one by trait.
void add_free_coefficients(parameter_layout& layout, const engine::latent_regression& regression);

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
    for_each_index(0, items, static_cast<double>(layout.size()) * g_count * 50, 1, [&](int i) {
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
    });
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

// The derivative of f in entry k at z by seven-point (sixth-order)
// differences at a step relative to max(1, |z(k)|), reduced while two steps
// disagree; `centre` is f(z). Leaves z as it was.
template <typename F>
double objective_derivative(const F& f, column_vector& z, long k, double centre) {
    const double x = z(k);
    const auto derivative = [&](double h) {
        const auto at = [&](double t) {
            z(k) = x + t * h;
            return f(z);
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
    return value;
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
    for_each_index(0, items, 12.0 * static_cast<double>(layout.size()) * s.node_count * 4, 1, [&](int i) {
        trap.run([&] {
            const long n = layout.item_size(i);
            if (n == 0) return;
            column_vector z = zeta[static_cast<std::size_t>(i)];
            const auto objective = [&](const column_vector& v) { return family.objective(i, v); };
            const double centre = objective(z);
            const std::size_t first = layout.item_first[static_cast<std::size_t>(i)];
            for (long e = 0; e < n; ++e)
                g[first + static_cast<std::size_t>(e)] =
                    objective_derivative(objective, z, layout.entries[first + static_cast<std::size_t>(e)].entry, centre);
        });
    });
    trap.rethrow();
}

// The Hessian of f over the entries k of x (n x n, row-major, into block)
// by sixth-order differences: second-order differences at steps h, 2h and
// 4h combined by Richardson's rule, the steps reduced while two scales
// disagree.
template <typename F>
void objective_hessian_block(const F& f, const column_vector& x, const std::vector<long>& k,
                             std::vector<double>& block) {
    const long n = static_cast<long>(k.size());
    column_vector z = x;
    const std::size_t cells = static_cast<std::size_t>(n * n);
    std::vector<double> step(static_cast<std::size_t>(n));
    std::vector<double> finer(cells);
    block.assign(cells, 0.0);
    for (long e = 0; e < n; ++e)
        step[static_cast<std::size_t>(e)] = step_at(objective_step, x(k[static_cast<std::size_t>(e)]));
    const double centre = f(x);
    // The objective at the stencil's points of step 1 (times the scale):
    // f(x +- h_a) per a, and f(x +- h_a +- h_b) per pair a < b, signs (+,
    // +), (+, -), (-, +), (-, -). At the next scale, a quarter of this one,
    // they are the points of step 4, which are not evaluated again (4 times
    // a quarter of a power of 2 is the power of 2 itself, so the points
    // are the same to the bit).
    struct unit_points {
        bool valid = false;
        std::vector<double> second;  // n x 2
        std::vector<double> mixed;   // n x n x 4
    };
    static_assert(step_reduction == 4.0, "the points of step 4 are those of step 1 at the scale before");
    unit_points previous, current;
    // The block at the steps times `scale`.
    const auto differences = [&](double scale, std::vector<double>& out) {
        current.valid = true;
        current.second.assign(static_cast<std::size_t>(2 * n), 0.0);
        current.mixed.assign(static_cast<std::size_t>(4 * n * n), 0.0);
        const auto at = [&](long a, double ta, long b, double tb) {
            z = x;
            z(k[static_cast<std::size_t>(a)]) += ta * scale * step[static_cast<std::size_t>(a)];
            z(k[static_cast<std::size_t>(b)]) += tb * scale * step[static_cast<std::size_t>(b)];
            return f(z);
        };
        const auto second = [&](long a, double t) {
            double up, down;
            if (t == 4.0 && previous.valid) {
                up = previous.second[static_cast<std::size_t>(2 * a)];
                down = previous.second[static_cast<std::size_t>(2 * a + 1)];
            } else {
                up = at(a, t, a, 0.0);
                down = at(a, -t, a, 0.0);
            }
            if (t == 1.0) {
                current.second[static_cast<std::size_t>(2 * a)] = up;
                current.second[static_cast<std::size_t>(2 * a + 1)] = down;
            }
            return (up - 2.0 * centre + down) / (t * t);
        };
        const auto mixed = [&](long a, long b, double t) {
            double v[4];
            const std::size_t cell = static_cast<std::size_t>(4 * (a * n + b));
            if (t == 4.0 && previous.valid) {
                for (int e = 0; e < 4; ++e) v[e] = previous.mixed[cell + static_cast<std::size_t>(e)];
            } else {
                v[0] = at(a, t, b, t);
                v[1] = at(a, t, b, -t);
                v[2] = at(a, -t, b, t);
                v[3] = at(a, -t, b, -t);
            }
            if (t == 1.0)
                for (int e = 0; e < 4; ++e) current.mixed[cell + static_cast<std::size_t>(e)] = v[e];
            return (v[0] - v[1] - v[2] + v[3]) / (4.0 * t * t);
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
        std::swap(previous, current);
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
}

// Whether a family can say which items' objectives hold a log prior
// (has_prior(item, length)); for one that cannot, every item may.
template <typename Family, typename = void>
struct tells_priors : std::false_type {};
template <typename Family>
struct tells_priors<Family, std::void_t<decltype(std::declval<const Family&>().has_prior(0, 0L))>>
    : std::true_type {};

template <typename Family>
bool may_have_prior(const Family& family, int item, long length) {
    if constexpr (tells_priors<Family>::value) return family.has_prior(item, length);
    else return true;
}

// Adds to h (P x P) the Hessian of family.objective per item at the counts
// now in the state; each item writes its own block. With `prior_only` the
// counts are zeros and the objective is the log prior alone, so items
// without one are skipped: their objective, 0 times the logs of their
// probabilities, is 0 wherever those are finite, and so is their block.
template <typename Family>
void add_objective_hessians(const engine::state& s, const Family& family,
                            const std::vector<column_vector>& zeta,
                            const parameter_layout& layout, double* h, bool prior_only = false) {
    const int items = s.item_count;
    const std::size_t p = layout.size();
    exception_trap trap;
    for_each_index(0, items, 24.0 * static_cast<double>(p) * s.node_count * 8, 1, [&](int i) {
        trap.run([&] {
            const long n = layout.item_size(i);
            if (n == 0) return;
            if (prior_only && !may_have_prior(family, i, zeta[static_cast<std::size_t>(i)].size())) return;
            const std::size_t first = layout.item_first[static_cast<std::size_t>(i)];
            std::vector<long> k(static_cast<std::size_t>(n));
            for (long e = 0; e < n; ++e) k[static_cast<std::size_t>(e)] = layout.entries[first + static_cast<std::size_t>(e)].entry;
            std::vector<double> block;
            objective_hessian_block([&](const column_vector& v) { return family.objective(i, v); },
                                    zeta[static_cast<std::size_t>(i)], k, block);
            for (long a = 0; a < n; ++a)
                for (long b = 0; b < n; ++b)
                    h[(first + static_cast<std::size_t>(a)) * p + first + static_cast<std::size_t>(b)] +=
                        block[static_cast<std::size_t>(a * n + b)];
        });
    });
    trap.rethrow();
}

// The latent distribution's part of the information. Its complete-data
// log-likelihood is sum_k sum_g n_kg log w_kg(xi_k), over each group's
// posterior node totals n_kg (rows of expected_counts after the table
// rows), so the complete-data score of an examinee of group k at node g is
// d log w_kg / d xi_k, and nothing of it depends on the item parameters.

// d log w_kg / d xi_ke of every free latent entry j (layout entry
// latent_first + j): G values from j * G, by central differences.
struct latent_scores {
    std::vector<double> values;
    const double* at(const engine::state& s, std::size_t j) const {
        return values.data() + j * static_cast<std::size_t>(s.node_count);
    }
};

void log_weight_derivatives(const engine::state& s, const engine::latent_distribution& latent,
                            const parameter_layout& layout, latent_scores& out);

// The gradient of the latent objective at the group totals now in the state
// into g's latent entries.
void latent_gradient(const engine::state& s, const engine::latent_distribution& latent,
                     const parameter_layout& layout, double* g);

// Adds its Hessian (one block per group) to h (P x P).
void add_latent_hessians(const engine::state& s, const engine::latent_distribution& latent,
                         const parameter_layout& layout, double* h);

// One pass over the patterns, in batches whose posteriors are formed anew
// (the interrupt hook is asked between batches on the calling thread).
// products (P x P, or null): adds sum_l f_l s_l s_l', upper triangle only.
// score_products (P x P, or null): adds sum_l f_l sum_g post_lg S_lg S_lg',
// the diagonal item blocks from the expected counts, the others from
// counts of pairs of responses per node; with latent entries (`latent`
// their scores, null: none) the latent blocks from the group totals and the
// item x latent blocks from each group's own expected counts.
// Requires: an E-step on the table of the same parameters.
void add_pattern_terms(engine::state& s, const parameter_layout& layout, const score_tables& d,
                       const latent_scores* latent, double* products, double* score_products,
                       const std::function<bool()>& interrupted);

// Copies the upper triangle of a P x P matrix onto the lower one.
void mirror_upper(std::vector<double>& m, std::size_t p);

// The terms of a latent regression's entries, those of the layout from
// latent_first() on: the free entries of the residual covariances (block
// latent_distribution) and the free coefficients. Every examinee l has its
// own prior on the grid, w_lg proportional to the normal density of its
// group's residual covariance around mu_l = B'x_l (latent.pattern_shift),
// so with a_g the derivative of that log density at node g in (mu, xi), xi
// the group's free entries, and b_g its second derivative, the examinee's
// complete-data score at node g is a_g - E_w[a] and its parts of Louis'
// identity are
//   Cov_post(a) - Cov_w(a) + E_post[b] - E_w[b]   between latent entries,
//   Cov_post(S, a)                                between an item parameter
//                                                 (complete-data score S) and one;
// a coefficient B_jk is x_lj times component k of mu. Adds, for the
// regression's rows and columns only (both halves): into gradient (P, or
// null) the Fisher gradient, into hessian (P x P, or null) the Hessian, into
// products (P x P, or null) the cross products of the pattern scores.
// `d` is needed for the item rows of hessian and products.
// Requires: the probability table of the estimates in s, and
// latent.pattern_shift and the prior weights of the same coefficients.
// Throws: interrupted_error when `interrupted` returns true between blocks;
// std::runtime_error when a residual covariance is not positive definite.
void add_regression_terms(engine::state& s, const parameter_layout& layout, const score_tables* d,
                          const engine::latent_regression& regression,
                          const engine::latent_distribution& latent, double* gradient, double* hessian,
                          double* products, const std::function<bool()>& interrupted);

// The parts of the information that add up over disjoint sets of
// examinees (the shards of a cluster): sum_l f_l s_l s_l' and, for Louis'
// identity, the complete-data term sum_l f_l sum_g post_lg S_lg S_lg',
// P x P each over `layout` (complete empty when not asked for).
struct pattern_terms {
    std::vector<double> cross_products;
    std::vector<double> complete;
};

// Every item parameter (fixed or not), item by item: the layout of a part
// of the examinees, which does not know which parameters are free.
parameter_layout every_item_parameter(const engine::state& s, const std::vector<column_vector>& zeta);

// The pattern terms of the examinees in the state over `layout`.
// Requires: an E-step on the table at `zeta` (its expected counts those of
// these examinees).
template <typename Family>
pattern_terms observed_pattern_terms(engine::state& s, const Family& family,
                                     const std::vector<column_vector>& zeta,
                                     const parameter_layout& layout, bool louis,
                                     const std::function<bool()>& interrupted,
                                     const engine::latent_distribution* latent = nullptr) {
    pattern_terms out;
    const std::size_t p = layout.size();
    score_tables d;
    log_probability_derivatives(s, family, zeta, layout, d);
    latent_scores scores;
    const bool with_latent = latent && layout.latent_size() > 0;
    if (with_latent) log_weight_derivatives(s, *latent, layout, scores);
    out.cross_products.assign(p * p, 0.0);
    if (louis) out.complete.assign(p * p, 0.0);
    add_pattern_terms(s, layout, d, with_latent ? &scores : nullptr, out.cross_products.data(),
                      louis ? out.complete.data() : nullptr, interrupted);
    mirror_upper(out.cross_products, p);
    return out;
}

// The information over out.layout from the expected counts now in the
// state (every examinee's) and the pattern terms of every examinee
// (`terms`, over out.layout): the gradient, the log prior's curvature and,
// for Louis' identity (route louis, terms.complete given), the Hessian.
template <typename Family>
void information_from_terms(engine::state& s, const Family& family,
                            const std::vector<column_vector>& zeta, hessian_route route,
                            bool cross_products, pattern_terms terms, information& out,
                            const engine::latent_distribution* latent = nullptr) {
    const parameter_layout& layout = out.layout;
    const std::size_t p = layout.size();
    const bool with_latent = latent && layout.latent_size() > 0;
    out.gradient.assign(p, 0.0);
    fisher_gradient(s, family, zeta, layout, out.gradient.data());
    if (with_latent) latent_gradient(s, *latent, layout, out.gradient.data());
    // The log prior's curvature: the objective's at zero counts (and totals).
    out.prior_hessian.assign(p * p, 0.0);
    {
        std::vector<double> counts(s.expected_counts.size(), 0.0);
        std::vector<double> totals(s.totals.size(), 0.0);
        s.expected_counts.swap(counts);
        s.totals.swap(totals);
        add_objective_hessians(s, family, zeta, layout, out.prior_hessian.data(), true);
        s.expected_counts.swap(counts);
        s.totals.swap(totals);
    }
    if (route == hessian_route::louis) {
        out.hessian.assign(p * p, 0.0);
        add_objective_hessians(s, family, zeta, layout, out.hessian.data());
        if (with_latent) add_latent_hessians(s, *latent, layout, out.hessian.data());
        for (std::size_t e = 0; e < p * p; ++e) out.hessian[e] += terms.complete[e] - terms.cross_products[e];
    }
    if (cross_products || route == hessian_route::louis) out.cross_products = std::move(terms.cross_products);
}

// The information at `zeta` (one vector per item) and, with `latent`, at
// its parameters over its free entries too, on the state's data and grid
// (whose node weights are the latent distribution's, and whose E-step adds
// up the group totals). Leaves the state's table, weights and counts at
// these parameters.
// Throws: interrupted_error when `interrupted` returns true; what the family
// throws. With `regression` (active, and `latent` its residual distribution
// with the shift of its coefficients), its free coefficients and the free
// entries of the residual covariances are taken in too.
template <typename Family>
information observed_information(engine::state& s, const Family& family,
                                 std::vector<column_vector> zeta, hessian_route route,
                                 bool cross_products, const std::function<bool()>& interrupted,
                                 const engine::latent_distribution* latent = nullptr,
                                 const engine::latent_regression* regression = nullptr) {
    if (regression && !latent)
        throw std::invalid_argument("the information of a latent regression needs its residual distribution");
    information out;
    out.layout = free_item_parameters(s, zeta);
    if (latent) add_free_latent_parameters(out.layout, *latent);
    if (regression) add_free_coefficients(out.layout, *regression);
    const parameter_layout& layout = out.layout;
    const std::size_t p = layout.size();
    // The latent entries of a group-level distribution; under a regression
    // add_regression_terms takes the place of the group-level terms.
    const bool with_latent = !regression && layout.latent_size() > 0;
    const bool with_regression = regression && layout.latent_size() > 0;
    const engine::latent_distribution* group_level = regression ? nullptr : latent;
    engine::compute_probabilities(s, family, zeta);
    engine::e_step_from_table(s);
    const bool louis = route == hessian_route::louis;
    pattern_terms terms;
    if (louis || cross_products)
        terms = observed_pattern_terms(s, family, zeta, layout, louis, interrupted, group_level);
    information_from_terms(s, family, zeta, route, cross_products, std::move(terms), out, group_level);
    if (with_regression) {
        score_tables d;
        if (louis || cross_products) log_probability_derivatives(s, family, zeta, layout, d);
        add_regression_terms(s, layout, &d, *regression, *latent, out.gradient.data(),
                             louis ? out.hessian.data() : nullptr,
                             out.cross_products.empty() ? nullptr : out.cross_products.data(), interrupted);
    }
    // The gradient over the items and the latent entries at the counts now
    // in the state, under the latent parameters of `at`.
    const auto gradient = [&](const engine::latent_distribution* at, double* g) {
        fisher_gradient(s, family, zeta, layout, g);
        if (with_latent) latent_gradient(s, *at, layout, g);
        if (with_regression) {
            std::fill(g + layout.latent_first(), g + p, 0.0);
            add_regression_terms(s, layout, nullptr, *regression, *at, g, nullptr, nullptr, interrupted);
        }
    };
    if (route == hessian_route::gradient_differences) {
        out.hessian.assign(p * p, 0.0);
        std::vector<double> up(p), down(p), fine(p);
        // Central differences of the gradient at steps h and 2h, combined
        // by Richardson's rule (4 D(h) - D(2h)) / 3. A latent entry moves
        // the node weights of its group, an item parameter its item's
        // probabilities.
        engine::latent_distribution moved;
        if (latent) moved = *latent;
        std::vector<double> coefficients;
        if (regression) coefficients = regression->coefficients;
        const auto at_value = [&](const parameter& q) -> double& {
            if (q.block == block_kind::latent_distribution)
                return moved.parameters[static_cast<std::size_t>(q.item)](q.entry);
            if (q.block == block_kind::regression_coefficient)
                return coefficients[static_cast<std::size_t>(q.item) * static_cast<std::size_t>(regression->dims) +
                                    static_cast<std::size_t>(q.entry)];
            return zeta[static_cast<std::size_t>(q.item)](q.entry);
        };
        const auto set = [&](const parameter& q, double value) {
            at_value(q) = value;
            if (q.block == block_kind::regression_coefficient) {
                regression->shift(coefficients, moved, s.pattern_count);
                moved.reweight(s);
            } else if (q.block == block_kind::latent_distribution) {
                moved.reweight(s);
            } else {
                family.item_probabilities(q.item, zeta[static_cast<std::size_t>(q.item)],
                                          s.probabilities.data() + s.row_offset(q.item, 0));
                s.logs_current = false;
            }
            return at_value(q);
        };
        const auto difference = [&](std::size_t a, double step, std::vector<double>& column) {
            const parameter& q = layout.entries[a];
            const double x = at_value(q);
            const double high = set(q, x + step);
            engine::e_step_from_table(s);
            gradient(&moved, up.data());
            const double width = high - set(q, x - step);
            engine::e_step_from_table(s);
            gradient(&moved, down.data());
            set(q, x);
            for (std::size_t b = 0; b < p; ++b) column[b] = (up[b] - down[b]) / width;
        };
        std::vector<double> coarse(p);
        for (std::size_t a = 0; a < p; ++a) {
            if (interrupted()) throw interrupted_error();
            const double step = step_at(hessian_step, at_value(layout.entries[a]));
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
