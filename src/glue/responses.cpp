// Responses from the front end: a matrix of table categories, or
// long-format responses, checked against the model; and case weights.
#include <Rcpp.h>

#include <cmath>
#include <string>
#include <vector>

#include "numeric/parallel.h"
#include "numeric/task_team.h"

#include "glue/arguments.h"

namespace quenmire {
namespace glue {

// Long-format responses: examinee n owns entries start[n] ... start[n + 1] - 1
// of `items` (1-based, increasing within an examinee) and `codes` (table
// categories). Every value is checked against the model.
engine::sparse_responses long_responses(const described_model& m, SEXP start, SEXP items,
                                        SEXP codes, SEXP case_weights) {
    if (TYPEOF(start) != INTSXP || TYPEOF(items) != INTSXP || TYPEOF(codes) != INTSXP ||
        TYPEOF(case_weights) != REALSXP)
        refuse("the long-format responses were passed with the wrong types");
    const int* first = INTEGER(start);
    const int* item = INTEGER(items);
    const int* code = INTEGER(codes);
    const R_xlen_t responses = XLENGTH(items);
    const R_xlen_t examinees = XLENGTH(start) - 1;
    if (examinees < 0 || XLENGTH(codes) != responses || first[0] != 0 ||
        first[examinees] != responses)
        refuse("the long-format responses must have one code per item entry and offsets from 0 to their number");
    const int item_count = static_cast<int>(m.description.items.size());
    engine::sparse_responses out;
    out.item_count = item_count;
    out.start.resize(static_cast<std::size_t>(examinees) + 1);
    out.items.resize(static_cast<std::size_t>(responses));
    out.categories.resize(static_cast<std::size_t>(responses));
    out.start[0] = 0;
    for (R_xlen_t n = 0; n < examinees; ++n) {
        if (first[n + 1] < first[n]) refuse("the long-format offsets must not decrease");
        out.start[static_cast<std::size_t>(n) + 1] = static_cast<std::size_t>(first[n + 1]);
        int previous = 0;
        for (int e = first[n]; e < first[n + 1]; ++e) {
            const int i = item[e];
            if (i == NA_INTEGER || i < 1 || i > item_count || i <= previous)
                refuse("examinee " + std::to_string(n + 1) +
                       ": item numbers must lie in 1 ... " + std::to_string(item_count) +
                       " and increase within an examinee");
            previous = i;
            const int k = m.description.items[static_cast<std::size_t>(i - 1)].categories;
            if (code[e] == NA_INTEGER || code[e] < 0 || code[e] >= k)
                refuse("examinee " + std::to_string(n + 1) + ", item " + std::to_string(i) +
                       ": category outside 0 ... " + std::to_string(k - 1));
            out.items[static_cast<std::size_t>(e)] = i - 1;
            out.categories[static_cast<std::size_t>(e)] = static_cast<signed char>(code[e]);
        }
    }
    const R_xlen_t weight_count = XLENGTH(case_weights);
    if (weight_count != 0 && weight_count != examinees)
        refuse("case_weights must have one value per examinee");
    const double* w = REAL(case_weights);
    for (R_xlen_t n = 0; n < weight_count; ++n)
        if (!(w[n] > 0.0) || !std::isfinite(w[n])) refuse("case_weights must be positive and finite");
    out.frequencies.assign(w, w + weight_count);
    return out;
}

// Responses as table categories, NA as missing; codes checked against the
// categories of their items. Blocks of rows go to the threads; the error
// names the first wrong cell in row order, as a serial pass would.
matrix<signed char> response_categories(const described_model& m, Rcpp::IntegerMatrix x) {
    const int items = static_cast<int>(m.description.items.size());
    if (x.ncol() != items) refuse("responses must have one column per item");
    if (x.nrow() < 1) refuse("responses has no rows");
    const int n = x.nrow();
    const int* v = x.begin();
    std::vector<int> limit;
    for (const standard::item_description& item : m.description.items) limit.push_back(item.categories);
    const auto code = [&](int row, int i) { return v[static_cast<std::size_t>(i) * static_cast<std::size_t>(n) + static_cast<std::size_t>(row)]; };
    const auto wrong = [&](int c, int i) { return c != NA_INTEGER && (c < 0 || c >= limit[static_cast<std::size_t>(i)]); };
    constexpr int block_rows = 4096;
    const int blocks = (n + block_rows - 1) / block_rows;
    // First wrong row of each block (n where none).
    std::vector<int> first_wrong(static_cast<std::size_t>(blocks), n);
    // The rows are allocated on this thread: rows allocated by the team's
    // threads come from their own arenas and make the peak larger.
    matrix<signed char> out(n, items);
    // On the core's task team, whose helpers sleep after the loop: an OpenMP
    // team's would spin into the EM iterations that follow.
    quenmire::parallel_for(blocks, static_cast<double>(n) * items, [&](long block) {
        const int b = static_cast<int>(block);
        const int last = std::min(n, (b + 1) * block_rows);
        for (int row = b * block_rows; row < last; ++row) {
            signed char* r = out.rows[static_cast<std::size_t>(row)].data();
            for (int i = 0; i < items; ++i) {
                const int c = code(row, i);
                if (wrong(c, i)) {
                    first_wrong[static_cast<std::size_t>(b)] = std::min(first_wrong[static_cast<std::size_t>(b)], row);
                    continue;
                }
                r[i] = c == NA_INTEGER ? engine::missing_category : static_cast<signed char>(c);
            }
        }
    });
    const int row = *std::min_element(first_wrong.begin(), first_wrong.end());
    if (row < n)
        for (int i = 0; i < items; ++i) {
            const int c = code(row, i);
            if (wrong(c, i))
                refuse("responses[" + std::to_string(row + 1) + ", " + std::to_string(i + 1) + "] is " +
                       std::to_string(c) + ", outside the item's categories 0 ... " +
                       std::to_string(limit[static_cast<std::size_t>(i)] - 1));
        }
    return out;
}

// Case weights, checked: none, or one positive finite weight per row.
std::vector<double> weight_vector(SEXP case_weights, std::size_t rows) {
    Rcpp::NumericVector host_weights(case_weights);
    std::vector<double> w(host_weights.begin(), host_weights.end());
    if (!w.empty() && w.size() != rows) refuse("case_weights must have one value per row");
    for (double v : w)
        if (!(v > 0.0) || !std::isfinite(v)) refuse("case_weights must be positive and finite");
    return w;
}

}  // namespace glue
}  // namespace quenmire
