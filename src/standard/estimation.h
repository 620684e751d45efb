// One estimation of the standard routines: the engine on a model
// description, with missing responses left out of the likelihood.
#ifndef QUENMIRE_STANDARD_ESTIMATION_H
#define QUENMIRE_STANDARD_ESTIMATION_H

#include <cstddef>
#include <functional>
#include <memory>
#include <random>
#include <vector>

#include "engine/em.h"
#include "engine/exact_counts.h"
#include "engine/latent_distribution.h"
#include "engine/latent_regression.h"
#include "engine/latent_traits.h"
#include "engine/state.h"
#include "inference/information.h"
#include "matrix.h"
#include "standard/description.h"
#include "standard/family.h"
#include "standard/mhrm.h"
#include "standard/trait_expansion.h"

namespace quenmire {
namespace standard {

// The groups of examinees and their latent distribution. No groups in the
// distribution: one group, on the grid's own weights, nothing estimated.
struct latent_setup {
    std::vector<int> row_groups;                // per response row, 0 ... groups - 1; empty: one group
    engine::latent_distribution distribution;  // its start and free entries
    // A latent regression of the trait means on covariates (one row of
    // covariates per response row); inactive: none. The groups' means are
    // then held at 0 and every response row is a pattern of its own.
    engine::latent_regression regression;
    // EM moves the items to the trait's posterior moments after every
    // M-step (standard/trait_expansion.h) where that keeps the model: with
    // no latent distribution and no regression.
    bool expand_trait = false;
};

class estimation {
public:
    engine::state data;
    model_description description;
    unsigned iterations = 0;
    engine::stop_reason stop = engine::stop_reason::iteration_limit;
    double last_change = 0.0;

    // responses: N x I categories 0 ... K_i - 1, or engine::missing_category
    // (released once the pattern table is built);
    // case_weights: empty or one positive weight per row; start: one
    // parameter vector per item in the layout of its kind (probability
    // entries as logits), shared entries equal; nodes (G x d) and weights (G) the latent
    // distribution.
    // Requires: checked by the driver (sizes, codes below K_i, finite start).
    // latent: the groups and the latent distribution; with one, the node
    // weights come from its density and EM estimates its free entries.
    estimation(matrix<signed char> responses, const std::vector<double>& case_weights,
               model_description description, const std::vector<column_vector>& start,
               matrix<double> nodes, std::vector<double> weights, latent_setup latent = {});
    // The same on the sparse layout: one pattern per examinee of
    // `responses` (categories 0 ... K_i - 1), frequencies as its case
    // weights; latent.row_groups has one group per examinee. With no
    // examinee at all the estimation only runs M-steps from counts
    // gathered elsewhere (em_from).
    estimation(engine::sparse_responses responses, model_description description,
               const std::vector<column_vector>& start, matrix<double> nodes,
               std::vector<double> weights, latent_setup latent = {});
    estimation(const estimation&) = delete;
    estimation& operator=(const estimation&) = delete;

    // Takes another description of the same items, parameters, node
    // weights, latent setup and case weights over the pattern table and
    // tables already built, as if the estimation had been constructed with
    // them: what a fitted model does for its standard errors, scores and
    // information without building its tables again. A bifactor reduction
    // is left to be attached again.
    // Requires: a matrix estimation; `d` has the items' kinds and
    // categories of the first; weights one per node; `latent` groups the
    // rows as the first did (the same row groups when there are several
    // groups, and a regression exactly when the first had one);
    // case_weights empty or one per row; start as for the constructor.
    void redescribe(model_description d, const std::vector<column_vector>& start,
                    std::vector<double> weights, latent_setup latent,
                    const std::vector<double>& case_weights);

    // Frees the work tables that the E-steps size again when they need
    // them: for an estimation kept between routines.
    void release_work_tables();

    // EM from the starting values until Max-Change over the free
    // parameters is below tol, max_iterations, a non-finite change or an
    // interrupt reported by the progress hook, accelerated by squared
    // extrapolation.
    template <typename Progress>
    void em(double tol, unsigned max_iterations, Progress& progress) {
        em_from(tol, max_iterations, progress,
                [&](int slot) { engine::chunked_e_step(data, *family_, slot); });
    }

    // EM whose E-step is expected_counts(slot), which must leave the
    // expected counts of the parameters in data.zeta[slot] in
    // data.expected_counts and their log-likelihood in
    // data.posterior_loglik.
    // The latent step runs when the latent distribution has free entries.
    template <typename Progress, typename ExpectedCounts>
    void em_from(double tol, unsigned max_iterations, Progress& progress,
                 ExpectedCounts&& expected_counts) {
        constexpr engine::acceleration accelerate = engine::acceleration::squared;
        family_->set_em_tolerance(tol);
        engine::estimated_latent_distribution estimated{&latent_};
        engine::fixed_latent_distribution fixed;
        engine::regression_latent_step regressed{&regression_, &latent_};
        const bool expanded = expand_trait_ && !regression_.active() && latent_.groups() == 0 &&
                              trait_expansion::applies(data, *family_, description);
        std::unique_ptr<trait_expansion> expansion;
        if (expanded) expansion.reset(new trait_expansion(data, *family_));
        const engine::em_outcome outcome =
            regression_.active()
                ? engine::em_loop(data, *family_, tol, max_iterations, progress, expected_counts, regressed,
                                  accelerate)
            : expanded
                ? engine::em_loop(data, *family_, tol, max_iterations, progress, expected_counts, *expansion,
                                  accelerate, resume, checkpoint)
            : latent_.any_free()
                ? engine::em_loop(data, *family_, tol, max_iterations, progress, expected_counts, estimated,
                                  accelerate, resume, checkpoint)
                : engine::em_loop(data, *family_, tol, max_iterations, progress, expected_counts, fixed,
                                  accelerate, resume, checkpoint);
        iterations = outcome.iterations;
        stop = outcome.reason;
        last_change = outcome.last_change;
    }

