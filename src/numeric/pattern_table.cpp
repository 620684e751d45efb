#include "numeric/pattern_table.h"

namespace quenmire {

void build_pattern_table(const matrix<signed char>& responses, std::vector<double>& row_weights,
                         pattern_map& pattern_rows, matrix<signed char>& patterns,
                         std::vector<double>& frequencies) {
    const int n = static_cast<int>(responses.rows.size());
    for (int i = 0; i < n; ++i) pattern_rows[responses.rows[i]].push_back(i);
    patterns.rows.clear();
    patterns.rows.reserve(pattern_rows.size());
    for (const auto& entry : pattern_rows) patterns.rows.push_back(entry.first);

    frequencies.assign(pattern_rows.size(), 0.0);
    if (row_weights.empty()) row_weights.assign(static_cast<std::size_t>(n), 1.0);
    std::size_t l = 0;
    for (const auto& entry : pattern_rows) {
        for (int row : entry.second) frequencies[l] += 1.0 / row_weights.at(row);
        ++l;
    }
}

}  // namespace quenmire
