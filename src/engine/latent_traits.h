// Latent trait estimates pattern by pattern: MAP (the log posterior under a
// standard normal prior or the
// pattern's group distribution, maximised), ML and Warm's weighted likelihood
// estimates with their standard errors, and draws from the posterior. All
// of them reach the items only through the family's log_probability, so
// that every item family gets them; the derivatives in theta are taken
// numerically.
#ifndef QUENMIRE_ENGINE_LATENT_TRAITS_H
#define QUENMIRE_ENGINE_LATENT_TRAITS_H

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <functional>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/latent_distribution.h"
#include "engine/state.h"
#include "numeric/optimizer.h"
#include "numeric/task_team.h"

namespace quenmire {
namespace engine {

// log(2 pi), the constant of the normal density.
const double log_two_pi = std::log(6.283185307179586);

// log of the standard normal density in d dimensions at a point whose
// squared coordinates sum to `squares`; finite everywhere.
inline double log_standard_normal_density(double squares, int dims) {
    return -0.5 * squares - 0.5 * static_cast<double>(dims) * log_two_pi;
}

// Asks a stop hook (Ctrl-C, through the caller) now and then during a long
// loop on the calling thread: tick() reads the clock once every `stride`
// calls, and asks the hook once interrupt_interval has passed since it last
// did, so that a loop stops within about that interval of being asked,
// whatever its work per tick, at the cost of a counter per tick. An empty
// hook never stops.
constexpr std::chrono::milliseconds interrupt_interval{50};

class interrupt_check {
public:
    interrupt_check(const std::function<bool()>& stop, int stride)
        : stop_(stop), stride_(stride), last_(std::chrono::steady_clock::now()) {}
    // True once the hook has asked to stop.
    bool tick() {
        if (!stop_ || ++count_ < stride_) return false;
        count_ = 0;
        const std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now();
        if (now - last_ < interrupt_interval) return false;
        last_ = now;
        return stop_();
    }

private:
    const std::function<bool()>& stop_;
    int stride_;
    int count_ = 0;
    std::chrono::steady_clock::time_point last_;
};

// Patterns per task of for_each_pattern, and tasks per round between two
// questions to the stop hook.
constexpr int patterns_per_task = 16;
constexpr int tasks_per_round = 256;

// Calls body(work, l) for every pattern l on the task team (sized by
// `work_per_pattern`, in inner-loop operations), patterns_per_task at a time
// in increasing order within a task; each task makes its own work tables
// with make(), so that bodies share nothing but what they read. Every
// pattern's search is its own, so the results do not depend on the team.
// `stop` is asked on the calling thread between rounds of tasks_per_round
// tasks (interrupt_check); returns false when it asked to stop. An
// exception ends a task; after the round, that of the lowest pattern is
// rethrown, as a loop over the patterns in order would have thrown it.
template <typename Make, typename Body>
bool for_each_pattern(int count, double work_per_pattern, const std::function<bool()>& stop,
                      Make&& make, Body&& body) {
    interrupt_check check(stop, 1);
    const int tasks = (count + patterns_per_task - 1) / patterns_per_task;
    std::vector<std::exception_ptr> failed(static_cast<std::size_t>(std::min(tasks, tasks_per_round)));
    for (int first = 0; first < tasks; first += tasks_per_round) {
        if (check.tick()) return false;
        const int round = std::min(tasks_per_round, tasks - first);
        const double work = work_per_pattern * patterns_per_task * round;
        std::fill(failed.begin(), failed.end(), nullptr);
        for_each_index(0, round, work, 1, [&](int k) {
            try {
                auto work_tables = make();
                const int begin = (first + k) * patterns_per_task;
                const int end = std::min(count, begin + patterns_per_task);
                for (int l = begin; l < end; ++l) body(work_tables, l);
            } catch (...) {
                failed[static_cast<std::size_t>(k)] = std::current_exception();
            }
        });
        for (int k = 0; k < round; ++k)
            if (failed[static_cast<std::size_t>(k)]) std::rethrow_exception(failed[static_cast<std::size_t>(k)]);
    }
    return true;
}

// Inner-loop operations of one pattern's trait search: its responses times
// the evaluations of a search (a rough count, for the team's size only).
inline double trait_search_operations(const state& s) {
    return 200.0 * static_cast<double>(s.item_count) * std::max(1, s.dims);
}

// Sum over the observed responses of pattern `pattern` of
// family.log_probability(i, point, zeta_i, category), zeta from `slot`.
template <typename Family>
double observed_log_likelihood(const state& s, const Family& family, int pattern, int slot,
                               const std::vector<double>& point) {
    const std::vector<column_vector>& zeta = s.zeta[static_cast<std::size_t>(slot)];
    double sum = 0.0;
    s.for_each_response(pattern, [&](int i, int c) {
        sum += family.log_probability(i, point, zeta[static_cast<std::size_t>(i)], c);
    });
    return sum;
}

// Log posterior of pattern `pattern` at theta: the standard normal prior (or,
// given `latent`, the normal density of the pattern's group) plus
// family.log_probability(i, theta, zeta_i, category) over its observed responses.
template <typename Family>
class log_posterior {
public:
    log_posterior(const state& s, const Family& family, int pattern, int slot,
                  const latent_distribution* latent = nullptr)
        : s_(&s), family_(&family), pattern_(pattern), slot_(slot), latent_(latent) {}

