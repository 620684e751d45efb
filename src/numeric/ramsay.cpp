/*
 * Stretches the newest of three successive parameter sets along its last step. A first pass over
 * slots 0 to 2 sums how far and how unevenly the entries moved. The factor from those sums then
 * blends slot 2 with slot 1, each job writing one item's vector.
 */
#include "numeric/ramsay.h"

#include <cmath>

#include "numeric/task_team.h"

namespace quenmire {

void ramsay(parameter_history& history, const std::set<int>& fixed_items,
            const std::vector<std::vector<char>>* free_entries) {
    const std::vector<column_vector>& a = history[0];
    const std::vector<column_vector>& b = history[1];
    std::vector<column_vector>& c = history[2];
    const int n = static_cast<int>(a.size());

    double num = 0.0;
    double den = 0.0;
    for (int i = 0; i < n; ++i) {
        if (fixed_items.count(i)) continue;
        const long length = a[i].size();
        for (long k = 0; k < length; ++k) {
            const double step = c[i](k) - b[i](k);
            const double previous = b[i](k) - a[i](k);
            num += step * step;
            den += (step - previous) * (step - previous);
        }
    }
    // Nothing moved in the last two iterations: there is no rate to measure.
    if (num == 0.0 && den == 0.0) return;

    // With a = 0, b = 4, c = 7 the ratio is sqrt(9 / 1) = 3, alpha is -2 and c becomes 3 * 7 - 2 *
    // 4 = 13. A den of 0 gives an infinite ratio, which the bound turns into alpha = -5.
    const double ratio = std::sqrt(num / den);
    double alpha = 1.0 - ratio;
    if (alpha < ramsay_minimum_alpha) alpha = ramsay_minimum_alpha;

    double entries = 0.0;
    for (int i = 0; i < n; ++i) entries += static_cast<double>(a[i].size());
    exception_trap trap;
    for_each_index(0, n, entries, 1, [&](int i) {
        trap.run([&] {
            if (fixed_items.count(i)) return;
            const long length = a[i].size();
            const std::vector<char>* free =
                free_entries ? &(*free_entries)[static_cast<std::size_t>(i)] : nullptr;
            for (long k = 0; k < length; ++k)
                if (!free || (*free)[static_cast<std::size_t>(k)])
                    c[i](k) = (1.0 - alpha) * c[i](k) + alpha * b[i](k);
        });
    });
    trap.rethrow();
}

}  // namespace quenmire
