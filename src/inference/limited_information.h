// The pieces of the limited-information statistics (M2, M2*, C2) that cost
// the most: the covariance matrix of the margins for one examinee, from the
// items' category probabilities at the grid's nodes, the weighted
// contingency tables of every pair of items, and the quadratic form of the
// residuals through a Cholesky factor of that covariance. They read
// category probabilities and response codes alone, whatever the items'
// formulas.
#ifndef QUENMIRE_INFERENCE_LIMITED_INFORMATION_H
#define QUENMIRE_INFERENCE_LIMITED_INFORMATION_H

#include <vector>

namespace quenmire {
namespace inference {

// Which margins are taken. Each margin is the mean of f(y_i) for a column f
// of item i's F (a univariate margin, second_item < 0), or of g(y_i) h(y_j)
// for a column g of item i's G and h of item j's G (a bivariate margin of
// the pair i < j). F and G are K_i x r_i and K_i x t_i, column major: the
// value of a function at category c (scoring c points) is in row c.
struct margin_design {
    int nodes = 0;
    // Item i's category c at node g: probabilities[i][c * nodes + g].
    std::vector<const double*> probabilities;
    std::vector<int> categories;
    std::vector<std::vector<double>> f, g;
    std::vector<int> f_columns, g_columns;
    // One entry per margin, 0-based: its item(s) and function columns.
    std::vector<int> first_item, first_column, second_item, second_column;
    int margins() const { return static_cast<int>(first_item.size()); }
};

// The margins' covariance for one examinee under the model, into xi (M x M,
// column major, both triangles): the covariance of their values at the nodes
// under `density` (which sums to 1) plus the mean of their covariances
// within a node, where the items are independent.
// Requires: density has design.nodes values; every margin's items and
// columns lie in range and a bivariate margin's first item is below its
// second.
void margin_covariance(const margin_design& design, const double* density, double* xi);

// The weighted contingency table of every pair of items: with offsets
// o_i = K_1 + ... + K_{i-1}, entry (o_i + c, o_j + d) of the (sum K) x (sum
// K) matrix `tables` (column major) is the summed weight of the rows with
// response c to item i and d to item j, and its diagonal block of item i
// holds the summed weights of its categories on the diagonal (zeros
// elsewhere). `codes` is rows x items column major, 0 .. K_i - 1, negative
// where missing. Deterministic whatever the team (each task owns the row
// blocks of its items).
void pair_tables(const int* codes, long rows, const double* weights, const std::vector<int>& categories,
                 double* tables);

// e' C e with C = Xi^-1 - Xi^-1 D (D' Xi^-1 D)^-1 D' Xi^-1 for the n x n
// covariance xi and the n x q Jacobian delta (both column major), through
// the Cholesky factor L of xi: the squared length of L^-1 e after its
// projection on the columns of L^-1 D is removed. A column of L^-1 D whose
// part not spanned by those before it is below 1e-7 of its length does not
// count, as in R's qr(). Returns false, with xi, delta and residual changed,
// when xi is not positive definite or its factor's diagonal spans more than
// a factor of 1e6 (a nearly singular xi, for which the caller takes another
// route).
bool cholesky_quadratic_form(int n, int q, double* xi, double* delta, double* residual, double& value);

// The lower Cholesky factor of the n x n symmetric matrix a (column major;
// its lower triangle is read and overwritten, its upper one left undefined).
// Returns false when a is not positive definite.
bool cholesky_lower(int n, double* a);

}  // namespace inference
}  // namespace quenmire

#endif