    // Throws: std::invalid_argument when theta does not have d entries.
    double operator()(const column_vector& theta) const {
        const int d = s_->dims;
        if (theta.size() != d)
            throw std::invalid_argument("latent trait vector has " +
                                        std::to_string(theta.size()) +
                                        " entries, but must have dims (" + std::to_string(d) + ")");
        const std::vector<double> point(theta.begin(), theta.end());
        double prior = 0.0;
        if (latent_) {
            const int group = s_->pattern_group.empty() ? 0 : s_->pattern_group[static_cast<std::size_t>(pattern_)];
            prior = latent_->pattern_log_density(pattern_, group, point);
        } else {
            double squares = 0.0;
            for (double t : point) squares += t * t;
            prior = log_standard_normal_density(squares, d);
        }
        return prior + observed_log_likelihood(*s_, *family_, pattern_, slot_, point);
    }

private:
    const state* s_;
    const Family* family_;
    int pattern_;
    int slot_;
    const latent_distribution* latent_;
};

// MAP estimate of every pattern (under `latent`, when given), each search
// starting from latent_traits[l], on the task team (for_each_pattern), with
// `stop` asked between rounds of patterns.
// Returns false when `stop` ended the searches early.
// Requires: latent_traits holds s vectors of d entries.
// Throws: dlib::error when the posterior is not finite at a visited point.
template <typename Family>
bool map_search(state& s, const Family& family, int slot,
                const latent_distribution* latent = nullptr,
                const std::function<bool()>& stop = std::function<bool()>()) {
    return for_each_pattern(
        s.pattern_count, trait_search_operations(s), stop, [] { return 0; },
        [&](int, int l) {
            maximise(log_posterior<Family>(s, family, l, slot, latent),
                     s.latent_traits[static_cast<std::size_t>(l)]);
        });
}


// Central differences in theta use steps h and h / 2, combined by one
// Richardson extrapolation (errors of order h^4): about 1e-10 for the
// probabilities' first and second derivatives of the logistic kinds.
constexpr double trait_step = 5e-3;
// Newton searches stop when the largest step falls below this, give up
// after trait_iterations, and move by at most max_trait_step per coordinate.
constexpr double trait_tolerance = 1e-10;
constexpr int trait_iterations = 500;
constexpr double max_trait_step = 1.0;
// An estimate that leaves [-trait_limit, trait_limit] has no finite value,
// nor one where the information about some coordinate is below
// minimum_trait_information (a search that stopped on a flat likelihood).
constexpr double trait_limit = 50.0;
constexpr double minimum_trait_information = 1e-8;

// How a pattern's ML or WLE estimate came out.
enum class trait_status {
    finite,
    lowest,       // every observed response in its item's lowest category: ML -Inf
    highest,      // every observed response in its item's highest category: ML +Inf
    unidentified  // no response, a singular information or no finite root
};

// Lower Cholesky factor l of the d x d symmetric matrix a (row-major);
// false when a is not positive definite.
inline bool cholesky(int d, const double* a, double* l) {
    for (int r = 0; r < d; ++r)
        for (int c = 0; c <= r; ++c) {
            double v = a[r * d + c];
            for (int k = 0; k < c; ++k) v -= l[r * d + k] * l[c * d + k];
            if (r == c) {
                if (!(v > 0.0) || !std::isfinite(v)) return false;
                l[r * d + r] = std::sqrt(v);
            } else {
                l[r * d + c] = v / l[c * d + c];
            }
        }
    for (int r = 0; r < d; ++r)
        for (int c = r + 1; c < d; ++c) l[r * d + c] = 0.0;
    return true;
}

// Solves (l l') x = b in place for the factor of cholesky().
inline void cholesky_solve(int d, const double* l, double* b) {
    for (int r = 0; r < d; ++r) {
        double v = b[r];
        for (int k = 0; k < r; ++k) v -= l[r * d + k] * b[k];
        b[r] = v / l[r * d + r];
    }
    for (int r = d - 1; r >= 0; --r) {
        double v = b[r];
        for (int k = r + 1; k < d; ++k) v -= l[k * d + r] * b[k];
        b[r] = v / l[r * d + r];
    }
}

// Square roots of the diagonal of a^-1 from the factor l of a, into se;
// `unit` is a work vector of d entries.
inline void inverse_diagonal_roots(int d, const double* l, double* unit, double* se) {
    for (int r = 0; r < d; ++r) {
        std::fill(unit, unit + d, 0.0);
        unit[r] = 1.0;
        cholesky_solve(d, l, unit);
        se[r] = std::sqrt(unit[r]);
    }
}

// The likelihood of one pattern as a function of theta, with the
// derivatives that the ML, WLE and MAP standard errors need: the score, the
// observed information (minus the Hessian of the log-likelihood), the
// expected (Fisher) information and Warm's correction of the score,
//   c_r = 1/2 sum_i sum_k (dP_ik/dtheta_r / P_ik) tr(I^-1 Hessian(P_ik)),
// which in one dimension is sum P' P'' / P over 2 I. Missing responses are
// left out. Work tables are sized once, at construction.
template <typename Family>
class trait_likelihood {
public:
    trait_likelihood(const state& s, const Family& family, int slot)
        : s_(&s), family_(&family), slot_(slot), d_(s.dims) {
        int most = 1;
        for (int k : s.categories) most = std::max(most, k);
        const std::size_t d = static_cast<std::size_t>(d_);
        point_.assign(d, 0.0);
        // Probabilities at nine points: the centre, four steps along one
        // coordinate, four corners of a mixed difference.
        values_.assign(static_cast<std::size_t>(most) * 9, 0.0);
        p_.assign(static_cast<std::size_t>(s.table_rows()), 0.0);
        first_.assign(static_cast<std::size_t>(s.table_rows()) * d, 0.0);
        second_.assign(static_cast<std::size_t>(s.table_rows()) * d * d, 0.0);
        score.assign(d, 0.0);
        observed.assign(d * d, 0.0);
        expected.assign(d * d, 0.0);
        correction.assign(d, 0.0);
        factor.assign(d * d, 0.0);
        work.assign(d * d, 0.0);
        unit.assign(d, 0.0);
    }

