// One polytomous (graded response) estimation run: set-up, EM algorithm,
// log-likelihood and latent trait estimates.
#ifndef QUENMIRE_POLYTOMOUS_ESTIMATION_H
#define QUENMIRE_POLYTOMOUS_ESTIMATION_H

#include <vector>

#include "engine/em.h"
#include "matrix.h"
#include "polytomous/estimation_data.h"

namespace quenmire {
namespace polytomous {


// Starting slope of an item whose responses all fall into one category in a
// one-dimensional two-parameter model: such an item has no boundary to take
// a slope estimate from, and 1 is the neutral slope.
constexpr double single_category_slope = 1.0;

class estimation {
public:
    unsigned iterations = 0;  // completed EM iterations
    double epsilon = 0.0;     // convergence tolerance of Max-Change
    engine::stop_reason stop = engine::stop_reason::iteration_limit;
    estimation_data data;

    // Builds the run:
    //  1. if any response is 0, every response is increased by 1 in the
    //     caller's matrix (categories are then coded 1 ... K);
    //  2. the distinct rows become `patterns` in ascending signed-byte
    //     lexicographic order, with frequencies sum(1 / w) over their rows
    //     (an empty `row_weights` is replaced in the caller's object by N ones);
    //  3. categories[i] = the largest response of item i;
    //  4. nodes and weights are stored and the work tables sized;
    //  5. model_code 1 makes a onepl model, any other value a twopl model;
    //  6. with dims > 1 and exactly dims fixed item numbers (1-based), those
    //     items are held fixed;
    //  7. starting values are loaded from `start` when it has at least two
    //     rows, else built from the responses.
    // Requires: `responses` outlives the estimation.
    // Throws: std::invalid_argument for dims = 0, no response rows, rows of
    // unequal length, negative responses, a response of 127 in data that
    // must be shifted, a non-empty row_weights whose length is not N, a
    // weight count that differs from the node count, a node row whose length
    // is not dims, or fixed item numbers outside 1 ... I (the caller's matrix
    // is left unchanged then); std::out_of_range for a `start` matrix with
    // too few rows or too short rows; std::bad_alloc.
    estimation(matrix<signed char>& responses, unsigned int dims, int model_code, double epsilon,
               matrix<double> nodes, std::vector<double> weights,
               std::vector<double>& row_weights, std::vector<int> fixed_item_numbers,
               const matrix<double>& start);
    estimation(const estimation&) = delete;
    estimation& operator=(const estimation&) = delete;
    virtual ~estimation();

    // Sizes the published `r` (G matrices, row i with K_i zeros), the flat
    // item-major tables and the scratch flags, all zero.
    void allocate_work();

    // Slot 0 of zeta from the responses: for each item, the K_i - 1 boundary
    // indicators "response > b + 1" are treated as dichotomous items and
    // their starting slopes A_b and intercepts T_b computed. d = 1: the
    // intercepts are T_b and (two-parameter model) the slope is mean(A), or
    // single_category_slope when the item has one category; the item with
    // the most categories (the first such) is held fixed. d > 1: the
    // intercepts are T_b, the slopes 1; the default anchors are held fixed
    // unless fixed items were given, and the k-th fixed item keeps only its
    // slope on dimension k. Slots 1 and 2 are cleared, loglik reset and
    // iterations set to 0.
    void build_start_values();

    // Slot 0 of zeta from `start`, one row per item. Two-parameter model:
    // row i holds dims slopes then K_i - 1 intercepts. One-parameter model:
    // when the first row has dims + K - 1 columns (K the largest category
    // count) the matrix is read in the result layout, whose first dims
    // columns (1.0) are skipped; otherwise the intercepts are read from
    // column 0. Columns beyond the vector length are ignored. Then, when no
    // item is held fixed, the default anchors are; the anchor slope rule of
    // build_start_values is applied; slots 1 and 2 are cleared, loglik reset
    // and iterations set to 0.
    // Throws: std::out_of_range (standard message) when start has fewer than
    // I rows or a row is too short.
    void load_start_values(const matrix<double>& start);

    // EM algorithm: E-step, M-step, Ramsay acceleration after iterations 2,
    // 5, 8, ..., until Max-Change < epsilon, Max-Change is NaN, or
    // engine::default_max_iterations. Afterwards the estimates are slot (iterations mod 3) of
    // zeta and `r` holds the expected counts of the last E-step. With
    // `verbose` progress is printed to standard output.
    // Throws: whatever the E-step or M-step throws.
    void em(bool verbose);

    unsigned get_iterations() const { return iterations; }

    // Marginal log-likelihood sum_l f_l log sum_g w_g prod_i P_{g,i,c_li} of
    // the parameters in slot (iterations mod 3), computed once and cached in
    // data.loglik (see log_likelihood.h).
    double log_likelihood();

    // Expected a posteriori latent traits, one per pattern (per response row
    // with by_individuals), from an E-step on the current parameters.
    void eap_latent_traits(bool by_individuals);

    // Maximum a posteriori latent traits, one per pattern (per response row
    // with by_individuals): each search starts from the pattern's EAP
    // estimate; whatever latent_traits held before is discarded.
    // Throws: dlib::error when the posterior is not finite at a visited point.
    void map_latent_traits(bool by_individuals);

    // Replaces the s per-pattern estimates by N per-row estimates.
    void expand_to_individuals();

    // Log posterior of one pattern, the objective of the MAP search
    // (defined in latent_traits.h).
    class posterior;
};

}  // namespace polytomous
}  // namespace quenmire

#endif
