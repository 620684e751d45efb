// The table of distinct response patterns shared by both item families.
#ifndef QUENMIRE_NUMERIC_PATTERN_TABLE_H
#define QUENMIRE_NUMERIC_PATTERN_TABLE_H

#include <cstddef>
#include <vector>

#include "matrix.h"

namespace quenmire {

// The 0-based response rows of each distinct pattern, patterns in ascending
// lexicographic order of their signed bytes and the rows of each ascending:
// pattern l has rows[start[l] .. start[l + 1]).
class pattern_row_lists {
public:
    // The rows of one pattern, as a range.
    struct span {
        const int* first;
        const int* last;
        const int* begin() const { return first; }
        const int* end() const { return last; }
        std::size_t size() const { return static_cast<std::size_t>(last - first); }
        int operator[](std::size_t k) const { return first[k]; }
    };

    std::vector<int> start;  // s + 1 (empty when there is no pattern)
    std::vector<int> rows;   // N

    std::size_t size() const { return start.empty() ? 0 : start.size() - 1; }
    bool empty() const { return size() == 0; }
    void clear() {
        start.clear();
        rows.clear();
    }
    span rows_of(std::size_t l) const {
        return span{rows.data() + start[l], rows.data() + start[l + 1]};
    }
};

// Fills pattern_rows, patterns (each pattern's responses, in table order)
// and frequencies (sum of 1/w over each pattern's rows, in row order). An
// empty row_weights is first replaced by one 1.0 per response row.
// Requires: row_weights empty or one value per response row.
// Throws: std::out_of_range for a row_weights vector that is too short;
// std::invalid_argument for rows of different lengths.
void build_pattern_table(const matrix<signed char>& responses, std::vector<double>& row_weights,
                         pattern_row_lists& pattern_rows, matrix<signed char>& patterns,
                         std::vector<double>& frequencies);

}  // namespace quenmire

#endif
