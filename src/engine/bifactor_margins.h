// Second moments of the univariate and bivariate margins of a model under
// the bifactor reduction (engine/bifactor.h), for the limited-information
// statistics. A margin is the mean of f(y_i), or of g(y_i) h(y_j), over
// the examinees; for one examinee the cross moment of two margins is the
// mean of a product of at most four item functions. Given the general
// traits the specific traits are independent, and given all traits the
// items are, so
//   E[u_a u_b] = sum_g w_g prod_s [ sum_t v_st prod_{i on s} E_i(g, t) ]
//                          prod_{general-only i} E_i(g),
// where E_i is the item's conditional mean of its function in the product
// (the product of the two functions where a and b share the item). The
// product grid of the same points gives the same sum, term by term.
#ifndef QUENMIRE_ENGINE_BIFACTOR_MARGINS_H
#define QUENMIRE_ENGINE_BIFACTOR_MARGINS_H

#include <array>
#include <vector>

namespace quenmire {
namespace engine {

struct margin_moment_problem {
    int general_nodes = 0;                // Gg
    int specific_nodes = 0;               // Q
    std::vector<double> general_weights;  // Gg
    // S x Q: specific dimension s's weights from s * Q on.
    std::vector<double> specific_weights;
    // Per item its specific dimension 0 ... S - 1, or -1 for general only.
    std::vector<int> item_specific;
    // Per item: its category probabilities at the G = Gg * Q reduced nodes
    // (category c from c * G on) and its function table (categories x
    // functions, function f from f * K on).
    std::vector<std::vector<double>> probabilities;
    std::vector<std::vector<double>> functions;
    std::vector<int> categories;
    // Per margin: item, function, second item (-1: a univariate margin)
    // and its function, 0-based.
    std::vector<std::array<int, 4>> margins;
};

// E[u_a u_b] for every pair of margins (M x M, row-major, symmetric).
// Requires: a problem whose sizes agree (checked by the driver).
std::vector<double> margin_second_moments(const margin_moment_problem& p);

}  // namespace engine
}  // namespace quenmire

#endif
