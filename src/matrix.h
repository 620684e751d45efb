// Row-major container used for all two-dimensional data inside the library.
// A matrix is a vector of row vectors; rows may have different lengths
// (polytomous tables keep one entry per category of each item).
#ifndef QUENMIRE_MATRIX_H
#define QUENMIRE_MATRIX_H

#include <cstddef>
#include <vector>

namespace quenmire {

template <typename T>
class matrix {
public:
    std::vector<std::vector<T>> rows;

    matrix() = default;
    // m rows of n zero elements. Throws std::bad_alloc when too large.
    matrix(int m, int n)
        : rows(static_cast<std::size_t>(m > 0 ? m : 0),
               std::vector<T>(static_cast<std::size_t>(n > 0 ? n : 0), T(0))) {}
    // m empty rows, to be filled by appending.
    explicit matrix(int m) : rows(static_cast<std::size_t>(m > 0 ? m : 0)) {}
    matrix(const matrix&) = default;
    matrix(matrix&&) noexcept = default;
    matrix& operator=(const matrix&) = default;
    matrix& operator=(matrix&&) noexcept = default;
    virtual ~matrix() = default;

    // Appends one row of n zeros.
    void add_row(int n) { rows.emplace_back(static_cast<std::size_t>(n > 0 ? n : 0), T(0)); }

    // Range-checked element access; throws std::out_of_range.
    T& at(std::size_t i, std::size_t j) { return rows.at(i).at(j); }
    const T& at(std::size_t i, std::size_t j) const { return rows.at(i).at(j); }

    std::size_t row_count() const { return rows.size(); }
    // Column count taken from the first row (0 without rows).
    std::size_t column_count() const { return rows.empty() ? 0 : rows.front().size(); }
};

}  // namespace quenmire

#endif
