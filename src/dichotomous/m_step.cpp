/*
 * Updates the item parameters by one maximisation step. A separate search runs for each free item
 * with Qi as its objective, a weighted sum of logs over the nodes, less a penalty for distance
 * from the prior means when the model type is 4. Starting values come from one of three rotating
 * slots and results go into the next, so the previous estimates remain available for measuring the
 * change that is returned.
 */
#include "dichotomous/m_step.h"

#include <cmath>
#include <typeinfo>

#include "dichotomous/onepl.h"
#include "dichotomous/threepl.h"
#include "dichotomous/twopl.h"
#include "numeric/optimizer.h"
#include "numeric/parallel.h"

namespace quenmire {
namespace dichotomous {

namespace {

// Sum over the nodes, in order, of r_gj log P_g + (f_g - r_gj) log(1 - P_g)
// with P_g = probability(theta_g).
template <typename Probability>
double expected_log_likelihood(const estimation_data& data, int item, Probability probability) {
    const int g_count = data.node_count;
    // r holds one row of g_count values per item: with 61 nodes, item 2 starts at 122.
    const double* r = data.r.data() + static_cast<std::size_t>(item) * g_count;
    const double* f = data.f.data();
    const std::vector<double>* theta = data.nodes.rows.data();
    double q = 0.0;
    for (int g = 0; g < g_count; ++g) {
        const double p = probability(theta[g]);
        q += r[g] * std::log(p) + (f[g] - r[g]) * std::log(1.0 - p);
    }
    return q;
}

}  // namespace

double Qi::operator()(const column_vector& x) const {
    const model& m = *data->model;
    // The three fixed models are evaluated through their formulas directly,
    // which the compiler can inline into the loop over the nodes.
    using theta_type = const std::vector<double>&;
    // typeid gives the exact dynamic type, so a class derived from twopl would take the virtual
    // call in the last branch.
    const std::type_info& kind = typeid(m);
    double q;
    if (kind == typeid(twopl))
        q = expected_log_likelihood(*data, item, [&](theta_type t) { return twopl::evaluate(t, x); });
    else if (kind == typeid(onepl))
        q = expected_log_likelihood(*data, item, [&](theta_type t) { return onepl::evaluate(t, x); });
    else if (kind == typeid(threepl))
        q = expected_log_likelihood(*data, item,
                                    [&](theta_type t) { return threepl::evaluate(t, x); });
    else
        q = expected_log_likelihood(*data, item,
                                    [&](theta_type t) { return m.probability(t, x, item); });
    if (m.type != 4) return q;

    const long length = x.size();
    const std::vector<double>& mean = data->prior_means.rows.at(static_cast<std::size_t>(item));
    double s = 0.0;
    for (long k = 0; k + 1 < length; ++k) {
        const double diff = x(k) - mean.at(static_cast<std::size_t>(k));
        s += diff * diff / prior_variance_leading;
    }
    const double last = x(length - 1) - mean.at(static_cast<std::size_t>(length - 1));
    s += prior_precision_last * last * last;
    if (m.parameters == 3 && !data->fixed_guessing) {
        const double guess = x(length - 1) - mean.at(mean.size() - 1);
        s += guess * guess / prior_variance_guessing;
    }
    // Integer division: 101 examinees give 50, so a leading entry 0.8 away from its mean adds 1 to
    // s and costs 50.
    const int half = data->examinees / 2;
    return q + static_cast<double>(-half) * s;
}

double m_step(estimation_data& data, int slot) {
    const int next = (slot + 1) % 3;
    const int items = data.item_count;
    std::vector<column_vector>& current = data.zeta[slot];
    std::vector<column_vector>& updated = data.zeta[next];
    // On first use of this slot the copy also gives fixed items their values, since the loop below
    // skips them.
    if (updated.empty()) updated = current;

    const int p = data.model->parameters;
    const bool bayesian_three = data.model->type == 4 && p == 3;
    // Each item writes only its own element, so the threads need no lock; fixed items keep 0.
    std::vector<double> changes(static_cast<std::size_t>(items > 0 ? items : 0), 0.0);

    // A search takes of the order of a hundred objective evaluations, each
    // a pass over the nodes.
    const bool parallel =
        worth_a_team(100.0 * static_cast<double>(items) * static_cast<double>(data.node_count));
    exception_trap trap;
    QUENMIRE_OMP(omp parallel for schedule(dynamic, 1) if(parallel))
    for (int j = 0; j < items; ++j) {
        trap.run([&] {
            if (data.fixed_items.count(j)) return;
            const column_vector& old = current[j];
            column_vector& x = updated[j];
            // The slot may still hold older estimates, so the search has to be given the current
            // ones as its start.
            x = old;
            maximise(Qi(j, &data), x);

            const long length = x.size();
            // From three parameters on, the last entry is left out here, and bayesian_three does
            // not compare it at all.
            const long compared = p <= 2 ? length : length - 1;
            double change = 0.0;
            for (long k = 0; k < compared; ++k) {
                const double d = std::fabs(x(k) - old(k));
                // d > change is false for NaN, so NaN needs its own test to reach the caller.
                if (std::isnan(d) || d > change) change = d;
                if (std::isnan(change)) break;
            }
            if (p >= 3 && !bayesian_three && length > 0 && !std::isnan(change)) {
                // On the probability scale a move of the last entry from -2 to -1 counts as 0.150,
                // not 1.
                const double d =
                    std::fabs(logistic(x(length - 1)) - logistic(old(length - 1)));
                if (std::isnan(d) || d > change) change = d;
            }
            changes[j] = change;
        });
    }
    trap.rethrow();

    double max_change = 0.0;
    for (double c : changes) {
        if (std::isnan(c)) return c;
        if (c > max_change) max_change = c;
    }
    return max_change;
}

}  // namespace dichotomous
}  // namespace quenmire
