// State of one dichotomous estimation run.
#ifndef QUENMIRE_DICHOTOMOUS_ESTIMATION_DATA_H
#define QUENMIRE_DICHOTOMOUS_ESTIMATION_DATA_H

#include <map>
#include <memory>
#include <set>
#include <vector>

#include "dichotomous/model.h"
#include "matrix.h"
#include "numeric/pattern_table.h"
#include "numeric/types.h"

namespace quenmire {
namespace dichotomous {

// The log-likelihood cache holds this value until it has been computed.
constexpr double loglik_not_computed = -2147483647.0;

// Notation: N response rows, I items, d dimensions, G nodes, s patterns.
// The work tables are flat and laid out for the E-step's inner loops:
// item-major tables (I x G) keep one item's values over all nodes contiguous,
// and the posterior is pattern-major (s x G).
class estimation_data {
public:
    matrix<signed char>* responses = nullptr;  // N x I, borrowed
    matrix<int> correct_items;                 // s rows: items answered non-zero
    int dims = 0;
    matrix<signed char> patterns;              // s x I, in pattern_rows order
    std::vector<double> frequencies;           // s: sum of 1/w over the rows
    int examinees = 0;
    int pattern_count = 0;
    int item_count = -1;                       // -1 without rows
    int node_count = 0;
    matrix<double> nodes;                      // G x d
    std::vector<double> weights;               // G
    std::vector<double> r;                     // I x G: expected correct responses
    std::vector<double> probabilities;         // I x G: P of a correct response
    std::vector<double> complements;           // I x G: 1 - P
    std::vector<double> log_probabilities;     // I x G: log P
    std::vector<double> log_complements;       // I x G: log(1 - P)
    std::vector<double> node_posterior;        // s x G: posterior of each node per pattern
    std::vector<double> f;                     // G: expected examinees per node
    std::set<int> fixed_items;                 // 0-based items held at their start values
    std::unique_ptr<dichotomous::model> model;
    double loglik = loglik_not_computed;
    parameter_history zeta;
    pattern_map pattern_rows;
    std::vector<column_vector> latent_traits;
    matrix<double> prior_means;                // Bayesian mode: I rows of prior means
    bool fixed_guessing = false;

    estimation_data() = default;
    explicit estimation_data(int dims) : dims(dims) {}
    virtual ~estimation_data() = default;

    // r_gj and f_g as the E-step left them.
    double r_at(int node, int item) const {
        return r[static_cast<std::size_t>(item) * node_count + node];
    }
};

}  // namespace dichotomous
}  // namespace quenmire

#endif
