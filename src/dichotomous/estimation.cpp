#include "dichotomous/estimation.h"

#include <cmath>
#include <cstdio>

#include "dichotomous/bayesian.h"
#include "dichotomous/e_step.h"
#include "dichotomous/m_step.h"
#include "dichotomous/onepl.h"
#include "dichotomous/threepl.h"
#include "dichotomous/twopl.h"
#include "numeric/pattern_table.h"
#include "numeric/ramsay.h"
#include "numeric/start_values.h"

namespace quenmire {
namespace dichotomous {

estimation::estimation(matrix<signed char>& responses, unsigned int dims, int model_code,
                       double epsilon, matrix<double> nodes, std::vector<double> weights,
                       std::vector<double>& row_weights, std::vector<int> fixed_item_numbers,
                       const matrix<double>& start, bool bayesian_mode, bool fixed_guessing)
    : data(static_cast<int>(dims)) {
    data.responses = &responses;

    // Pattern table: distinct rows in ascending order of their signed bytes.
    const int n = static_cast<int>(responses.rows.size());
    build_pattern_table(responses, row_weights, data.pattern_rows, data.patterns,
                        data.frequencies);
    data.examinees = n;
    data.pattern_count = static_cast<int>(data.pattern_rows.size());
    data.item_count =
        data.pattern_count > 0 ? static_cast<int>(data.patterns.rows[0].size()) : -1;

    data.correct_items = matrix<int>(data.pattern_count);
    for (int p = 0; p < data.pattern_count; ++p)
        for (int j = 0; j < data.item_count; ++j)
            if (data.patterns.rows[p].at(j) != 0) data.correct_items.rows[p].push_back(j);

    data.nodes = std::move(nodes);
    data.weights = std::move(weights);
    data.node_count = static_cast<int>(data.nodes.rows.size());

    allocate_work();

    if (bayesian_mode) {
        data.fixed_guessing = fixed_guessing;
        if (start.rows.size() >= 2)
            data.model.reset(new bayesian(model_code, start));
        else
            data.model.reset(new bayesian(model_code));
    } else {
        data.fixed_guessing = false;
        switch (model_code) {
            case 1: data.model.reset(new onepl()); break;
            case 3: data.model.reset(new threepl()); break;
            default: data.model.reset(new twopl()); break;
        }
    }

    if (data.dims > 1 && fixed_item_numbers.size() == static_cast<std::size_t>(data.dims))
        for (int v : fixed_item_numbers) data.fixed_items.insert(v - 1);

    if (start.rows.size() >= 2)
        load_start_values(start);
    else
        build_start_values();

    if (bayesian_mode) bayesian_completion();

    data.loglik = loglik_not_computed;
    this->epsilon = epsilon;
    iterations = 0;
}

void estimation::allocate_work() {
    const std::size_t g = static_cast<std::size_t>(data.node_count);
    const std::size_t items = static_cast<std::size_t>(data.item_count > 0 ? data.item_count : 0);
    const std::size_t s = static_cast<std::size_t>(data.pattern_count);
    data.probabilities.assign(items * g, 0.0);
    data.complements.assign(items * g, 0.0);
    data.log_probabilities.assign(items * g, 0.0);
    data.log_complements.assign(items * g, 0.0);
    data.node_posterior.assign(s * g, 0.0);
    data.r.assign(items * g, 0.0);
    data.f.assign(g, 0.0);
}

long estimation::zeta_length() const {
    const int p = data.model->parameters;
    if (p == 1) return 1;
    long length = p + data.dims - 1;
    if (data.model->type == 4 && p == 3 && data.fixed_guessing && data.dims > 1) length -= 1;
    return length;
}

void estimation::fill_default_anchors() {
    if (data.dims <= 1 || !data.fixed_items.empty()) return;
    const int items = data.item_count;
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
            z(length - 1) = b[i];
        } else {
            z(length - 2) = b[i];
            z(length - 1) = start_guessing_logit;
        }
    }

    fill_default_anchors();
    if (d > 1 && p >= 2) constrain_anchor_slopes(data.fixed_items, data.zeta[0], d, false);
    data.loglik = loglik_not_computed;
    iterations = 0;
}

void estimation::load_start_values(const matrix<double>& start) {
    const int items = data.item_count;
    const int d = data.dims;
    const int p = data.model->parameters;
    const long length = zeta_length();
    const bool is_bayesian = data.model->type == 4;

    data.zeta[0].assign(static_cast<std::size_t>(items), column_vector());
    data.zeta[1].clear();
    data.zeta[2].clear();
    const int prior_width = p == 1 ? 1 : p + d - 1;
    data.prior_means = matrix<double>(items, prior_width);

    for (int i = 0; i < items; ++i) {
        column_vector& z = data.zeta[0][i];
        z.set_size(length);
        if (p == 1) {
            z(0) = start.at(i, d);
            data.prior_means.at(i, 0) = z(0);
        } else {
            for (long k = 0; k < length; ++k) {
                z(k) = start.at(i, k);
                data.prior_means.at(i, k) = z(k);
            }
        }
        if (p == 3) {
            if (length == d + 2) {
                // The guessing entry is part of zeta: probability to logit.
                const double g = z(length - 1);
                z(length - 1) = std::log(g / (1.0 - g));
            } else if (is_bayesian && data.fixed_guessing) {
                data.prior_means.at(i, length) = start.at(i, length);
            }
        }
    }

    fill_default_anchors();
    if (d > 1 && p >= 2) constrain_anchor_slopes(data.fixed_items, data.zeta[0], d, true);
    data.loglik = loglik_not_computed;
    iterations = 0;
}

void estimation::bayesian_completion() {
    std::vector<column_vector> extended;
    extended.reserve(data.zeta[0].size());
    for (const column_vector& z : data.zeta[0]) {
        column_vector e(z.size() + 1);
        for (long k = 0; k < z.size(); ++k) e(k) = z(k);
        e(z.size()) = start_guessing_logit;
        extended.push_back(e);
    }
    bayesian& m = static_cast<bayesian&>(*data.model);
    if (data.fixed_guessing)
        m.set_fixed_zetas(extended);
    else
        m.set_fixed_zetas(data.zeta[0]);

    const long width = data.zeta[0].empty() ? 1 : data.zeta[0][0].size() + 1;
    data.prior_means = matrix<double>(static_cast<int>(extended.size()), static_cast<int>(width));
    for (std::size_t i = 0; i < extended.size(); ++i)
        for (long k = 0; k < extended[i].size() && k < width; ++k)
            data.prior_means.rows[i][k] = extended[i](k);
}

void estimation::em(bool verbose) {
    if (verbose) {
        std::printf("EM Algorithm started\n");
        std::fflush(stdout);
    }
    iterations = 0;
    int slot = 0;
    for (;;) {
        e_step(data, slot);
        const double change = m_step(data, slot);
        iterations += 1;
        if (verbose) {
            std::printf("\rIteration: %u \tMax-Change: %.6lf", iterations, change);
            std::fflush(stdout);
        }
        if (change < epsilon || std::isnan(change)) break;
        if (iterations >= maximum_em_iterations) break;
        slot = static_cast<int>(iterations % 3);
        if (slot == 2) ramsay(data.zeta, data.fixed_items);
    }
    if (verbose) {
        std::printf("\n");
        std::fflush(stdout);
    }
}

}  // namespace dichotomous
}  // namespace quenmire
