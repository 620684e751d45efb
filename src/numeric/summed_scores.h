// Summed-score tables of S-X2: for every item, the model's joint weight of
// each summed score and each of the item's categories (the item's
// probability times the Lord-Wingersky likelihood of the other items'
// summed score, integrated over the grid), and the observed weights of the
// same cells. The tables read category probabilities alone, whatever the
// items' formulas.
#ifndef QUENMIRE_NUMERIC_SUMMED_SCORES_H
#define QUENMIRE_NUMERIC_SUMMED_SCORES_H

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

}  // namespace quenmire

#endif