    // Sum of the log-probabilities of the pattern's observed responses.
    double log_likelihood(int pattern, const column_vector& theta) {
        for (int k = 0; k < d_; ++k) point_[static_cast<std::size_t>(k)] = theta(k);
        return observed_log_likelihood(*s_, *family_, pattern, slot_, point_);
    }

    // Fills loglik, score, observed and expected at theta, and with `warm`
    // also the correction (left at 0 when the expected information is
    // singular; warm_defined then says so).
    void evaluate(int pattern, const column_vector& theta, bool warm) {
        const int d = d_;
        const std::vector<column_vector>& zeta = s_->zeta[static_cast<std::size_t>(slot_)];
        std::fill(score.begin(), score.end(), 0.0);
        std::fill(observed.begin(), observed.end(), 0.0);
        std::fill(expected.begin(), expected.end(), 0.0);
        std::fill(correction.begin(), correction.end(), 0.0);
        loglik = 0.0;
        s_->for_each_response(pattern, [&](int i, int observed_category) {
            const std::size_t row = static_cast<std::size_t>(s_->category_offset[static_cast<std::size_t>(i)]);
            const int categories = s_->categories[static_cast<std::size_t>(i)];
            derivatives(i, categories, zeta[static_cast<std::size_t>(i)], theta, row);
            for (int k = 0; k < categories; ++k) {
                const double p = p_[row + k];
                const double* g = &first_[(row + k) * d];
                const double* h = &second_[(row + k) * d * d];
                for (int r = 0; r < d; ++r)
                    for (int t = 0; t < d; ++t) expected[r * d + t] += g[r] * g[t] / p;
                if (k != observed_category) continue;
                loglik += std::log(p);
                for (int r = 0; r < d; ++r) {
                    score[r] += g[r] / p;
                    for (int t = 0; t < d; ++t)
                        observed[r * d + t] += g[r] * g[t] / (p * p) - h[r * d + t] / p;
                }
            }
        });
        warm_defined = false;
        if (!warm || !cholesky(d, expected.data(), factor.data())) return;
        warm_defined = true;
        // work = I^-1, column by column.
        for (int r = 0; r < d; ++r) {
            std::fill(unit.begin(), unit.end(), 0.0);
            unit[static_cast<std::size_t>(r)] = 1.0;
            cholesky_solve(d, factor.data(), unit.data());
            for (int t = 0; t < d; ++t) work[t * d + r] = unit[static_cast<std::size_t>(t)];
        }
        s_->for_each_response(pattern, [&](int i, int) {
            const std::size_t row = static_cast<std::size_t>(s_->category_offset[static_cast<std::size_t>(i)]);
            for (int k = 0; k < s_->categories[static_cast<std::size_t>(i)]; ++k) {
                const double* g = &first_[(row + k) * d];
                const double* h = &second_[(row + k) * d * d];
                double trace = 0.0;
                for (int r = 0; r < d; ++r)
                    for (int t = 0; t < d; ++t) trace += work[r * d + t] * h[t * d + r];
                for (int r = 0; r < d; ++r) correction[r] += 0.5 * g[r] * trace / p_[row + k];
            }
        });
    }

