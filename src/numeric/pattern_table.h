// The table of distinct response patterns shared by both item families.
#ifndef QUENMIRE_NUMERIC_PATTERN_TABLE_H
#define QUENMIRE_NUMERIC_PATTERN_TABLE_H

#include <map>
#include <vector>

#include "matrix.h"

namespace quenmire {

// Each distinct response row and the 0-based rows that have it, in
// ascending lexicographic order of the signed bytes.
using pattern_map = std::map<std::vector<signed char>, std::vector<int>>;

// Fills pattern_rows, patterns (the keys in map order) and frequencies
// (sum of 1/w over each pattern's rows). An empty row_weights is first
// replaced by one 1.0 per response row.
// Requires: row_weights empty or one value per response row.
// Throws: std::out_of_range for a row_weights vector that is too short.
void build_pattern_table(const matrix<signed char>& responses, std::vector<double>& row_weights,
                         pattern_map& pattern_rows, matrix<signed char>& patterns,
                         std::vector<double>& frequencies);

}  // namespace quenmire

#endif
