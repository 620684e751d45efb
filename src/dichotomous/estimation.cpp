/*
 * Prepares a dichotomous estimation and runs it by handing the engine's generic steps a family
 * chosen from the model. The constructor goes from patterns to tables, model, anchor items and
 * starting values, and each stage reads what earlier ones stored. Parameters live in three slots
 * of data.zeta, and iterations mod 3 names the current one, so em() has to store its count before
 * the likelihood or latent traits are asked for. Both ways of setting starting values return to
 * slot 0 and drop the cached log-likelihood.
 */
#include "dichotomous/estimation.h"

#include <cmath>

#include <stdexcept>
#include <string>

#include "dichotomous/family.h"
#include "engine/e_step.h"
#include "engine/em.h"
#include "engine/latent_traits.h"
#include "numeric/start_values.h"

namespace quenmire {
namespace dichotomous {

estimation::estimation(matrix<signed char>& responses, unsigned int dims, int model_code,
                       double epsilon, matrix<double> nodes, std::vector<double> weights,
                       std::vector<double>& row_weights, std::vector<int> fixed_item_numbers,
                       const matrix<double>& start, bool bayesian_mode, bool fixed_guessing)
    : data(static_cast<int>(dims)) {
    // Has to be set before build_start_values(), which reads the raw responses through this
    // pointer.
    data.responses = &responses;

    // Pattern table: distinct rows in ascending order of their signed bytes;
    // a non-zero response is correct.
    engine::build_patterns(data, responses, row_weights);
    data.nodes = std::move(nodes);
    data.weights = std::move(weights);
    data.node_count = static_cast<int>(data.nodes.rows.size());
    // Two categories per item; the lambda sends any non-zero byte, negative ones included, to
    // category 1.
    engine::lay_out_tables(data, std::vector<int>(static_cast<std::size_t>(data.item_count), 2),
                           engine::count_scheme::totals_and_upper_categories,
                           [](int, signed char x) -> signed char { return x != 0 ? 1 : 0; });

    if (bayesian_mode) {
        // Its fixed guessing values and prior means are set by
        // bayesian_completion once the starting values are in place.
        data.fixed_guessing = fixed_guessing;
        // The model must exist before the starting values are set, because zeta_length() asks it
        // for its parameter count and kind.
        data.model.reset(new bayesian(model_code));
    } else {
        data.fixed_guessing = false;
        switch (model_code) {
            case 1: data.model.reset(new onepl()); break;
            case 3: data.model.reset(new threepl()); break;
            default: data.model.reset(new twopl()); break;
        }
    }

    // Caller numbers count from 1 and the set from 0: with two dimensions, 6 and 1 become {0, 5}.
    // The set sorts them, so the order given does not decide which dimension an item anchors. A
    // list of any other length is ignored and fill_default_anchors() chooses instead.
    if (data.dims > 1 && fixed_item_numbers.size() == static_cast<std::size_t>(data.dims))
        for (int v : fixed_item_numbers) data.fixed_items.insert(v - 1);

    // A start matrix with no row or a single row counts as not supplied.
    if (start.rows.size() >= 2)
        load_start_values(start);
    else
        build_start_values();

    // Runs after the anchor slopes are constrained, so the prior means carry those constraints
    // too.
    if (bayesian_mode) bayesian_completion();

    data.loglik = loglik_not_computed;
    this->epsilon = epsilon;
    iterations = 0;
}

// Length of one item's zeta: 1 for one parameter (the slopes are implied), d + 1 for two, d + 2
// for three. With d = 2 and three parameters that is 4, but 3 in the Bayesian mode with fixed
// guessing, where the guessing value lives in the model instead.
long estimation::zeta_length() const {
    const int p = data.model->parameters;
    if (p == 1) return 1;
    long length = p + data.dims - 1;
    if (data.model->is_bayesian() && p == 3 && data.fixed_guessing && data.dims > 1) length -= 1;
    return length;
}

void estimation::fill_default_anchors() {
    if (data.dims <= 1 || !data.fixed_items.empty()) return;
    const int items = data.item_count;
    // Rounded up, so that no more than dims anchors result: 10 items in 3 dimensions give step 4
    // and anchors 0, 4 and 8.
    const int step = (data.dims + items - 1) / data.dims;
    for (int i = 0; i < items; i += step) data.fixed_items.insert(i);
}

// The k-th anchor item (in increasing order) measures dimension k alone.
// keep_loaded: keep the loaded slope on dimension k rather than setting it to 1.
static void constrain_anchor_slopes(const std::set<int>& fixed_items,
                                    std::vector<column_vector>& slot, int dims,
                                    bool keep_loaded) {
    int k = 0;
    for (int item : fixed_items) {
        column_vector& z = slot.at(static_cast<std::size_t>(item));
        // Touches the slopes alone; intercept and guessing entries stay. With anchors {0, 5} and d
        // = 2, item 5 gets slopes (0, 1), or (0, 0.4) when (1.3, 0.4) was loaded and is kept.
        for (int j = 0; j < dims; ++j)
            if (j != k || !keep_loaded) z(j) = 0.0;
        if (!keep_loaded && k < dims) z(k) = 1.0;
        ++k;
    }
}

void estimation::build_start_values() {
    const int items = data.item_count;
    const int d = data.dims;
    const int p = data.model->parameters;
    const long length = zeta_length();
    data.zeta[0].assign(static_cast<std::size_t>(items), column_vector());
    for (auto& z : data.zeta[0]) {
        z.set_size(length);
        z = 1.0;
    }
    data.zeta[1].clear();
    data.zeta[2].clear();

    std::vector<double> a, b;
    start_values(*data.responses, a, b);

    // Tells whether the last entry of a three-parameter zeta is the intercept rather than the
    // guessing logit. zeta_length() gives this length only for fixed guessing with d > 1.
    const bool guessing_outside = length == d + 1 && p == 3;
    for (int i = 0; i < items; ++i) {
        column_vector& z = data.zeta[0][i];
        if (d == 1) {
            if (p == 1) {
                z(0) = b[i];
            } else {
                z(0) = a[i];
                z(1) = b[i];
                if (p == 3) z(2) = start_guessing_logit;
            }
        } else if (p <= 2 || guessing_outside) {
            // The slopes keep the 1.0 set above; the estimates in a are used for one dimension
            // only.
            z(length - 1) = b[i];
        } else {
            z(length - 2) = b[i];
            z(length - 1) = start_guessing_logit;
        }
    }

    fill_default_anchors();
    // A one-parameter zeta holds no slopes, so constraining it would write over the intercept and
    // past the end.
    if (d > 1 && p >= 2) constrain_anchor_slopes(data.fixed_items, data.zeta[0], d, false);
    data.loglik = loglik_not_computed;
    iterations = 0;
}

void estimation::load_start_values(const matrix<double>& start) {
    const int items = data.item_count;
    const int d = data.dims;
    const int p = data.model->parameters;
    const long length = zeta_length();
    const bool is_bayesian = data.model->is_bayesian();

    data.zeta[0].assign(static_cast<std::size_t>(items), column_vector());
    data.zeta[1].clear();
    data.zeta[2].clear();

    for (int i = 0; i < items; ++i) {
        column_vector& z = data.zeta[0][i];
        z.set_size(length);
        if (p == 1) {
            // The result layout keeps d slope columns even for one parameter, so the intercept is
            // in column d, not column 0.
            z(0) = start.at(i, d);
        } else {
            for (long k = 0; k < length; ++k) z(k) = start.at(i, k);
        }
        if (p == 3) {
            if (length == d + 2) {
                // The guessing entry is part of zeta: probability to logit.
                const double g = z(length - 1);
                // 0.1 becomes log(0.1 / 0.9) = -2.197; 0 and 1 become minus and plus infinity.
                z(length - 1) = std::log(g / (1.0 - g));
            } else if (is_bayesian && data.fixed_guessing) {
                // The guessing column is range-checked like the others; the
                // value held fixed is the one bayesian_completion installs.
                static_cast<void>(start.at(i, length));
            }
        }
    }

    fill_default_anchors();
    if (d > 1 && p >= 2) constrain_anchor_slopes(data.fixed_items, data.zeta[0], d, true);
    data.loglik = loglik_not_computed;
    iterations = 0;
}

// Derives the fixed guessing rows and the prior means from slot 0, each item's zeta being extended
// by the starting guessing logit. Only the constructor calls this, so a later load_start_values()
// changes the parameters but leaves both as they were.
void estimation::bayesian_completion() {
    std::vector<column_vector> extended;
    extended.reserve(data.zeta[0].size());
    for (const column_vector& z : data.zeta[0]) {
        column_vector e(z.size() + 1);
        for (long k = 0; k < z.size(); ++k) e(k) = z(k);
        e(z.size()) = start_guessing_logit;
        extended.push_back(e);
    }
    // The cast is valid because the constructor comes here only after creating a bayesian model.
    bayesian& m = static_cast<bayesian&>(*data.model);
    // Each extended row ends in -2.19, which lies outside [0, 1], so probability() reads it as a
    // logit and holds guessing at about 0.1006.
    if (data.fixed_guessing)
        m.set_fixed_zetas(extended);
    else
        m.set_fixed_zetas(data.zeta[0]);

    // One column more than zeta, so the last prior mean is the guessing logit even when zeta has
    // no such entry.
    const long width = data.zeta[0].empty() ? 1 : data.zeta[0][0].size() + 1;
    data.prior_means = matrix<double>(static_cast<int>(extended.size()), static_cast<int>(width));
    for (std::size_t i = 0; i < extended.size(); ++i)
        for (long k = 0; k < extended[i].size() && k < width; ++k)
            data.prior_means.rows[i][k] = extended[i](k);
}

void estimation::em(bool verbose) {
    engine::console_progress progress(verbose);
    const engine::em_outcome outcome = visit_family(data, [&](const auto& family) {
        return engine::em(data, family, epsilon, engine::default_max_iterations, progress);
    });
    // Later calls find the estimates through this count: after 7 iterations they are in slot 1.
    iterations = outcome.iterations;
    stop = outcome.reason;
}

void e_step(estimation_data& data, int slot) {
    visit_family(data, [&](const auto& family) { engine::e_step(data, family, slot); });
}

double m_step(estimation_data& data, int slot) {
    return visit_family(data, [&](const auto& family) { return engine::m_step(data, family, slot); });
}

// Example with fixed guessing, N = 100 and deviations 0.8, 0 and 2: s = 0.64 / 0.64 + 0 + 0.25 * 4
// = 2, and the result is -50 * 2 = -100.
double prior_term(const estimation_data& data, int item, const column_vector& x) {
    const long length = x.size();
    const std::vector<double>& mean = data.prior_means.rows.at(static_cast<std::size_t>(item));
    double s = 0.0;
    for (long k = 0; k + 1 < length; ++k) {
        const double diff = x(k) - mean.at(static_cast<std::size_t>(k));
        s += diff * diff / prior_variance_leading;
    }
    const double last = x(length - 1) - mean.at(static_cast<std::size_t>(length - 1));
    s += prior_precision_last * last * last;
    if (data.model->parameters == 3 && !data.fixed_guessing) {
        // mean is one entry longer than x, so this compares with the starting guessing logit, not
        // with the mean used for last. The variance is so small that a deviation of 0.0009 already
        // adds 1 to s.
        const double guess = x(length - 1) - mean.at(mean.size() - 1);
        s += guess * guess / prior_variance_guessing;
    }
    // Integer division: 101 examinees give 50.
    const int half = data.examinees / 2;
    return static_cast<double>(-half) * s;
}

double estimation::log_likelihood() {
    if (data.loglik != loglik_not_computed) return data.loglik;
    const int slot = static_cast<int>(iterations % 3);
    // The tables are refilled from the current slot first, since the sum is taken from them and
    // they may belong to other parameters.
    visit_family(data, [&](const auto& family) { engine::compute_probabilities(data, family, slot); });
    data.loglik = engine::log_likelihood_from_table(data);
    return data.loglik;
}

void estimation::eap_latent_traits(bool by_individuals) {
    const int slot = static_cast<int>(iterations % 3);
    visit_family(data, [&](const auto& family) { engine::compute_probabilities(data, family, slot); });
    engine::eap_from_table(data);
    if (by_individuals) expand_to_individuals();
}

void estimation::map_latent_traits(bool by_individuals) {
    const int s = data.pattern_count;
    const int d = data.dims;
    // Checked before the search because each pattern starts from its own row; surplus rows are
    // accepted.
    if (data.latent_traits.size() < static_cast<std::size_t>(s))
        throw std::invalid_argument("initial_traits has " +
                                    std::to_string(data.latent_traits.size()) +
                                    " rows, but must have one per response pattern (" +
                                    std::to_string(s) + ")");
    for (int n = 0; n < s; ++n)
        if (data.latent_traits[static_cast<std::size_t>(n)].size() != d)
            throw std::invalid_argument("initial_traits has " +
                                        std::to_string(data.latent_traits[static_cast<std::size_t>(n)].size()) +
                                        " columns, but must have dims = " + std::to_string(d));
    const int slot = static_cast<int>(iterations % 3);
    // Needs no refilled tables: the family's log_probability() evaluates the formula at whatever
    // theta the search tries.
    visit_family(data, [&](const auto& family) { engine::map_search(data, family, slot); });
    if (by_individuals) expand_to_individuals();
}

void estimation::expand_to_individuals() { engine::expand_to_individuals(data); }

}  // namespace dichotomous
}  // namespace quenmire