    int dims() const { return d_; }

    double loglik = 0.0;
    bool warm_defined = false;
    std::vector<double> score, observed, expected, correction;  // d, d x d, d x d, d
    std::vector<double> factor, work, unit;                     // work tables for callers

private:
    // P_ik at point_ into out, every category k of item i.
    void probabilities_at(int item, int categories, const column_vector& zeta, double* out) {
        for (int k = 0; k < categories; ++k)
            out[k] = std::exp(family_->log_probability(item, point_, zeta, k));
    }

    // Probabilities of item i's categories at theta and their first and
    // second derivatives, into the rows of p_, first_ and second_ from `row`.
    void derivatives(int item, int categories, const column_vector& zeta, const column_vector& theta,
                     std::size_t row) {
        const int d = d_;
        const int K = categories;
        double* v = values_.data();
        const auto at = [&](int r, double a, int t, double b, double* out) {
            for (int k = 0; k < d; ++k) point_[static_cast<std::size_t>(k)] = theta(k);
            if (r >= 0) point_[static_cast<std::size_t>(r)] += a;
            if (t >= 0) point_[static_cast<std::size_t>(t)] += b;
            probabilities_at(item, K, zeta, out);
        };
        double* centre = v;
        at(-1, 0.0, -1, 0.0, centre);
        for (int k = 0; k < K; ++k) p_[row + k] = centre[k];
        double* plus = v + K;
        double* minus = plus + K;
        double* plus_half = minus + K;
        double* minus_half = plus_half + K;
        const double h = trait_step;
        for (int r = 0; r < d; ++r) {
            at(r, h, -1, 0.0, plus);
            at(r, -h, -1, 0.0, minus);
            at(r, h / 2, -1, 0.0, plus_half);
            at(r, -h / 2, -1, 0.0, minus_half);
            for (int k = 0; k < K; ++k) {
                const double wide = (plus[k] - minus[k]) / (2 * h);
                const double narrow = (plus_half[k] - minus_half[k]) / h;
                first_[(row + k) * d + r] = (4 * narrow - wide) / 3;
                const double wide2 = (plus[k] - 2 * centre[k] + minus[k]) / (h * h);
                const double narrow2 = (plus_half[k] - 2 * centre[k] + minus_half[k]) / (h * h / 4);
                second_[(row + k) * d * d + r * d + r] = (4 * narrow2 - wide2) / 3;
            }
        }
        // Mixed second derivatives from the four corners at h and at h / 2.
        double* corner = v + 5 * K;
        for (int r = 0; r < d; ++r)
            for (int t = r + 1; t < d; ++t) {
                double* estimate[2] = {plus, minus};
                for (int step = 0; step < 2; ++step) {
                    const double e = step == 0 ? h : h / 2;
                    at(r, e, t, e, corner);
                    at(r, e, t, -e, corner + K);
                    at(r, -e, t, e, corner + 2 * K);
                    at(r, -e, t, -e, corner + 3 * K);
                    for (int k = 0; k < K; ++k)
                        estimate[step][k] = (corner[k] - corner[K + k] - corner[2 * K + k] + corner[3 * K + k]) /
                                            (4 * e * e);
                }
                for (int k = 0; k < K; ++k) {
                    const double m = (4 * minus[k] - plus[k]) / 3;
                    second_[(row + k) * d * d + r * d + t] = m;
                    second_[(row + k) * d * d + t * d + r] = m;
                }
            }
    }

