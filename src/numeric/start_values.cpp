/*
 * Derives a starting slope and intercept for each item from a response matrix. Correlations with
 * the row totals come first, slopes follow from them, and intercepts need both along with the
 * share of ones. Items for which that chain yields no usable number pass through it as NaN or
 * infinity and are replaced at the end, so the steps must run in this order.
 */
#include "numeric/start_values.h"

#include <cmath>
#include <new>

#include <boost/math/distributions/normal.hpp>

#include "numeric/console.h"

namespace quenmire {

namespace {

// Fallback slope for an item without a finite, non-zero correlation.
constexpr double fallback_slope = 1.0;

std::size_t item_count_of(const matrix<signed char>& responses) {
    if (responses.rows.empty()) throw std::bad_alloc();
    return responses.rows.front().size();
}

// Number of rows whose entry j equals 1, for every item j.
std::vector<double> ones_per_item(const matrix<signed char>& responses, std::size_t items) {
    std::vector<double> ones(items, 0.0);
    for (const auto& row : responses.rows)
        for (std::size_t j = 0; j < items; ++j)
            if (row.at(j) == 1) ones[j] += 1.0;
    return ones;
}

}  // namespace

double mean(const std::vector<double>& values) {
    double sum = 0.0;
    for (double v : values) sum += v;
    return sum / static_cast<double>(values.size());
}

void point_biserial(const matrix<signed char>& responses, std::vector<double>& correlations) {
    // Must come before the mean: it throws when there are no rows, so the divisions by the row
    // count never see zero.
    const std::size_t items = item_count_of(responses);
    const std::size_t rows = responses.rows.size();
    const double n = static_cast<double>(rows);

    // A row's total includes the item being correlated, and any response other than 1 adds
    // nothing.
    std::vector<double> totals(rows, 0.0);
    for (std::size_t i = 0; i < rows; ++i)
        for (std::size_t j = 0; j < items; ++j)
            if (responses.rows[i].at(j) == 1) totals[i] += 1.0;

    const double mu = mean(totals);
    double squares = 0.0;
    for (double t : totals) squares += (mu - t) * (mu - t);
    const double sd = std::sqrt(squares / n);

    correlations.assign(items, 0.0);
    for (std::size_t j = 0; j < items; ++j) {
        double n1 = 0.0, n0 = 0.0, sum1 = 0.0, sum0 = 0.0;
        // The totals loop has already thrown for a row shorter than the item count, so plain
        // indexing stays in range here.
        for (std::size_t i = 0; i < rows; ++i) {
            if (responses.rows[i][j] == 1) {
                n1 += 1.0;
                sum1 += totals[i];
            } else {
                n0 += 1.0;
                sum0 += totals[i];
            }
        }
        // If no row or every row has a 1, one of these means is 0 / 0. That NaN, like the one from
        // equal totals (0 / 0 through sd), is left in the result for start_values to detect.
        const double m1 = sum1 / n1;
        const double m0 = sum0 / n0;
        correlations[j] = std::sqrt(n1 * n0 / (n * (n - 1.0))) * (m1 - m0) / sd;
    }
}

void slopes_from_correlations(const std::vector<double>& correlations,
                              std::vector<double>& slopes) {
    slopes.assign(correlations.size(), 0.0);
    for (std::size_t j = 0; j < correlations.size(); ++j) {
        const double c = correlations[j];
        // A negative c makes root negative and low the larger, so the slope is never negative: c =
        // 0.5 and c = -0.5 both give 0.5 * (0.25 + 1.031) = 0.64. A NaN stays NaN.
        const double root = c * std::sqrt(c * c + 4.0);
        const double low = c * c - root;
        const double high = c * c + root;
        slopes[j] = 0.5 * (low > high ? low : high);
    }
}

void intercepts_from_proportions(const matrix<signed char>& responses,
                                 const std::vector<double>& slopes,
                                 const std::vector<double>& correlations,
                                 std::vector<double>& intercepts) {
    const std::size_t items = item_count_of(responses);
    const double n = static_cast<double>(responses.rows.size());
    const std::vector<double> ones = ones_per_item(responses, items);
    const boost::math::normal standard_normal(0.0, 1.0);

    intercepts.assign(items, 0.0);
    for (std::size_t j = 0; j < items; ++j) {
        const double p = ones[j] / n;
        double minus_z;
        try {
            minus_z = -boost::math::quantile(standard_normal, p);
        } catch (const std::exception&) {
            console::print("Error trying to get quantile\n");
            minus_z = -0.0;
        }
        // With slope 0.64, correlation 0.5 and p = 0.841, minus_z is about -1 and the intercept
        // about 1.28. A negative correlation flips the sign.
        intercepts[j] = -slopes.at(j) * (minus_z / correlations.at(j));
    }
}

void start_values(const matrix<signed char>& responses, std::vector<double>& slopes,
                  std::vector<double>& intercepts) {
    std::vector<double> correlations;
    point_biserial(responses, correlations);
    slopes_from_correlations(correlations, slopes);
    intercepts_from_proportions(responses, slopes, correlations, intercepts);

    const std::size_t items = correlations.size();
    const double n = static_cast<double>(responses.rows.size());
    std::vector<double> ones;
    for (std::size_t j = 0; j < items; ++j) {
        const double c = correlations[j];
        // The intercept is tested too, since it can fail to be finite on its own account. Both
        // values are replaced together so that they stay a matching pair.
        if (std::isfinite(c) && c != 0.0 && std::isfinite(intercepts[j])) continue;
        if (ones.empty()) ones = ones_per_item(responses, items);
        // The added half keeps p strictly between 0 and 1, so the logarithm is finite: no ones in
        // 10 rows gives p = 0.5 / 11 and an intercept of about -3.04.
        const double p = (ones[j] + 0.5) / (n + 1.0);
        slopes[j] = fallback_slope;
        intercepts[j] = std::log(p / (1.0 - p));
    }
}

}  // namespace quenmire
