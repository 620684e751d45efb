// S-X2's summed-score tables for the front end (numeric/summed_scores.h):
// the items' category probabilities at the grid's nodes, as the kinds gave
// them to R, in; each item's joint model weights and observed weights per
// summed score and category out.
#include <Rcpp.h>

#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "numeric/summed_scores.h"
#include "routines.h"

namespace {

// Throws instead of calling R's own error function, so the vectors and R objects alive in the
// callers are destroyed on the way out. The exported wrappers at the end turn the exception into
// an R error, so a call must always run beneath one of them.
[[noreturn]] void refuse(const std::string& message) { throw std::invalid_argument(message); }

// Copies a flat vector that is already column by column, R's own layout. With 3 rows and 2
// columns, values[3] lands in row 0 of column 1. No sizes are compared here, so the caller must
// pass exactly rows * columns values.
Rcpp::NumericMatrix as_matrix(const std::vector<double>& values, int rows, int columns) {
    Rcpp::NumericMatrix out(rows, columns);
    std::copy(values.begin(), values.end(), out.begin());
    return out;
}

// probabilities: a list of nodes x K_i matrices; density: one weight per
// node; scores: a rows x items integer matrix of item scores 0 .. K_i - 1,
// no NA; weights: one per row.
SEXP sx2_tables(SEXP probabilities_, SEXP density_, SEXP scores_, SEXP weights_) {
    Rcpp::List probabilities(probabilities_);
    Rcpp::NumericVector density(density_);
    Rcpp::IntegerMatrix scores(scores_);
    Rcpp::NumericVector weights(weights_);
    const int items = static_cast<int>(probabilities.size());
    if (items < 1) refuse("probabilities must hold one matrix per item");
    if (scores.ncol() != items) refuse("scores must have one column per item");
    if (weights.size() != scores.nrow()) refuse("weights must have one value per row of scores");
    quenmire::item_score_probabilities p;
    // The length of density sets the node count, and each item's matrix is then held to it.
    p.nodes = static_cast<int>(density.size());
    // p stores bare pointers into the matrices. A matrix that had to be coerced to double is a new
    // R object that nothing else refers to, so kept holds it against garbage collection until the
    // tables are computed. Growing kept does not move the numbers, because copies of an Rcpp
    // matrix share one R object.
    std::vector<Rcpp::NumericMatrix> kept;
    for (int i = 0; i < items; ++i) {
        Rcpp::NumericMatrix m(static_cast<SEXP>(probabilities[i]));
        if (m.nrow() != p.nodes) refuse("probabilities[[" + std::to_string(i + 1) + "]] must have one row per node");
        if (m.ncol() < 2) refuse("probabilities[[" + std::to_string(i + 1) + "]] must have at least 2 categories");
        kept.push_back(m);
        p.probabilities.push_back(kept.back().begin());
        p.categories.push_back(m.ncol());
    }
    const long rows = scores.nrow();
    const int* s = scores.begin();
    // Each score is checked before the tables are built. An item with 3 categories accepts 0, 1
    // and 2; a 3 is refused with its row and column counted from 1.
    for (int i = 0; i < items; ++i)
        for (long n = 0; n < rows; ++n) {
            // Scores lie column by column: with 4 rows, row 1 of item 2 (both from 0) is at 2 * 4
            // + 1 = 9. The product is formed in std::size_t because rows times items can exceed
            // the range of int.
            const int v = s[static_cast<std::size_t>(i) * static_cast<std::size_t>(rows) + static_cast<std::size_t>(n)];
            if (v == NA_INTEGER || v < 0 || v >= p.categories[static_cast<std::size_t>(i)])
                refuse("scores[" + std::to_string(n + 1) + ", " + std::to_string(i + 1) + "] is outside the item's scores 0 ... " +
                       std::to_string(p.categories[static_cast<std::size_t>(i)] - 1));
        }
    const quenmire::score_tables t = quenmire::item_score_tables(p, density.begin(), s, rows, weights.begin());
    Rcpp::List joint(items), observed(items);
    for (int i = 0; i < items; ++i) {
        const int k = p.categories[static_cast<std::size_t>(i)];
        // One row per summed score 0 ... top, hence top + 1 rows; row r in R is the summed score r
        // - 1.
        joint[i] = as_matrix(t.joint[static_cast<std::size_t>(i)], t.top + 1, k);
        observed[i] = as_matrix(t.observed[static_cast<std::size_t>(i)], t.top + 1, k);
    }
    return Rcpp::List::create(Rcpp::Named("joint") = joint, Rcpp::Named("observed") = observed);
}

// probabilities: a list of nodes x K_i matrices. Returns the nodes x (1 +
// sum (K_i - 1)) likelihoods of the summed scores.
SEXP summed_score_likelihood(SEXP probabilities_, SEXP nodes_) {
    Rcpp::List probabilities(probabilities_);
    const int nodes = Rcpp::as<int>(nodes_);
    quenmire::item_score_probabilities p;
    p.nodes = nodes;
    // Owns the matrices whose storage p points into, as in sx2_tables(), and must outlive the call
    // below.
    std::vector<Rcpp::NumericMatrix> kept;
    std::vector<int> items;
    for (R_xlen_t i = 0; i < probabilities.size(); ++i) {
        Rcpp::NumericMatrix m(static_cast<SEXP>(probabilities[i]));
        if (m.nrow() != nodes || m.ncol() < 2)
            refuse("probabilities[[" + std::to_string(i + 1) + "]] must have one row per node and at least 2 categories");
        kept.push_back(m);
        p.probabilities.push_back(kept.back().begin());
        p.categories.push_back(m.ncol());
        // The list names each item by its 0-based position, so the likelihood covers the whole
        // test.
        items.push_back(static_cast<int>(i));
    }
    std::vector<double> out;
    quenmire::summed_score_likelihood(p, items, out);
    // The column count is recovered from the length of the result: 41 nodes and three items of 3
    // categories give 41 * 7 values, and 287 / 41 = 7 = 1 + 2 + 2 + 2. The divisor falls back to 1
    // so that zero nodes do not divide by zero.
    return as_matrix(out, nodes, static_cast<int>(out.size() / static_cast<std::size_t>(nodes > 0 ? nodes : 1)));
}

// A score_groups as R matrices (groups x K, NA where a category is no
// cell) and the groups' lowest and highest scores and sizes.
Rcpp::List groups_list(const quenmire::score_groups& g, int k) {
    const int n = static_cast<int>(g.count());
    Rcpp::NumericMatrix observed(n, k), expected(n, k);
    Rcpp::LogicalMatrix possible(n, k);
    for (int r = 0; r < n; ++r)
        for (int c = 0; c < k; ++c) {
            // The flag decides all three outputs, so NA marks a category that is no cell, while a
            // count of 0 stays a real cell.
            const bool cell = g.possible[static_cast<std::size_t>(r)][static_cast<std::size_t>(c)] != 0;
            possible(r, c) = cell;
            observed(r, c) = cell ? g.observed[static_cast<std::size_t>(r)][static_cast<std::size_t>(c)] : NA_REAL;
            expected(r, c) = cell ? g.expected[static_cast<std::size_t>(r)][static_cast<std::size_t>(c)] : NA_REAL;
        }
    return Rcpp::List::create(Rcpp::Named("observed") = observed, Rcpp::Named("expected") = expected,
                              Rcpp::Named("possible") = possible,
                              Rcpp::Named("low") = Rcpp::IntegerVector(g.low.begin(), g.low.end()),
                              Rcpp::Named("high") = Rcpp::IntegerVector(g.high.begin(), g.high.end()),
                              Rcpp::Named("size") = Rcpp::IntegerVector(g.size.begin(), g.size.end()));
}

double minimum_count(SEXP min_expected_) {
    const double m = Rcpp::as<double>(min_expected_);
    // Written as !(m >= 0.0) so that NaN and R's NA, which fail every comparison, are refused too;
    // infinity passes that test and needs the second one. Zero is allowed.
    if (!(m >= 0.0) || !std::isfinite(m)) refuse("min_expected must be a finite number of at least 0");
    return m;
}

// joint, observed: lists of (top + 1) x K_i matrices (sx2_tables());
// tails: the tails rule, else the sequential one.
SEXP sx2_merged(SEXP joint_, SEXP observed_, SEXP min_expected_, SEXP tails_) {
    Rcpp::List joint(joint_), observed(observed_);
    const double m = minimum_count(min_expected_);
    const bool tails = Rcpp::as<bool>(tails_);
    if (observed.size() != joint.size()) refuse("joint and observed must hold one table per item");
    Rcpp::List out(joint.size());
    for (R_xlen_t i = 0; i < joint.size(); ++i) {
        Rcpp::NumericMatrix j(static_cast<SEXP>(joint[i])), o(static_cast<SEXP>(observed[i]));
        // The merge receives two bare pointers but only one shape, that of joint, so a smaller
        // observed table would be read past its end.
        if (j.nrow() != o.nrow() || j.ncol() != o.ncol() || j.ncol() < 2)
            refuse("joint[[" + std::to_string(i + 1) + "]] and observed[[" + std::to_string(i + 1) + "]] must be tables of one shape");
        out[i] = groups_list(quenmire::merged_score_table(j.begin(), o.begin(), j.nrow(), j.ncol(), m, tails), j.ncol());
    }
    return out;
}

// observed, expected: groups x K; possible: groups x K logical; scores: one
// integer per group.
SEXP merge_groups(SEXP observed_, SEXP expected_, SEXP possible_, SEXP scores_, SEXP min_expected_, SEXP tails_) {
    Rcpp::NumericMatrix observed(observed_), expected(expected_);
    Rcpp::LogicalMatrix possible(possible_);
    Rcpp::IntegerVector scores(scores_);
    const int n = observed.nrow(), k = observed.ncol();
    if (expected.nrow() != n || expected.ncol() != k || possible.nrow() != n || possible.ncol() != k || scores.size() != n)
        refuse("observed, expected, possible and scores must have one row (value) per group");
    // Each input row starts as a group of its own: low and high both equal its score and its size
    // is 1. The six vectors are filled together and must stay of equal length.
    quenmire::score_groups g;
    for (int r = 0; r < n; ++r) {
        std::vector<double> o(static_cast<std::size_t>(k)), e(static_cast<std::size_t>(k));
        std::vector<char> p(static_cast<std::size_t>(k));
        for (int c = 0; c < k; ++c) {
            o[static_cast<std::size_t>(c)] = observed(r, c);
            e[static_cast<std::size_t>(c)] = expected(r, c);
            // Compared with TRUE because a logical NA is a nonzero integer in R; this way NA
            // counts as not possible.
            p[static_cast<std::size_t>(c)] = possible(r, c) == TRUE;
        }
        g.observed.push_back(o);
        g.expected.push_back(e);
        g.possible.push_back(p);
        g.low.push_back(scores[r]);
        g.high.push_back(scores[r]);
        g.size.push_back(1);
    }
    // Merges g in place, so the number of groups has to be read again afterwards. Both options are
    // converted, and a bad minimum refused, before the merge begins.
    quenmire::merge_score_groups(g, minimum_count(min_expected_), Rcpp::as<bool>(tails_));
    // The merged rows as they are (no cell is merged within a group here).
    const int m = static_cast<int>(g.count());
    Rcpp::NumericMatrix o(m, k), e(m, k);
    Rcpp::LogicalMatrix p(m, k);
    for (int r = 0; r < m; ++r)
        for (int c = 0; c < k; ++c) {
            o(r, c) = g.observed[static_cast<std::size_t>(r)][static_cast<std::size_t>(c)];
            e(r, c) = g.expected[static_cast<std::size_t>(r)][static_cast<std::size_t>(c)];
            p(r, c) = g.possible[static_cast<std::size_t>(r)][static_cast<std::size_t>(c)] != 0;
        }
    return Rcpp::List::create(Rcpp::Named("observed") = o, Rcpp::Named("expected") = e, Rcpp::Named("possible") = p,
                              Rcpp::Named("low") = Rcpp::IntegerVector(g.low.begin(), g.low.end()),
                              Rcpp::Named("high") = Rcpp::IntegerVector(g.high.begin(), g.high.end()),
                              Rcpp::Named("size") = Rcpp::IntegerVector(g.size.begin(), g.size.end()));
}

// The cells of one group's expected counts, 1-based.
SEXP cells_of(SEXP expected_, SEXP min_expected_) {
    Rcpp::NumericVector expected(expected_);
    const std::vector<std::vector<int>> cells =
        quenmire::category_cells(std::vector<double>(expected.begin(), expected.end()), minimum_count(min_expected_));
    Rcpp::List out(static_cast<R_xlen_t>(cells.size()));
    for (std::size_t c = 0; c < cells.size(); ++c) {
        Rcpp::IntegerVector v(cells[c].begin(), cells[c].end());
        // Shifts the 0-based categories to R's numbering: a cell holding 0 and 1 is returned as 1
        // and 2.
        out[static_cast<R_xlen_t>(c)] = v + 1;
    }
    return out;
}

}  // namespace

