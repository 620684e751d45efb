/*
 * Keeps one engine state and runs fitting, scoring and information on it. A constructor builds the
 * patterns, node weights and tables in that order and ends in prepare(), which sets the start and
 * the family; redescribe() goes through the later steps again on the tables it keeps. The current
 * estimates are in data.zeta[iterations % 3], so iterations and the parameter history have to
 * change together. The scoring methods refill the probability table from that slot and then read
 * it, and they build on each other: map() and newton() start from eap(), plausible() from map().
 */
#include "standard/estimation.h"

#include <cmath>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "engine/bifactor.h"
#include "engine/e_step.h"
#include "standard/bifactor_information.h"

namespace quenmire {
namespace standard {

// Members are initialised in the order the class declares them, so data reads d.dims before
// description takes d over by move.
estimation::estimation(matrix<signed char> responses,
                       const std::vector<double>& case_weights, model_description d,
                       const std::vector<column_vector>& start, matrix<double> nodes,
                       std::vector<double> weights, latent_setup latent)
    : data(d.dims), description(std::move(d)), latent_(std::move(latent.distribution)),
      regression_(std::move(latent.regression)), expand_trait_(latent.expand_trait) {
    data.nodes = std::move(nodes);
    data.weights = std::move(weights);
    data.node_count = static_cast<int>(data.nodes.rows.size());
    // Examinees with other covariates have other priors: under a latent
    // regression every response row is a pattern of its own.
    if (regression_.active())
        engine::build_individual_patterns(data, responses, case_weights, latent.row_groups);
    else if (latent_.groups() > 1)
        engine::build_grouped_patterns(data, responses, case_weights, latent.row_groups, latent_.groups());
    else
        engine::build_weighted_patterns(data, responses, case_weights);
    responses = matrix<signed char>();  // the patterns hold all that is needed
    // Comes after the patterns are built, because a regression sizes its posterior moments by
    // data.pattern_count.
    weigh_nodes();
    std::vector<int> categories;
    for (const item_description& item : description.items) categories.push_back(item.categories);
    // With every response observed, the first category's counts follow
    // from the totals, which saves about half the additions of the E-step.
    bool complete = true;
    // The codes are one byte each, so row.size() is also the byte count that memchr needs. One
    // missing response anywhere settles the choice of layout.
    for (const auto& row : data.patterns.rows)
        if (std::memchr(row.data(), engine::missing_category, row.size())) {
            complete = false;
            break;
        }
    // The E-step adds up each group's node totals for the latent step, and
    // the totals of the one group for the trait's expansion where the
    // totals of the dichotomous layout are not kept.
    data.group_rows = group_rows(complete);
    // data.group_rows has to be set before this call, which sizes the tables; redescribe()
    // allocates them again when that number changes.
    engine::lay_out_tables(data, categories,
                           complete ? engine::count_scheme::totals_and_upper_categories
                                    : engine::count_scheme::every_category,
                           [](int, signed char x) { return x; });
    // The engine reads the categories from here on.
    data.patterns = matrix<signed char>();
    prepare(start);
}

estimation::estimation(engine::sparse_responses responses, model_description d,
                       const std::vector<column_vector>& start, matrix<double> nodes,
                       std::vector<double> weights, latent_setup latent)
    : data(d.dims), description(std::move(d)), latent_(std::move(latent.distribution)),
      expand_trait_(latent.expand_trait) {
    data.nodes = std::move(nodes);
    data.weights = std::move(weights);
    data.node_count = static_cast<int>(data.nodes.rows.size());
    // Every examinee is a pattern: its group is the examinee's.
    if (latent_.groups() > 1) data.pattern_group = std::move(latent.row_groups);
    if (latent_.groups() > 0) latent_.reweight(data);
    if (latent_.any_free()) data.group_rows = latent_.groups();
    // On this layout the one group's totals are kept for the trait's expansion whether or not
    // responses are missing, unlike in group_rows().
    if (expand_trait_ && latent_.groups() == 0) data.group_rows = 1;
    std::vector<int> categories;
    for (const item_description& item : description.items) categories.push_back(item.categories);
    engine::lay_out_sparse_tables(data, std::move(responses), std::move(categories));
    prepare(start);
}

void estimation::weigh_nodes() {
    // The regression is asked first because start_regression() does its own reweighting, after
    // shifting the distribution.
    if (regression_.active())
        start_regression();
    else if (latent_.groups() > 0)
        latent_.reweight(data);
}

int estimation::group_rows(bool complete) const {
    // groups() is 0 for the plain single group. Expansion with a missing response then needs 1
    // row; two groups with a free latent entry need 2; a distribution with nothing free needs
    // none.
    if (expand_trait_ && !complete && latent_.groups() == 0) return 1;
    return latent_.any_free() ? latent_.groups() : 0;
}

void estimation::redescribe(model_description d, const std::vector<column_vector>& start,
                            std::vector<double> weights, latent_setup latent,
                            const std::vector<double>& case_weights) {
    if (data.sparse_layout) throw std::logic_error("redescribe() takes an estimation of a response matrix");
    description = std::move(d);
    latent_ = std::move(latent.distribution);
    regression_ = std::move(latent.regression);
    expand_trait_ = latent.expand_trait;
    // The pattern table stays as built and only its frequencies are taken from the new case
    // weights.
    engine::weigh_patterns(data, case_weights);
    data.reduced.reset();
    data.weights = std::move(weights);
    weigh_nodes();
    // The count rows carry the group totals that this latent setup needs.
    const int rows = group_rows(data.counting == engine::count_scheme::totals_and_upper_categories);
    if (rows != data.group_rows) {
        data.group_rows = rows;
        engine::allocate_tables(data, data.counting);
    }
    data.loglik = engine::loglik_not_computed;
    // prepare() appends to free_entries and inserts into fixed_items. Without clearing, the flags
    // of ten items would land at positions 10 to 19 behind the old ones, and items fixed before
    // would stay fixed.
    data.free_entries.clear();
    data.fixed_items.clear();
    data.linked_items.clear();
    // Zero makes estimates() read slot 0, where prepare() writes the new start.
    iterations = 0;
    stop = engine::stop_reason::iteration_limit;
    last_change = 0.0;
    resume = engine::em_position();
    checkpoint = engine::em_checkpoint();
    prepare(start);
}

void estimation::release_work_tables() {
    // Swapping with an empty temporary gives the memory back, whereas clear() would keep the
    // capacity.
    std::vector<double>().swap(data.tile_products);
    std::vector<double>().swap(data.block_counts);
    std::vector<double>().swap(data.chunk_counts);
    std::vector<double>().swap(data.log_probabilities);
    // The table of logs is gone, so it must not count as current.
    data.logs_current = false;
}

// Makes room for dims + dims * dims moments per pattern, 6 numbers in two dimensions. The order at
// the end matters: the shift sets up the distribution per pattern and reweight() then forms the
// node weights from it.
void estimation::start_regression() {
    // The chunked E-step records each examinee's posterior moments for the
    // regression's step.
    data.posterior_moments.assign(static_cast<std::size_t>(data.pattern_count) *
                                      static_cast<std::size_t>(data.dims + data.dims * data.dims),
                                  0.0);
    // A fit (some coefficient free) forms the covariates' cross-products
    // now, which refuses linearly dependent ones.
    bool estimated = false;
    for (char f : regression_.free) estimated = estimated || f;
    if (estimated) regression_.prepare(data, latent_.groups());
    regression_.shift(latent_, data.pattern_count);
    latent_.reweight(data);
}

void estimation::prepare(const std::vector<column_vector>& start) {
    // Only slot 0 is filled, which is the current one as long as iterations is 0, as it is for
    // both constructors and redescribe().
    data.zeta[0] = start;
    // Items with nothing free are left out of the M-step and of Ramsay's
    // rate; within the others only the free entries move.
    for (std::size_t i = 0; i < description.items.size(); ++i) {
        const std::vector<char>& free = description.items[i].free;
        data.free_entries.push_back(free);
        bool any = false;
        for (char f : free) any = any || f;
        // An item without parameters flagged free counts as fixed; an empty flag vector has the
        // same effect.
        if (!any) data.fixed_items.insert(static_cast<int>(i));
    }
    // Built after the free entries and fixed items are in data; the linked groups are then asked
    // of this new family, not of an earlier one.
    family_.reset(new family(data, description));
    data.linked_items = family_->linked_groups();
}

// Fills the probabilities at `slot`, gathers the exact sums and only then turns them into ordinary
// counts. information_from_parts() repeats that last step on sums pooled over the parts.
void estimation::exact_e_step(int slot) {
    engine::compute_probabilities(data, *family_, slot);
    engine::exact_e_step_from_table(data, count_chunk, exact_work_, exact_sums);
    engine::counts_from_exact(exact_sums, data.expected_counts);
}

void estimation::set_latent(const std::vector<column_vector>& parameters) {
    latent_.parameters = parameters;
    // The node weights are derived from the parameters and would otherwise still belong to the old
    // ones.
    latent_.reweight(data);
}

void estimation::set_estimates(const std::vector<column_vector>& zeta) {
    // The slot follows from iterations: after 7 cycles the current one is 7 % 3 = 1, and values
    // stored in slot 0 would not be read. Callers lose the cycle count of an earlier fit.
    iterations = 0;
    data.zeta[0] = zeta;
}

double estimation::log_likelihood() {
    // Refills the table first, since it may hold the probabilities of another slot or of moved
    // parameters.
    engine::compute_probabilities(data, *family_, static_cast<int>(iterations % 3));
    data.loglik = engine::log_likelihood_from_table(data);
    return data.loglik;
}

void estimation::eap() {
    engine::compute_probabilities(data, *family_, static_cast<int>(iterations % 3));
    // With a bifactor reduction the reduced routine fills the same two results, and the walk over
    // the full grid below is skipped.
    if (data.reduced) {
        engine::reduced_eap_from_table(data, data.latent_traits, posterior_sd);
        return;
    }
    const int d = data.dims;
    const int g_count = data.node_count;
    data.latent_traits.assign(static_cast<std::size_t>(data.pattern_count), column_vector(d));
    posterior_sd.assign(static_cast<std::size_t>(data.pattern_count), column_vector(d));
    // The node coordinates in one contiguous block (node g, dimension k at
    // g * d + k), read once per pattern; the sums run over the nodes in the
    // same order either way.
    std::vector<double> coordinates(static_cast<std::size_t>(g_count) * static_cast<std::size_t>(d));
    for (int g = 0; g < g_count; ++g)
        for (int k = 0; k < d; ++k)
            coordinates[static_cast<std::size_t>(g) * static_cast<std::size_t>(d) + static_cast<std::size_t>(k)] =
                data.nodes.rows[static_cast<std::size_t>(g)][static_cast<std::size_t>(k)];
    const double* theta = coordinates.data();
    // The posterior weights are used without dividing by their sum, so they must add up to 1 for
    // each pattern. Each call writes only the entries of pattern l and just reads the coordinates.
    engine::for_each_posterior(data, [&](int l, const double* post) {
        column_vector& mean = data.latent_traits[static_cast<std::size_t>(l)];
        column_vector& sd = posterior_sd[static_cast<std::size_t>(l)];
        // Two passes, because the deviations need the finished mean. Nodes -1, 0, 1 with weights
        // 0.25, 0.5, 0.25 give mean 0, variance 0.5 and standard deviation about 0.707.
        if (d == 1) {
            double m = 0.0;
            for (int g = 0; g < g_count; ++g) m += theta[g] * post[g];
            double v = 0.0;
            for (int g = 0; g < g_count; ++g) {
                const double e = theta[g] - m;
                v += e * e * post[g];
            }
            mean(0) = m;
            sd(0) = std::sqrt(v);
            return;
        }
        mean = 0.0;
        for (int g = 0; g < g_count; ++g)
            for (int k = 0; k < d; ++k) mean(k) += theta[g * d + k] * post[g];
        // sd holds the sums of squared deviations, dimension by dimension and without covariances,
        // until the square roots at the end.
        sd = 0.0;
        for (int g = 0; g < g_count; ++g)
            for (int k = 0; k < d; ++k) {
                const double e = theta[g * d + k] - mean(k);
                sd(k) += e * e * post[g];
            }
        for (int k = 0; k < d; ++k) sd(k) = std::sqrt(sd(k));
    });
}

inference::information estimation::information(inference::hessian_route route,
                                               bool cross_products,
                                               const std::function<bool()>& interrupted) {
    // The reduction is checked first. Outside a regression the latent distribution is passed only
    // when it has free entries, so that a fixed one adds no parameters; a regression always passes
    // it along.
    if (data.reduced)
        return reduced_information(data, *family_, estimates(), route, cross_products, interrupted,
                                   latent_.any_free() ? &latent_ : nullptr);
    if (regression_.active())
        return inference::observed_information(data, *family_, estimates(), route, cross_products,
                                               interrupted, &latent_, &regression_);
    return inference::observed_information(data, *family_, estimates(), route, cross_products,
                                           interrupted, latent_.any_free() ? &latent_ : nullptr);
}

inference::parameter_layout estimation::parts_layout() const {
    // Takes fixed item entries in as well, so the layout does not depend on which ones are free;
    // information_from_parts() picks the free ones out later.
    inference::parameter_layout layout = inference::every_item_parameter(data, estimates());
    if (latent_.any_free()) inference::add_free_latent_parameters(layout, latent_);
    return layout;
}

inference::pattern_terms estimation::part_terms(bool louis, const std::function<bool()>& interrupted) {
    // Sets the table and the counts to the current estimates before the pattern terms are formed
    // from the state.
    exact_e_step(static_cast<int>(iterations % 3));
    return inference::observed_pattern_terms(data, *family_, estimates(), parts_layout(), louis, interrupted,
                                             latent_.any_free() ? &latent_ : nullptr);
}

// Expects the pooled sums in exact_sums and the summed terms over parts_layout(). It rebuilds the
// table and counts at the current estimates, cuts the terms down to the free parameters and lets
// inference::information_from_terms finish.
inference::information estimation::information_from_parts(inference::hessian_route route, bool cross_products,
                                                          const inference::pattern_terms& terms) {
    const inference::parameter_layout part_layout = parts_layout();
    if (route == inference::hessian_route::gradient_differences)
        throw std::invalid_argument("the information of a fit in parts is computed by Louis' identity or from cross products, not by differences of the gradient");
    const std::vector<column_vector>& zeta = estimates();
    const int slot = static_cast<int>(iterations % 3);
    engine::compute_probabilities(data, *family_, slot);
    engine::counts_from_exact(exact_sums, data.expected_counts);
    const engine::latent_distribution* latent = latent_.any_free() ? &latent_ : nullptr;
    inference::information out;
    out.layout = inference::free_item_parameters(data, zeta);
    if (latent) inference::add_free_latent_parameters(out.layout, *latent);
    // Each free entry's place in the parts' layout, which holds every item
    // parameter and the same latent entries.
    const std::size_t p = out.layout.size();
    const std::size_t q = part_layout.size();
    const bool louis = route == inference::hessian_route::louis;
    // The terms must be q by q matrices over the parts' layout, or the index arithmetic below
    // would read wrong or outside entries. The complete-data terms are required for Louis' route
    // only.
    if (terms.cross_products.size() != q * q || (louis && terms.complete.size() != q * q) ||
        part_layout.item_first.size() != out.layout.item_first.size() ||
        part_layout.latent_size() != out.layout.latent_size())
        throw std::invalid_argument("the parts' information terms do not belong to this model");
    std::vector<std::size_t> place(p);
    // Example: two items of two parameters start at 0 and 2 in the parts' layout and one latent
    // entry follows at 4. If only entry 1 of item 1 and the latent entry are free, place is {2 +
    // 1, 4 + 0} = {3, 4}.
    for (std::size_t k = 0; k < p; ++k) {
        const inference::parameter& e = out.layout.entries[k];
        place[k] = e.block == inference::block_kind::latent_distribution
                       ? part_layout.latent_first() + (k - out.layout.latent_first())
                       : part_layout.item_first[static_cast<std::size_t>(e.item)] + static_cast<std::size_t>(e.entry);
    }
    inference::pattern_terms own;
    // Copies the rows and columns of the free parameters out of the larger matrix. With q = 5 and
    // place {3, 4}, the element (0, 1) comes from from[3 * 5 + 4].
    const auto pick = [&](const std::vector<double>& from, std::vector<double>& to) {
        to.assign(p * p, 0.0);
        for (std::size_t a = 0; a < p; ++a)
            for (std::size_t b = 0; b < p; ++b) to[a * p + b] = from[place[a] * q + place[b]];
    };
    pick(terms.cross_products, own.cross_products);
    if (louis) pick(terms.complete, own.complete);
    // `out` already carries the layout of the free parameters, in whose order the picked terms
    // stand.
    inference::information_from_terms(data, *family_, zeta, route, cross_products, std::move(own), out, latent);
    return out;
}

bool estimation::map(const std::function<bool()>& stop) {
    eap();
    const int slot = static_cast<int>(iterations % 3);
    // The distribution is passed whenever there is one, even with nothing free, since it still
    // shapes the posterior. A search that ends early returns before standard_errors is computed,
    // so those must not be used after false.
    if (!engine::map_search(data, *family_, slot, latent_.groups() > 0 ? &latent_ : nullptr, stop))
        return false;
    engine::map_standard_errors(data, *family_, slot, standard_errors,
                                latent_.groups() > 0 ? &latent_ : nullptr);
    return true;
}

void estimation::newton(engine::trait_estimator estimator) {
    // Refreshes the table and the starting points. No latent distribution goes to the search
    // itself, in contrast to map().
    eap();
    engine::newton_traits(data, *family_, static_cast<int>(iterations % 3), estimator,
                          standard_errors, status);
}

bool estimation::plausible(int draws, std::mt19937_64& random, double* out, std::size_t first,
                           std::size_t rows, const std::function<bool()>& stop) {
    // The modes and their standard errors have to be complete before drawing; if the search is
    // stopped, `out` is left unwritten.
    if (!map(stop)) return false;
    std::vector<int> pattern_of(static_cast<std::size_t>(data.examinees));
    // Inverts the pattern table into a pattern number per response row: rows {0, 2} in pattern 0
    // and row 1 in pattern 1 give {0, 1, 0}.
    for (std::size_t l = 0; l < data.pattern_rows.size(); ++l)
        for (int row : data.pattern_rows.rows_of(l)) pattern_of[static_cast<std::size_t>(row)] = static_cast<int>(l);
    // The steps through `out` are 1 per response row, `rows` per dimension and rows * dims per
    // draw. With 100 rows, 2 dimensions and first = 0, row 2, dimension 1, draw 3 lies at 2 + 100
    // + 600 = 702.
    return engine::posterior_draws(data, *family_, static_cast<int>(iterations % 3), pattern_of, draws,
                                   random, out + first, 1, rows, rows * static_cast<std::size_t>(data.dims),
                                   latent_.groups() > 0 ? &latent_ : nullptr, stop);
}

}  // namespace standard
}  // namespace quenmire
