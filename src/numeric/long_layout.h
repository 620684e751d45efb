// Long-format responses (one row per response: examinee, item, code)
// grouped by examinee and, within each examinee, ordered by item: the
// compressed rows the long-format E-step and the starting values read.
#ifndef QUENMIRE_NUMERIC_LONG_LAYOUT_H
#define QUENMIRE_NUMERIC_LONG_LAYOUT_H

#include <cstddef>
#include <vector>

namespace quenmire {

// Codes of a response: whole numbers 0 ... highest_long_code (one signed
// byte in the core).
constexpr int highest_long_code = 127;

// The rows of long-format data: examinee[r] in 1 ... examinees and item[r]
// in 1 ... items, and code[r] one of `Code` (int or double).
template <typename Code>
struct long_rows {
    const int* examinee = nullptr;
    const int* item = nullptr;
    const Code* code = nullptr;
    std::size_t rows = 0;
    int examinees = 0;
    int items = 0;
};

// What sort_long_rows found wrong, as 1-based rows (0: none): the first row
// whose code is not a whole number, the first whose code lies outside
// 0 ... highest_long_code, and the first examinee (in examinee order) with
// two responses to one item and that item.
struct long_layout_faults {
    std::size_t not_whole = 0;
    std::size_t out_of_range = 0;
    int twice_examinee = 0;
    int twice_item = 0;
    bool any() const { return not_whole || out_of_range || twice_examinee; }
};

// Groups the rows by examinee (rows of one examinee in their order, then
// ordered by item: the order of order(examinee, item, method = "radix"))
// into start (examinees + 1 offsets from 0), item_out and code_out (one
// per row), and tallies the codes per item into tally (items x
// (highest_long_code + 1), column-major, zeroed first). The rows are split
// among the task team's threads; the result does not depend on them. When
// a code is wrong it returns at once with the outputs unspecified; a
// second response to one item is reported after the grouping and the tally.
// Requires: examinee and item within their ranges; outputs of their sizes;
// rows below 2^31.
template <typename Code>
long_layout_faults sort_long_rows(const long_rows<Code>& in, int* start, int* item_out, int* code_out,
                                  double* tally);

}  // namespace quenmire

#endif