// The macros in each wrapper catch C++ exceptions, which must not cross into R's C code, and raise
// them as R errors.
RcppExport SEXP Quenmire_sx2_tables(SEXP probabilities, SEXP density, SEXP scores, SEXP weights) {
    BEGIN_RCPP
    return sx2_tables(probabilities, density, scores, weights);
    END_RCPP
}

// The node count is its own argument because there is no density here to take it from.
RcppExport SEXP Quenmire_summed_score_likelihood(SEXP probabilities, SEXP nodes) {
    BEGIN_RCPP
    return summed_score_likelihood(probabilities, nodes);
    END_RCPP
}

// Takes the two lists that Quenmire_sx2_tables returns. Those do not depend on min_expected or
// tails, so R can merge again under another rule without recomputing them.
RcppExport SEXP Quenmire_sx2_merged(SEXP joint, SEXP observed, SEXP min_expected, SEXP tails) {
    BEGIN_RCPP
    return sx2_merged(joint, observed, min_expected, tails);
    END_RCPP
}

// For groups that R already holds as matrices, where Quenmire_sx2_merged starts from the joint and
// observed tables.
RcppExport SEXP Quenmire_merge_score_groups(SEXP observed, SEXP expected, SEXP possible, SEXP scores,
                                            SEXP min_expected, SEXP tails) {
    BEGIN_RCPP
    return merge_groups(observed, expected, possible, scores, min_expected, tails);
    END_RCPP
}

RcppExport SEXP Quenmire_category_cells(SEXP expected, SEXP min_expected) {
    BEGIN_RCPP
    return cells_of(expected, min_expected);
    END_RCPP
}
