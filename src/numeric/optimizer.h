// The one maximiser used by every M-step and MAP search.
#ifndef QUENMIRE_NUMERIC_OPTIMIZER_H
#define QUENMIRE_NUMERIC_OPTIMIZER_H

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "numeric/types.h"

namespace quenmire {

// A search ends when one iteration improves the objective by less than this.
constexpr double minimum_objective_change = 1e-6;
// A search on analytic derivatives ends when one iteration improves the
// objective by less than this fraction of its magnitude. Far tighter than
// the rule above, and cheap where the derivatives are exact: the M-step
// then lands on the maximiser to the precision that extrapolating the EM
// sequence needs (a second difference of three M-steps).
constexpr double minimum_relative_objective_change = 1e-13;
constexpr unsigned longest_gradient_search = 1000;  // iterations
// A search that compares objective values resolves the maximiser only to
// where the objective is flat to round-off: about sqrt(1e-16 |q| / c) from
// it (q the objective, c its curvature), 1e-8 to 1e-7 on a few hundred
// examinees. An EM asked for changes below fine_em_tolerance needs its
// M-steps closer than that; they then end with polish_on_gradient().
constexpr double fine_em_tolerance = 1e-6;
// The polish ends when the largest gradient entry is below this fraction of
// the objective's magnitude (the analytic gradient's round-off is some
// 1e-16 of it), or after longest_polish steps.
constexpr double polished_relative_gradient = 1e-13;
constexpr int longest_polish = 5;
// The relative step of the central differences of the gradient that give
// the polish its Hessian.
constexpr double polish_difference_step = 1e-5;
// Step of the numerical (central difference) derivatives.
constexpr double derivative_step = 1e-7;
// No objective target: only the stop strategy ends a search. A finite
// target such as -1 would end searches early wherever the objective happens
// to lie above it, far from the maximum.
constexpr double no_objective_limit = std::numeric_limits<double>::max();

// The stop rule of the searches on approximate derivatives: a search ends
// when one iteration changes the objective by less than `minimum`. This is
// dlib's objective_delta_stop_strategy without an iteration limit, kept
// here because dlib's also holds a trace on std::cout, which code loaded
// into R must not reach.
class absolute_delta_stop {
public:
    explicit absolute_delta_stop(double minimum) : minimum_(minimum) {}
    template <typename T>
    bool should_continue_search(const T&, double value, const T&) {
        if (used_ && std::fabs(value - previous_) < minimum_) return false;
        used_ = true;
        previous_ = value;
        return true;
    }

private:
    double minimum_;
    bool used_ = false;
    double previous_ = 0.0;
};

// Maximises `objective` over `x`, in place, starting from `x`, with dlib's
// BFGS search on approximate derivatives and no iteration limit; the search
// ends when one iteration improves the objective by less than
// `minimum_change`.
// Requires: objective(x) callable as double(const column_vector&).
// Ensures: x holds the maximiser found; an empty x is left unchanged (there
// is nothing to search and dlib's line search needs a direction).
// Throws: dlib::error "The objective function generated non-finite outputs"
// when the objective or its gradient is not finite at a visited point.
template <typename Objective>
void maximise(const Objective& objective, column_vector& x,
              double minimum_change = minimum_objective_change) {
    // dlib's preconditions of the search (its DLIB_CASSERT checks), which
    // hold here by type and by constant.
    static_assert(column_vector::NC == 1, "dlib searches over column vectors");
    static_assert(derivative_step > 0.0 && minimum_objective_change >= 0.0,
                  "dlib needs a positive derivative step and a non-negative stop change");
    if (x.size() == 0) return;
    dlib::find_max_using_approximate_derivatives(
        dlib::bfgs_search_strategy(),
        absolute_delta_stop(minimum_change),
        objective, x, no_objective_limit, derivative_step);
}

// The stop rule of the searches on analytic derivatives: a search ends when
// one iteration changes the objective by less than `relative` times its
// magnitude (taken as at least 1), so that the rule reads the same on a
// hundred examinees and on a million, or after `longest` iterations, which
// bounds a search that round-off keeps from settling.
class relative_delta_stop {
public:
    relative_delta_stop(double relative, unsigned longest) : relative_(relative), longest_(longest) {}
    relative_delta_stop& be_verbose() { return *this; }
    template <typename T>
    bool should_continue_search(const T&, double value, const T&) {
        const double previous = previous_;
        previous_ = value;
        if (iterations_++ == 0) return true;
        return iterations_ <= longest_ &&
               std::fabs(value - previous) >= relative_ * std::max(1.0, std::fabs(value));
    }

private:
    double relative_;
    unsigned longest_;
    unsigned iterations_ = 0;
    double previous_ = 0.0;
};

// Newton steps on the gradient alone, from x towards a maximiser close to
// it: each step solves -H s = g with H the central differences of the
// gradient (symmetrised) and is taken while it makes the largest gradient
// entry smaller, so that round-off in the objective's values plays no part.
// value_and_gradient(v, g) returns the objective at v and writes its
// gradient to g. Stops at polished_relative_gradient, after longest_polish
// steps, or where -H is not positive definite or a value not finite; x is
// the best point reached.
template <typename ValueAndGradient>
void polish_on_gradient(const ValueAndGradient& value_and_gradient, column_vector& x) {
    const long n = x.size();
    if (n == 0) return;
    column_vector g, g_next, up, down, next;
    const auto largest = [](const column_vector& v) { return dlib::max(dlib::abs(v)); };
    double q = value_and_gradient(x, g);
    if (!std::isfinite(q) || !dlib::is_finite(g)) return;
    for (int k = 0; k < longest_polish; ++k) {
        const double size = largest(g);
        if (size < polished_relative_gradient * std::max(1.0, std::fabs(q))) return;
        small_matrix h(n, n);
        for (long j = 0; j < n; ++j) {
            const double step = polish_difference_step * std::max(1.0, std::fabs(x(j)));
            column_vector at = x;
            at(j) = x(j) + step;
            value_and_gradient(at, up);
            at(j) = x(j) - step;
            value_and_gradient(at, down);
            dlib::set_colm(h, j) = (up - down) / (2.0 * step);
        }
        h = 0.5 * (h + dlib::trans(h));
        if (!dlib::is_finite(h)) return;
        const dlib::cholesky_decomposition<small_matrix> information(-h);
        if (!information.is_spd()) return;
        next = x + information.solve(g);
        const double q_next = value_and_gradient(next, g_next);
        if (!std::isfinite(q_next) || !dlib::is_finite(g_next) || !(largest(g_next) < size)) return;
        x = next;
        q = q_next;
        g = g_next;
    }
}

// Maximises over `x`, in place, with dlib's BFGS search on the derivatives
// that value_and_gradient(v, g) gives (it returns the objective at v and
// writes its gradient to g), until relative_delta_stop with
// minimum_relative_objective_change ends it, then with `polish` the
// search goes on with polish_on_gradient(). A search
// that meets a non-finite value or gradient starts again from x with
// maximise() on `objective`, whose failure is then the search's.
// Requires: objective(v) callable as double(const column_vector&).
template <typename ValueAndGradient, typename Objective>
void maximise_with_gradient(const ValueAndGradient& value_and_gradient, const Objective& objective,
                            column_vector& x, bool polish = false) {
    if (x.size() == 0) return;
    // dlib asks for the value and then the gradient at a point: the
    // gradient of the last value is kept for it. The search minimises the
    // negated objective: dlib's find_max flips the sign of the value it
    // compares when a line search returns without a step, and then never
    // stops.
    column_vector at;
    column_vector gradient;
    const auto value = [&](const column_vector& v) {
        const double q = -value_and_gradient(v, gradient);
        gradient = -gradient;
        at = v;
        return q;
    };
    const auto derivative = [&](const column_vector& v) {
        if (at.size() != v.size() || at != v) value(v);
        return gradient;
    };
    const column_vector start = x;
    try {
        dlib::find_min(dlib::bfgs_search_strategy(),
                       relative_delta_stop(minimum_relative_objective_change, longest_gradient_search), value,
                       derivative, x, -no_objective_limit);
    } catch (const dlib::error&) {
        x = start;
        maximise(objective, x);
        return;
    }
    if (polish) polish_on_gradient(value_and_gradient, x);
}

// Maximises a concave objective over `x`, in place, by Newton's method:
// value_gradient_hessian(v, g, h) returns the objective at v and writes its
// gradient to g and its Hessian to h. Each step solves -h s = g and is
// halved until the objective does not fall; the search ends when a step
// gains less than minimum_relative_objective_change of the objective's
// magnitude, when no halving gains, or after longest_gradient_search
// steps. Returns false, with x at the best point reached, where -h is not
// positive definite or a value is not finite: the caller searches on from
// there by other means.
template <typename ValueGradientHessian>
bool maximise_newton(const ValueGradientHessian& value_gradient_hessian, column_vector& x) {
    if (x.size() == 0) return true;
    column_vector g, g_next, step, next;
    small_matrix h, h_next;
    double q = value_gradient_hessian(x, g, h);
    const auto finite = [](double v, const column_vector& gv, const small_matrix& hv) {
        return std::isfinite(v) && dlib::is_finite(gv) && dlib::is_finite(hv);
    };
    if (!finite(q, g, h)) return false;
    for (unsigned k = 0; k < longest_gradient_search; ++k) {
        const dlib::cholesky_decomposition<small_matrix> information(-h);
        if (!information.is_spd()) return false;
        step = information.solve(g);
        if (!dlib::is_finite(step)) return false;
        double t = 1.0;
        double q_next = 0.0;
        bool gained = false;
        for (int halving = 0; halving < 40 && !gained; ++halving, t *= 0.5) {
            next = x + t * step;
            q_next = value_gradient_hessian(next, g_next, h_next);
            gained = finite(q_next, g_next, h_next) && q_next >= q;
        }
        if (!gained) return true;
        const double gain = q_next - q;
        x = next;
        q = q_next;
        g = g_next;
        h = h_next;
        if (gain < minimum_relative_objective_change * std::max(1.0, std::fabs(q))) return true;
    }
    return true;
}

// The entries of a vector listed in `free`, gathered into a vector of
// their own and written back: the searches over some entries of an item's
// parameter vector.
struct free_entries {
    const std::vector<long>& free;
    long size() const { return static_cast<long>(free.size()); }
    bool all_of(const column_vector& x) const { return size() == x.size(); }
    // Into v, resized only when its size differs.
    void gather(const column_vector& x, column_vector& v) const {
        v.set_size(size());
        for (std::size_t k = 0; k < free.size(); ++k) v(static_cast<long>(k)) = x(free[k]);
    }
    // The rows and columns of the listed entries of a square matrix, into m.
    void gather(const small_matrix& whole, small_matrix& m) const {
        m.set_size(size(), size());
        for (std::size_t a = 0; a < free.size(); ++a)
            for (std::size_t b = 0; b < free.size(); ++b)
                m(static_cast<long>(a), static_cast<long>(b)) = whole(free[a], free[b]);
    }
    void scatter(const column_vector& v, column_vector& x) const {
        for (std::size_t k = 0; k < free.size(); ++k) x(free[k]) = v(static_cast<long>(k));
    }
};

// Maximises objective(x) over the entries of x listed in `free` (in place);
// the others keep their values.
template <typename Objective>
void masked_search(const Objective& objective, const std::vector<long>& free, column_vector& x,
                   double minimum_change = minimum_objective_change) {
    const free_entries entries{free};
    if (free.empty()) return;
    if (entries.all_of(x)) {
        maximise(objective, x, minimum_change);
        return;
    }
    column_vector v;
    entries.gather(x, v);
    column_vector w = x;
    maximise(
        [&](const column_vector& candidate) {
            entries.scatter(candidate, w);
            return objective(w);
        },
        v, minimum_change);
    entries.scatter(v, x);
}

}  // namespace quenmire

#endif