    // Where em_from begins (the start then holds the parameters of that
    // cycle), and what it calls at the start of every cycle: a fit
    // continued from a checkpoint (engine::em_position).
    engine::em_position resume;
    engine::em_checkpoint checkpoint;

    // E-step at the parameters in `slot` whose counts are exact sums
    // (exact_sums), and expected_counts from them: the same to the bit
    // however the examinees are split over shards. Also posterior_loglik.
    void exact_e_step(int slot);
    std::vector<engine::exact_sum> exact_sums;
    int count_chunk = 1;  // patterns per chunk of the exact counts

    // Sets the parameters that log_likelihood, eap and map use.
    void set_estimates(const std::vector<column_vector>& zeta);

    const std::vector<column_vector>& estimates() const {
        return data.zeta[static_cast<std::size_t>(iterations % 3)];
    }

    // Marginal log-likelihood of the current estimates.
    double log_likelihood();

    // EAP estimates and posterior standard deviations per pattern
    // (latent_traits and `posterior_sd`).
    void eap();
    std::vector<column_vector> posterior_sd;

    // MAP estimates per pattern, searched from the EAP estimates, with
    // standard errors from the curvature of the log posterior
    // (`standard_errors`). `stop` is asked between the searches (see
    // engine::interrupt_check); false when it ended them early.
    bool map(const std::function<bool()>& stop = std::function<bool()>());

    // The latent distribution (its estimates after em()).
    const engine::latent_distribution& latent() const { return latent_; }
    // The latent regression (its estimates after em(); inactive: none).
    const engine::latent_regression& regression() const { return regression_; }
    // Sets every group's latent parameter vector and the node weights from
    // them (a shard, at the parameters of the process that runs the EM).
    // Requires: one vector per group of the latent distribution's length.
    void set_latent(const std::vector<column_vector>& parameters);
    // ML or Warm's weighted likelihood estimates per pattern, searched
    // from the EAP estimates, with standard errors and how each came out
    // (see engine::newton_traits).
    void newton(engine::trait_estimator estimator);
    std::vector<column_vector> standard_errors;
    std::vector<engine::trait_status> status;

    // `draws` draws from the posterior of every response row (see
    // engine::posterior_draws) into out, rows x d x draws (column major,
    // `rows` rows in all, this estimation's rows from `first` on). `stop`
    // is asked during the searches and the chains; false when it ended
    // them early.
    bool plausible(int draws, std::mt19937_64& random, double* out, std::size_t first,
                   std::size_t rows, const std::function<bool()>& stop = std::function<bool()>());
    // Gradient, Hessian and cross products of the marginal log-likelihood
    // (with the log priors) at the current estimates over the free
    // parameters, the latent distribution's free entries after the items'
    // and a latent regression's free coefficients after those
    // (inference/information.h); `interrupted` is asked between passes over
    // the patterns.
    inference::information information(inference::hessian_route route, bool cross_products,
                                       const std::function<bool()>& interrupted);

    // The information of a fit whose examinees are split into parts (the
    // shards of a cluster). On a part: an exact E-step at the current
    // estimates (exact_sums and the log-likelihood as exact_e_step leaves
    // them) and the part's pattern terms over parts_layout().
    inference::pattern_terms part_terms(bool louis, const std::function<bool()>& interrupted);
    // Every item parameter, then the free latent entries: the parts'
    // layout, the same on every part of one model.
    inference::parameter_layout parts_layout() const;
    // Where the fit runs: the information over the free parameters at the
    // current estimates from the exact sums of every part's counts (in
    // exact_sums) and the sums of their pattern terms.
    // Throws: std::invalid_argument for route gradient_differences (it
    // needs E-steps at other parameters) or terms of another size.
    inference::information information_from_parts(inference::hessian_route route, bool cross_products,
                                                  const inference::pattern_terms& terms);

    // Metropolis-Hastings Robbins-Monro from the starting values
    // (standard/mhrm.h); leaves the estimates, the latent distribution, the
    // cycles (as iterations) and the stop reason as em() does.
    // Throws: std::invalid_argument for a model it does not fit (long
    // format, several groups, shared parameters); what the family throws.
    mhrm_outcome mhrm(const mhrm_options& options);

private:
    engine::latent_distribution latent_;
    engine::latent_regression regression_;
    bool expand_trait_ = false;
    // The node weights of the latent distribution (and under a
    // regression, each pattern's), on the pattern table built.
    void weigh_nodes();
    // The rows of group totals that the E-step adds up (data.group_rows)
    // on the tables of a response matrix; `complete`: no response missing.
    int group_rows(bool complete) const;
    // The regression's layout: one pattern per response row, then the
    // shifted node weights.
    void start_regression();
    // The parameter history, the free entries and the family, once the
    // tables are laid out.
    void prepare(const std::vector<column_vector>& start);

    engine::exact_workspace exact_work_;
    std::unique_ptr<family> family_;
};

}  // namespace standard
}  // namespace quenmire

#endif
