// One estimation run for dichotomous items: set-up, EM, log-likelihood and
// latent traits.
#ifndef QUENMIRE_DICHOTOMOUS_ESTIMATION_H
#define QUENMIRE_DICHOTOMOUS_ESTIMATION_H

#include <vector>

#include "dichotomous/estimation_data.h"
#include "engine/em.h"

namespace quenmire {
namespace dichotomous {

// Starting guessing parameter on the logit scale (numeric/item_formulas.h).
using quenmire::start_guessing_logit;

class estimation {
public:
    unsigned iterations = 0;
    double epsilon = 0.0;
    engine::stop_reason stop = engine::stop_reason::iteration_limit;
    estimation_data data;

    // Builds the pattern table, work arrays, model, fixed items and starting
    // values. `responses` is borrowed and must outlive the estimation; an
    // empty `row_weights` is replaced by N ones.
    // Requires: the arguments have been validated (sizes fit, item numbers in
    // 1..I, positive finite row weights, at least one row, item and node).
    // Throws: std::out_of_range (range-check message) for a `start` matrix
    // too small for the model; std::bad_alloc.
    estimation(matrix<signed char>& responses, unsigned int dims, int model_code,
               double epsilon, matrix<double> nodes, std::vector<double> weights,
               std::vector<double>& row_weights, std::vector<int> fixed_item_numbers,
               const matrix<double>& start, bool bayesian_mode, bool fixed_guessing);
    virtual ~estimation() = default;

    // Runs EM until the largest parameter change is below epsilon (or NaN),
    // or engine::default_max_iterations; Ramsay acceleration after
    // iterations 2, 5, 8, ...
    // Ensures: the estimates are in slot iterations mod 3 of data.zeta.
    void em(bool verbose);
    unsigned get_iterations() const { return iterations; }

    // Marginal log-likelihood of the current parameters; computed once and cached.
    double log_likelihood();

    // Installs item parameters in the result layout (row i: d slopes,
    // intercept, guessing probability) as slot 0.
    // Throws: std::out_of_range when `start` is too small.
    void load_start_values(const matrix<double>& start);

    // EAP estimate of every pattern; with by_individuals, one per response row.
    void eap_latent_traits(bool by_individuals);
    // MAP estimate of every pattern, searched from latent_traits.
    // Requires: latent_traits holds at least s vectors of d entries.
    // Throws: std::invalid_argument otherwise; dlib::error for a non-finite posterior.
    void map_latent_traits(bool by_individuals);
    // Replaces the per-pattern estimates by one per response row.
    void expand_to_individuals();

private:
    void build_start_values();
    long zeta_length() const;
    void fill_default_anchors();
    void bayesian_completion();
};

}  // namespace dichotomous
}  // namespace quenmire

#endif