    const state* s_;
    const Family* family_;
    int slot_;
    int d_;
    std::vector<double> point_, values_, p_, first_, second_;
};

// Where every observed response of the pattern lies: all in the lowest
// categories, all in the highest, neither, or no response at all.
inline trait_status extreme_pattern(const state& s, int pattern) {
    bool any = false, low = true, high = true;
    s.for_each_response(pattern, [&](int i, int c) {
        any = true;
        low = low && c == 0;
        high = high && c == s.categories[static_cast<std::size_t>(i)] - 1;
    });
    if (!any) return trait_status::unidentified;
    if (low) return trait_status::lowest;
    if (high) return trait_status::highest;
    return trait_status::finite;
}

// The estimator that a Newton search finds: the maximum of the likelihood,
// or the root of the score plus Warm's correction.
enum class trait_estimator { maximum_likelihood, weighted_likelihood };

// Work vectors of newton_trait_search, sized once for d dimensions.
struct trait_search_work {
    explicit trait_search_work(int d)
        : step(static_cast<std::size_t>(d)), previous_step(static_cast<std::size_t>(d)),
          trial(d), previous(d) {}
    std::vector<double> step, previous_step;
    column_vector trial, previous;
};

// One Newton search for pattern `pattern` from theta (in place), steps at
// most max_trait_step per coordinate. ML: steps with the observed
// information where it is positive definite and the expected information
// elsewhere, halved until the likelihood does not fall. WLE: Fisher steps
// I^-1 (U + c) (in one dimension Newton steps on U + c); when the corrected
// score grows (in the metric of I^-1; in one dimension its square) or the
// information vanishes, the search returns to the previous point with half
// its step.
template <typename Family>
trait_status newton_trait_search(trait_likelihood<Family>& t, int pattern, column_vector& theta,
                                 trait_estimator estimator, trait_search_work& w) {
    const int d = t.dims();
    const bool warm = estimator == trait_estimator::weighted_likelihood;
    double previous_merit = std::numeric_limits<double>::infinity();
    double scale = 1.0;
    for (int iteration = 0; iteration < trait_iterations; ++iteration) {
        t.evaluate(pattern, theta, warm);
        const bool solvable = warm ? t.warm_defined
                                   : cholesky(d, t.observed.data(), t.factor.data()) ||
                                         cholesky(d, t.expected.data(), t.factor.data());
        const bool retreat = warm && std::isfinite(previous_merit) && scale > trait_tolerance;
        if (!solvable && retreat) {
            // A WLE step into a region without information: back to the
            // previous point with half the step.
            scale /= 2;
            for (int r = 0; r < d; ++r)
                theta(r) = w.previous(r) + scale * w.previous_step[static_cast<std::size_t>(r)];
            continue;
        }
        if (!solvable) return trait_status::unidentified;
        for (int r = 0; r < d; ++r)
            w.step[static_cast<std::size_t>(r)] = t.score[static_cast<std::size_t>(r)] +
                                                  (warm ? t.correction[static_cast<std::size_t>(r)] : 0.0);
        double merit = 0.0;
        for (int r = 0; r < d; ++r) t.unit[static_cast<std::size_t>(r)] = w.step[static_cast<std::size_t>(r)];
        cholesky_solve(d, t.factor.data(), w.step.data());
        for (int r = 0; r < d; ++r) merit += t.unit[static_cast<std::size_t>(r)] * w.step[static_cast<std::size_t>(r)];
        if (warm && d == 1) {
            // One dimension: Newton steps on the corrected score with its
            // slope by central differences, where it falls, since the Fisher
            // step overshoots where the information is small (3PL items
            // with little guessing, far below their difficulty); the merit
            // is then the squared corrected score.
            const double g = t.unit[0];
            merit = g * g;
            double ends[2];
            bool defined = true;
            for (int side = 0; side < 2; ++side) {
                w.trial(0) = theta(0) + (side == 0 ? trait_step : -trait_step);
                t.evaluate(pattern, w.trial, true);
                defined = defined && t.warm_defined;
                ends[side] = t.score[0] + t.correction[0];
            }
            const double slope = (ends[0] - ends[1]) / (2 * trait_step);
            if (defined && slope < 0.0 && std::isfinite(slope)) w.step[0] = -g / slope;
        }
        double largest = 0.0;
        for (double v : w.step) largest = std::max(largest, std::fabs(v));
        if (!std::isfinite(largest) || !std::isfinite(merit)) return trait_status::unidentified;
        const double cap = largest > max_trait_step ? max_trait_step / largest : 1.0;
        for (double& v : w.step) v *= cap;
        if (warm && merit > previous_merit && scale > trait_tolerance) {
            scale /= 2;
            for (int r = 0; r < d; ++r)
                theta(r) = w.previous(r) + scale * w.previous_step[static_cast<std::size_t>(r)];
            continue;
        }
        scale = 1.0;
        previous_merit = merit;
        w.previous = theta;
        w.previous_step = w.step;
        double moved = 0.0;
        for (int halving = 0; halving < 60; ++halving) {
            for (int r = 0; r < d; ++r) w.trial(r) = theta(r) + scale * w.step[static_cast<std::size_t>(r)];
            if (warm) break;
            if (t.log_likelihood(pattern, w.trial) >= t.loglik - 1e-12 * std::fabs(t.loglik)) break;
            scale /= 2;
        }
        for (int r = 0; r < d; ++r) {
            moved = std::max(moved, std::fabs(w.trial(r) - theta(r)));
            theta(r) = w.trial(r);
            if (!std::isfinite(theta(r)) || std::fabs(theta(r)) > trait_limit)
                return trait_status::unidentified;
        }
        scale = 1.0;
        if (moved < trait_tolerance) return trait_status::finite;
    }
    return trait_status::unidentified;
}

// ML or WLE estimates of every pattern, each searched from latent_traits[l]
// (in place), with standard errors in `se`: for ML the observed information,
// for WLE the expected information at the estimate. ML estimates of
// patterns with every response in the lowest (highest) categories are -Inf
// (+Inf), with an SE of NaN; estimates without a finite value, and those
// where that information is not positive definite or below
// minimum_trait_information, are NaN.
template <typename Family>
void newton_traits(state& s, const Family& family, int slot, trait_estimator estimator,
                   std::vector<column_vector>& se, std::vector<trait_status>& status) {
    const int d = s.dims;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    se.assign(static_cast<std::size_t>(s.pattern_count), column_vector(d));
    status.assign(static_cast<std::size_t>(s.pattern_count), trait_status::finite);
    struct tables {
        trait_likelihood<Family> t;
        trait_search_work w;
    };
    const std::function<bool()> never;
    for_each_pattern(s.pattern_count, trait_search_operations(s), never,
                     [&] { return tables{trait_likelihood<Family>(s, family, slot), trait_search_work(d)}; },
                     [&](tables& work, int l) {
        trait_likelihood<Family>& t = work.t;
        trait_search_work& w = work.w;
        column_vector& theta = s.latent_traits[static_cast<std::size_t>(l)];
        column_vector& error = se[static_cast<std::size_t>(l)];
        trait_status outcome = extreme_pattern(s, l);
        if (outcome == trait_status::unidentified ||
            (estimator == trait_estimator::maximum_likelihood && outcome != trait_status::finite)) {
            const double value = outcome == trait_status::lowest ? -inf
                                 : outcome == trait_status::highest ? inf : nan;
            theta = value;
            error = nan;
            status[static_cast<std::size_t>(l)] = outcome;
            return;
        }
        outcome = newton_trait_search(t, l, theta, estimator, w);
        status[static_cast<std::size_t>(l)] = outcome;
        error = nan;
        if (outcome != trait_status::finite) {
            theta = nan;
            return;
        }
        t.evaluate(l, theta, false);
        const double* information =
            estimator == trait_estimator::maximum_likelihood ? t.observed.data() : t.expected.data();
        bool informative = cholesky(d, information, t.factor.data());
        for (int r = 0; r < d; ++r) informative = informative && information[r * d + r] >= minimum_trait_information;
        if (!informative) {
            theta = nan;
            status[static_cast<std::size_t>(l)] = trait_status::unidentified;
            return;
        }
        inverse_diagonal_roots(d, t.factor.data(), t.unit.data(), &error(0));
    });
}

// Standard errors of MAP estimates from the curvature of the log posterior
// at them: minus its Hessian is the observed information plus the prior's,
// the identity of the standard normal prior or, given `latent`, minus the
// Hessian of the log density of the pattern's group (by central
// differences, exact to round-off for a normal group). NaN where that is
// not positive definite.
constexpr double prior_curvature_step = 1e-4;

template <typename Family>
void map_standard_errors(state& s, const Family& family, int slot, std::vector<column_vector>& se,
                         const latent_distribution* latent = nullptr) {
    const int d = s.dims;
    se.assign(static_cast<std::size_t>(s.pattern_count), column_vector(d));
    const double h = prior_curvature_step;
    struct tables {
        trait_likelihood<Family> t;
        std::vector<double> point;
    };
    const std::function<bool()> never;
    for_each_pattern(s.pattern_count, trait_search_operations(s) / 20.0, never,
                     [&] { return tables{trait_likelihood<Family>(s, family, slot), std::vector<double>(static_cast<std::size_t>(d))}; },
                     [&](tables& work, int l) {
        trait_likelihood<Family>& t = work.t;
        std::vector<double>& point = work.point;
        column_vector& error = se[static_cast<std::size_t>(l)];
        error = std::numeric_limits<double>::quiet_NaN();
        const column_vector& mode = s.latent_traits[static_cast<std::size_t>(l)];
        t.evaluate(l, mode, false);
        if (latent == nullptr) {
            for (int r = 0; r < d; ++r) t.observed[static_cast<std::size_t>(r * d + r)] += 1.0;
        } else {
            const int group = s.pattern_group.empty() ? 0 : s.pattern_group[static_cast<std::size_t>(l)];
            const auto at = [&](int a, double da, int b, double db) {
                for (int r = 0; r < d; ++r) point[static_cast<std::size_t>(r)] = mode(r);
                point[static_cast<std::size_t>(a)] += da;
                point[static_cast<std::size_t>(b)] += db;
                return latent->pattern_log_density(l, group, point);
            };
            for (int r = 0; r < d; ++r)
                for (int c = 0; c <= r; ++c) {
                    const double second =
                        r == c ? (at(r, h, r, 0.0) - 2.0 * at(r, 0.0, r, 0.0) + at(r, -h, r, 0.0)) / (h * h)
                               : (at(r, h, c, h) - at(r, h, c, -h) - at(r, -h, c, h) + at(r, -h, c, -h)) /
                                     (4.0 * h * h);
                    t.observed[static_cast<std::size_t>(r * d + c)] -= second;
                    if (c != r) t.observed[static_cast<std::size_t>(c * d + r)] -= second;
                }
        }
        if (cholesky(d, t.observed.data(), t.factor.data()))
            inverse_diagonal_roots(d, t.factor.data(), t.unit.data(), &error(0));
    });
}

// Draws from the posterior of each row's pattern (standard normal prior, or
// given `latent` the density of the pattern's group):
// one independence Metropolis-Hastings chain per row, whose proposal is a
// multivariate t with trait_proposal_df degrees of freedom centred at the
// pattern's MAP estimate, with the inverse curvature there as its scale.
// After trait_burn_in steps, every trait_thinning-th state is a draw.
// rows: per row of the output, its pattern; out: rows x d x draws, column
// major (row fastest); `stop` is asked during the chains (interrupt_check),
// and the draws end early, returning false, when it asks to. The draws do
// not depend on how often it is asked.
// Requires: latent_traits hold the MAP estimates.
// Throws: std::runtime_error when neither the curvature nor the expected
// information plus the prior's is positive definite at a mode.
constexpr double trait_proposal_df = 4.0;
constexpr int trait_burn_in = 20;
constexpr int trait_thinning = 5;

template <typename Family, typename Random>
bool posterior_draws(state& s, const Family& family, int slot, const std::vector<int>& rows,
                     int draws, Random& random, double* out, std::size_t stride_row,
                     std::size_t stride_dim, std::size_t stride_draw,
                     const latent_distribution* latent = nullptr,
                     const std::function<bool()>& stop = std::function<bool()>()) {
    // Asked before each row's chain and every 1024 steps within one (a
    // step takes about a microsecond).
    interrupt_check check(stop, 1);
    const int d = s.dims;
    trait_likelihood<Family> t(s, family, slot);
    std::normal_distribution<double> normal(0.0, 1.0);
    std::chi_squared_distribution<double> chi(trait_proposal_df);
    std::uniform_real_distribution<double> uniform(0.0, 1.0);
    std::vector<double> factors(static_cast<std::size_t>(s.pattern_count) * d * d, 0.0);
    std::vector<char> usable(static_cast<std::size_t>(s.pattern_count), 0);
    for (int l = 0; l < s.pattern_count; ++l) {
        t.evaluate(l, s.latent_traits[static_cast<std::size_t>(l)], false);
        // Scale = (curvature)^-1 = (L L')^-1; its factor is (L')^-1, applied
        // below by back substitution. Where the log posterior is not concave
        // at the mode, the expected information stands in for the observed.
        double* L = &factors[static_cast<std::size_t>(l) * d * d];
        for (int r = 0; r < d; ++r) {
            t.observed[static_cast<std::size_t>(r * d + r)] += 1.0;
            t.expected[static_cast<std::size_t>(r * d + r)] += 1.0;
        }
        usable[static_cast<std::size_t>(l)] =
            cholesky(d, t.observed.data(), L) || cholesky(d, t.expected.data(), L);
    }
    column_vector current(d), proposal(d);
    std::vector<double> z(static_cast<std::size_t>(d));
    const double power = -(trait_proposal_df + d) / 2;
    // log target - log proposal at a point whose scaled offset has squared length q.
    std::vector<double> point(static_cast<std::size_t>(d));
    const auto weight = [&](int l, const column_vector& theta, double q) {
        double prior = 0.0;
        if (latent) {
            const int group = s.pattern_group.empty() ? 0 : s.pattern_group[static_cast<std::size_t>(l)];
            for (int r = 0; r < d; ++r) point[static_cast<std::size_t>(r)] = theta(r);
            prior = latent->pattern_log_density(l, group, point);
        } else {
            double squares = 0.0;
            for (int r = 0; r < d; ++r) squares += theta(r) * theta(r);
            prior = log_standard_normal_density(squares, d);
        }
        return t.log_likelihood(l, theta) + prior - power * std::log1p(q / trait_proposal_df);
    };
    for (std::size_t n = 0; n < rows.size(); ++n) {
        if (check.tick()) return false;
        const int l = rows[n];
        const column_vector& mode = s.latent_traits[static_cast<std::size_t>(l)];
        if (!usable[static_cast<std::size_t>(l)])
            throw std::runtime_error("the posterior of a response pattern has no positive definite curvature at its mode");
        const double* L = &factors[static_cast<std::size_t>(l) * d * d];
        current = mode;
        double current_weight = weight(l, current, 0.0);
        int kept = 0;
        for (int step = 1; kept < draws; ++step) {
            if (step % 1024 == 0 && check.tick()) return false;
            const double mix = std::sqrt(trait_proposal_df / chi(random));
            double q = 0.0;
            for (int r = 0; r < d; ++r) {
                z[static_cast<std::size_t>(r)] = normal(random) * mix;
                q += z[static_cast<std::size_t>(r)] * z[static_cast<std::size_t>(r)];
            }
            // offset = (L')^-1 z, so that offset' (L L') offset = z' z.
            for (int r = d - 1; r >= 0; --r) {
                double v = z[static_cast<std::size_t>(r)];
                for (int k = r + 1; k < d; ++k) v -= L[k * d + r] * z[static_cast<std::size_t>(k)];
                z[static_cast<std::size_t>(r)] = v / L[r * d + r];
            }
            for (int r = 0; r < d; ++r) proposal(r) = mode(r) + z[static_cast<std::size_t>(r)];
            const double proposal_weight = weight(l, proposal, q);
            if (std::log(uniform(random)) < proposal_weight - current_weight) {
                current = proposal;
                current_weight = proposal_weight;
            }
            if (step > trait_burn_in && (step - trait_burn_in) % trait_thinning == 0) {
                for (int r = 0; r < d; ++r)
                    out[n * stride_row + static_cast<std::size_t>(r) * stride_dim +
                        static_cast<std::size_t>(kept) * stride_draw] = current(r);
                ++kept;
            }
        }
    }
    return true;
}

}  // namespace engine
}  // namespace quenmire

#endif
