// The dichotomous item family as the engine sees it: probabilities of the
// two responses at the nodes, the M-step objective and search, the
// Max-Change rule and the response log-probability of the MAP search.
#ifndef QUENMIRE_DICHOTOMOUS_FAMILY_H
#define QUENMIRE_DICHOTOMOUS_FAMILY_H

#include <cmath>
#include <cstddef>
#include <vector>

#include "dichotomous/bayesian.h"
#include "dichotomous/estimation_data.h"
#include "dichotomous/onepl.h"
#include "dichotomous/threepl.h"
#include "dichotomous/twopl.h"
#include "engine/m_step.h"
#include "numeric/optimizer.h"

namespace quenmire {
namespace dichotomous {

// Prior variances of the Bayesian mode: 0.64 (sd 0.8) for the leading
// entries of zeta, 4 (the factor 0.25) for the last entry, and 8.1e-7
// (sd 0.0009) for a guessing parameter inside zeta.
constexpr double prior_variance_leading = 0.64;
constexpr double prior_precision_last = 0.25;
constexpr double prior_variance_guessing = 8.1e-7;

// The formula of each model variant as a type, so that the node loops call
// it directly. Each is called as formula(theta, zeta, item).
struct onepl_formula {
    double operator()(const std::vector<double>& t, const column_vector& z, int) const {
        return onepl::evaluate(t, z);
    }
};
struct twopl_formula {
    double operator()(const std::vector<double>& t, const column_vector& z, int) const {
        return twopl::evaluate(t, z);
    }
};
struct threepl_formula {
    double operator()(const std::vector<double>& t, const column_vector& z, int) const {
        return threepl::evaluate(t, z);
    }
};
struct bayesian_formula {
    const bayesian* m;
    double operator()(const std::vector<double>& t, const column_vector& z, int item) const {
        return m->bayesian::probability(t, z, item);
    }
};

// The normal prior term of the Bayesian mode for item `item` at x,
// -floor(N / 2) times the sum of squared standardised deviations from the
// prior means. Throws: std::out_of_range when prior_means has no row for the item.
double prior_term(const estimation_data& data, int item, const column_vector& x);

template <typename Formula>
class family {
public:
    family(const estimation_data& data, Formula formula) : data_(data), formula_(formula) {}

    // Row 0: 1 - P, row 1: P at every node.
    void item_probabilities(int item, const column_vector& zeta, double* rows) const {
        const int g_count = data_.node_count;
        for (int g = 0; g < g_count; ++g) {
            const double p = formula_(data_.nodes.rows[static_cast<std::size_t>(g)], zeta, item);
            rows[g_count + g] = p;
            rows[g] = 1.0 - p;
        }
    }

    // Sum over the nodes, in order, of r_gj log P_g + (f_g - r_gj) log(1 - P_g)
    // (plus the prior term in the Bayesian mode).
    double objective(int item, const column_vector& x) const {
        const int g_count = data_.node_count;
        const double* r = data_.r_row(item);
        const double* f = data_.totals.data();
        const std::vector<double>* theta = data_.nodes.rows.data();
        double q = 0.0;
        for (int g = 0; g < g_count; ++g) {
            const double p = formula_(theta[g], x, item);
            q += r[g] * std::log(p) + (f[g] - r[g]) * std::log(1.0 - p);
        }
        if (!data_.model->is_bayesian()) return q;
        return q + prior_term(data_, item, x);
    }

    void update(int item, const column_vector&, column_vector& x) const {
        maximise([&](const column_vector& v) { return objective(item, v); }, x);
    }

    // The largest absolute change; a guessing parameter inside zeta is
    // compared on the probability scale, and in the Bayesian three-parameter
    // mode the last entry is left out.
    double change(int, const column_vector& old, const column_vector& x) const {
        const int p = data_.model->parameters;
        const bool bayesian_three = data_.model->is_bayesian() && p == 3;
        const long length = x.size();
        const long compared = p <= 2 ? length : length - 1;
        double change = engine::largest_change(old, x, compared);
        if (p >= 3 && !bayesian_three && length > 0 && !std::isnan(change)) {
            const double d = std::fabs(logistic(x(length - 1)) - logistic(old(length - 1)));
            if (std::isnan(d) || d > change) change = d;
        }
        return change;
    }

    double log_probability(int item, const std::vector<double>& theta, const column_vector& zeta,
                           int category) const {
        const double p = formula_(theta, zeta, item);
        return category != 0 ? std::log(p) : std::log(1.0 - p);
    }

private:
    const estimation_data& data_;
    Formula formula_;
};

// Calls visit(family) with the family of the estimation's model: the one
// place where the model variant selects a formula type.
template <typename Visitor>
decltype(auto) visit_family(const estimation_data& data, Visitor&& visit) {
    const model& m = *data.model;
    switch (m.kind) {
        case model_kind::onepl: return visit(family<onepl_formula>(data, {}));
        case model_kind::threepl: return visit(family<threepl_formula>(data, {}));
        case model_kind::bayesian:
            return visit(family<bayesian_formula>(data, {static_cast<const bayesian*>(&m)}));
        case model_kind::twopl: break;
    }
    return visit(family<twopl_formula>(data, {}));
}

// The M-step objective of one item, as a function object for the tests and
// the optimiser: the family's objective for the estimation's model.
class Qi {
public:
    int item;
    const estimation_data* data;
    Qi(int item, const estimation_data* data) : item(item), data(data) {}
    double operator()(const column_vector& x) const {
        return visit_family(*data, [&](const auto& f) { return f.objective(item, x); });
    }
};

// The steps of one estimation with its own family.
void e_step(estimation_data& data, int slot);
double m_step(estimation_data& data, int slot);

}  // namespace dichotomous
}  // namespace quenmire

#endif
