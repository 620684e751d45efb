/*
 * Extrapolates from three successive parameter vectors and overwrites the oldest with the result.
 * Both public overloads pass through one worker, which sums the squared first and second
 * differences, derives a single step length from them and then rewrites the same entries it
 * measured. The slots holding the two newer vectors are only read.
 */
#include "numeric/squared_extrapolation.h"

#include <cmath>
#include <cstddef>

namespace quenmire {

namespace {

// Calls f(i, k) for every entry k of every item i that takes part.
template <typename F>
void for_each_entry(const std::vector<column_vector>& items, const std::set<int>& fixed_items,
                    const std::vector<std::vector<char>>* free_entries, F&& f) {
    const int n = static_cast<int>(items.size());
    for (int i = 0; i < n; ++i) {
        if (fixed_items.count(i)) continue;
        // Without flags each entry of a non-fixed item is visited. Sums and rewriting both go
        // through this filter, so a held entry neither influences the step length nor changes.
        const std::vector<char>* free = free_entries ? &(*free_entries)[static_cast<std::size_t>(i)] : nullptr;
        const long length = items[static_cast<std::size_t>(i)].size();
        for (long k = 0; k < length; ++k)
            if (!free || (*free)[static_cast<std::size_t>(k)]) f(static_cast<std::size_t>(i), k);
    }
}

}  // namespace

namespace {

double extrapolate(parameter_history& history, extra_history* extra, int from, const std::set<int>& fixed_items,
                   const std::vector<std::vector<char>>* free_entries, double longest) {
    // The slots are used as a ring: from = 2 reads the oldest vector in slot 2, the next in slot 0
    // and the newest in slot 1.
    std::vector<column_vector>& p0 = history[static_cast<std::size_t>(from % 3)];
    const std::vector<column_vector>& p1 = history[static_cast<std::size_t>((from + 1) % 3)];
    const std::vector<column_vector>& p2 = history[static_cast<std::size_t>((from + 2) % 3)];
    std::vector<double>* q0 = extra ? &(*extra)[static_cast<std::size_t>(from % 3)] : nullptr;
    const std::vector<double>* q1 = extra ? &(*extra)[static_cast<std::size_t>((from + 1) % 3)] : nullptr;
    const std::vector<double>* q2 = extra ? &(*extra)[static_cast<std::size_t>((from + 2) % 3)] : nullptr;
    // Zero without extra parameters, so the loops over them never touch the null pointers.
    const std::size_t more = q0 ? q0->size() : 0;

    double rr = 0.0;
    double vv = 0.0;
    for_each_entry(p0, fixed_items, free_entries, [&](std::size_t i, long k) {
        const double r = p1[i](k) - p0[i](k);
        const double v = p2[i](k) - 2.0 * p1[i](k) + p0[i](k);
        rr += r * r;
        vv += v * v;
    });
    for (std::size_t e = 0; e < more; ++e) {
        const double r = (*q1)[e] - (*q0)[e];
        const double v = (*q2)[e] - 2.0 * (*q1)[e] + (*q0)[e];
        rr += r * r;
        vv += v * v;
    }
    double a = std::sqrt(rr / vv);  // +inf when only v vanished, NaN when nothing moved
    // NaN compares false with everything, so it needs its own test. An infinite a passes this line
    // and is cut to longest by the next one.
    if (std::isnan(a) || a < 1.0) a = 1.0;
    if (a > longest) a = longest;

    // At a = 1 the formula reduces to p2 on paper, but rounding could change the last bits;
    // copying avoids that.
    if (a == 1.0) {
        for_each_entry(p0, fixed_items, free_entries, [&](std::size_t i, long k) { p0[i](k) = p2[i](k); });
        for (std::size_t e = 0; e < more; ++e) (*q0)[e] = (*q2)[e];
        return a;
    }
    // For p0, p1, p2 = 0, 4, 6: r = 4, v = -2, a = 2, and the new value is 0 + 16 - 8 = 8, the
    // limit of steps that keep halving. Writing in place works because r and v of an entry are
    // read before it changes and depend on no other entry.
    for_each_entry(p0, fixed_items, free_entries, [&](std::size_t i, long k) {
        const double r = p1[i](k) - p0[i](k);
        const double v = p2[i](k) - 2.0 * p1[i](k) + p0[i](k);
        p0[i](k) += 2.0 * a * r + a * a * v;
    });
    for (std::size_t e = 0; e < more; ++e) {
        const double r = (*q1)[e] - (*q0)[e];
        const double v = (*q2)[e] - 2.0 * (*q1)[e] + (*q0)[e];
        (*q0)[e] += 2.0 * a * r + a * a * v;
    }
    return a;
}

}  // namespace

double squared_extrapolation(parameter_history& history, int from, const std::set<int>& fixed_items,
                             const std::vector<std::vector<char>>* free_entries, double longest) {
    return extrapolate(history, nullptr, from, fixed_items, free_entries, longest);
}

double squared_extrapolation(parameter_history& history, extra_history& extra, int from,
                             const std::set<int>& fixed_items,
                             const std::vector<std::vector<char>>* free_entries, double longest) {
    return extrapolate(history, &extra, from, fixed_items, free_entries, longest);
}

}  // namespace quenmire
