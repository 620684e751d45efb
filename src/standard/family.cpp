#include "standard/family.h"

#include <stdexcept>

namespace quenmire {
namespace standard {

namespace {

double logistic_probability(const std::vector<double>& theta, const column_vector& zeta) {
    return dichotomous::twopl::evaluate(theta, zeta);
}

double guessing_probability(const std::vector<double>& theta, const column_vector& zeta) {
    return dichotomous::threepl::evaluate(theta, zeta);
}

}  // namespace

item_kind item_kind_named(const std::string& name) {
    if (name == "logistic") return item_kind::logistic;
    if (name == "guessing") return item_kind::guessing;
    if (name == "graded") return item_kind::graded;
    throw std::invalid_argument("unknown item kind \"" + name + "\"");
}

family::family(const engine::state& s, const model_description& description,
               const polytomous::twopl& graded)
    : s_(s), description_(description), graded_(graded) {
    const int d = description.dims;
    for (const item_description& item : description.items) {
        std::vector<long> free;
        for (std::size_t k = 0; k < item.free.size(); ++k)
            if (item.free[k]) free.push_back(static_cast<long>(k));
        bool all_intercepts = item.kind == item_kind::graded;
        for (long k = d; all_intercepts && k < item.length(d); ++k)
            all_intercepts = item.free[static_cast<std::size_t>(k)] != 0;
        free_.push_back(std::move(free));
        ordered_.push_back(all_intercepts ? 1 : 0);
    }
}

void family::item_probabilities(int item, const column_vector& zeta, double* rows) const {
    const int g_count = s_.node_count;
    const std::vector<double>* theta = s_.nodes.rows.data();
    switch (description_.items[static_cast<std::size_t>(item)].kind) {
        case item_kind::logistic: binary_probabilities(zeta, rows, logistic_probability); return;
        case item_kind::guessing: binary_probabilities(zeta, rows, guessing_probability); return;
        case item_kind::graded: break;
    }
    for (int g = 0; g < g_count; ++g)
        graded_.polytomous::twopl::category_probabilities(theta[g], zeta, item, rows + g, g_count);
}

double family::objective(int item, const column_vector& zeta) const {
    const item_description& d = description_.items[static_cast<std::size_t>(item)];
    double q = 0.0;
    switch (d.kind) {
        case item_kind::logistic: q = binary_objective(item, zeta, logistic_probability); break;
        case item_kind::guessing: q = binary_objective(item, zeta, guessing_probability); break;
        case item_kind::graded: q = polytomous::expected_log_likelihood(s_, graded_, item, zeta); break;
    }
    return q + log_prior(d, zeta);
}

double log_prior(const item_description& d, const column_vector& zeta) {
    double p = 0.0;
    for (std::size_t k = 0; k < d.prior_sd.size() && static_cast<long>(k) < zeta.size(); ++k) {
        const double sd = d.prior_sd[k];
        if (!(sd > 0.0) || !std::isfinite(sd)) continue;
        const double z = (zeta(static_cast<long>(k)) - d.prior_mean[k]) / sd;
        p -= 0.5 * z * z;
    }
    return p;
}

void family::update(int item, const column_vector&, column_vector& x) const {
    const std::vector<long>& free = free_[static_cast<std::size_t>(item)];
    const auto q = [&](const column_vector& v) { return objective(item, v); };
    if (!ordered_[static_cast<std::size_t>(item)] || !dlib::is_finite(x)) {
        masked_search(q, free, x);
        return;
    }
    // Every intercept free: searched on the ordered scale, on which the
    // fixed slopes keep their places.
    const long first = description_.dims;
    if (x.size() - first < 2) {
        masked_search(q, free, x);
        return;
    }
    column_vector u = x;
    polytomous::to_ordered_scale(x, first, u);
    column_vector candidate = x;
    masked_search(
        [&](const column_vector& v) {
            polytomous::from_ordered_scale(v, first, candidate);
            return objective(item, candidate);
        },
        free, u);
    polytomous::from_ordered_scale(u, first, x);
}

double family::change(int item, const column_vector& old, const column_vector& x) const {
    const item_description& d = description_.items[static_cast<std::size_t>(item)];
    double largest = 0.0;
    for (long k : free_[static_cast<std::size_t>(item)]) {
        const bool guess = d.kind == item_kind::guessing && k == x.size() - 1;
        const double change = guess ? std::fabs(dichotomous::logistic(x(k)) - dichotomous::logistic(old(k)))
                                    : std::fabs(x(k) - old(k));
        if (std::isnan(change)) return change;
        if (change > largest) largest = change;
    }
    return largest;
}

double family::log_probability(int item, const std::vector<double>& theta,
                               const column_vector& zeta, int category) const {
    switch (description_.items[static_cast<std::size_t>(item)].kind) {
        case item_kind::logistic: {
            const double p = logistic_probability(theta, zeta);
            return category != 0 ? std::log(p) : std::log(1.0 - p);
        }
        case item_kind::guessing: {
            const double p = guessing_probability(theta, zeta);
            return category != 0 ? std::log(p) : std::log(1.0 - p);
        }
        case item_kind::graded: break;
    }
    return std::log(graded_.polytomous::twopl::probability(theta, zeta, item, category));
}

}  // namespace standard
}  // namespace quenmire
