// Summed-score tables of S-X2: for every item, the model's joint weight of
// each summed score and each of the item's categories (the item's
// probability times the Lord-Wingersky likelihood of the other items'
// summed score, integrated over the grid), and the observed weights of the
// same cells. The tables read category probabilities alone, whatever the
// items' formulas.
#ifndef QUENMIRE_NUMERIC_SUMMED_SCORES_H
#define QUENMIRE_NUMERIC_SUMMED_SCORES_H

#include <cstddef>
#include <vector>

namespace quenmire {

// The items' category probabilities at the nodes: item i's category c at
// node g is probabilities[i][c * nodes + g] (a nodes x categories[i] column
// major matrix); category c scores c points.
struct item_score_probabilities {
    int nodes = 0;
    std::vector<const double*> probabilities;
    std::vector<int> categories;
};

// Lord-Wingersky recursion over `items` (indices into p): the likelihood of
// every summed score s = 0 .. sum (K_i - 1) at every node, in out[s * nodes
// + g]. The items are added in the order given; each entry adds its terms
// in category order.
void summed_score_likelihood(const item_score_probabilities& p, const std::vector<int>& items,
                             std::vector<double>& out);

// The S-X2 tables of every item, each (top + 1) x K_i column major with
// top = sum over the items of (K_i - 1):
//   joint[i][c * (top + 1) + s] = sum_g density_g P_ic(g) L_rest(s - c | g),
// L_rest the summed-score likelihood of the other items (0 where s - c is
// outside its range), and observed[i] the summed weights of the rows whose
// total score is s and whose response to item i is c.
// Requires: density has p.nodes values; scores is rows x items column major,
// every entry in 0 .. K_i - 1; weights has `rows` values. Items run on the
// task team.
struct score_tables {
    int top = 0;
    std::vector<std::vector<double>> joint;
    std::vector<std::vector<double>> observed;
};
score_tables item_score_tables(const item_score_probabilities& p, const double* density,
                               const int* scores, long rows, const double* weights);

// Score groups of an S-X2 table: per group its observed and expected
// counts and which of the item's K categories can occur (K values each),
// and the lowest and highest summed score it holds and how many.
struct score_groups {
    std::vector<std::vector<double>> observed, expected;
    std::vector<std::vector<char>> possible;
    std::vector<int> low, high, size;
    std::size_t count() const { return observed.size(); }
};

// Adjacent categories merged into cells: while some cell's expected count
// is below min_expected, the smallest cell (the first on a tie) joins its
// smaller neighbour (the lower one on a tie). Returns the cells as indices
// into `expected`, in order.
std::vector<std::vector<int>> category_cells(const std::vector<double>& expected, double min_expected);

// Adjacent groups merged until every group keeps at least two cells with
// an expected count of at least min_expected once its sparse categories
// are merged (two categories: both expected counts reach min_expected).
// The sequential rule (tails false) takes the short group with the lowest
// scores, again and again: at an end it joins its only neighbour,
// elsewhere the neighbour with fewer examinees (the lower on a tie). The
// tails rule first lets the lowest group join the next while it falls
// short, then the highest the one below, and then goes on as the
// sequential rule. Sums over categories add in long double, in order.
void merge_score_groups(score_groups& groups, double min_expected, bool tails);

// One item's S-X2 table (lines x K, column major; joint and observed as
// item_score_tables gives them) with its sparse cells merged: expected
// counts scaled to each summed score's examinees, the scores where the
// item's response is determined left out (and, under the tails rule, the
// scores nobody obtained, which the sequential rule takes along while it
// merges), groups merged by merge_score_groups, groups left empty dropped,
// and within each group its categories merged into cells of at least
// min_expected: a cell's counts in the column of its lowest category, the
// other categories of the cell not possible.
score_groups merged_score_table(const double* joint, const double* observed, int lines, int k,
                                double min_expected, bool tails);

}  // namespace quenmire

#endif
