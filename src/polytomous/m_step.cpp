#include "polytomous/m_step.h"

#include <array>
#include <cmath>
#include <stdexcept>
#include <string>

#include "numeric/optimizer.h"
#include "numeric/parallel.h"
#include "polytomous/e_step.h"

namespace quenmire {
namespace polytomous {

Qi::Qi(int item_, const estimation_data* data_) : item(item_), data(data_) {
    const int k = data->categories.at(static_cast<std::size_t>(item));
    if (k > max_categories)
        throw std::invalid_argument("item " + std::to_string(item + 1) + " has " +
                                    std::to_string(k) + " categories, at most " +
                                    std::to_string(max_categories) + " are supported");
}

double Qi::operator()(const column_vector& zeta) const {
    const int nodes = data->node_count;
    const int k = data->categories[static_cast<std::size_t>(item)];
    const model& item_model = *data->model;
    const double* counts = data->expected_counts.data() + data->row_offset(item, 0);
    std::array<double, max_categories> p;
    double q = 0.0;
    for (int g = 0; g < nodes; ++g) {
        item_model.category_probabilities(data->nodes.rows[g], zeta, item, p.data(), 1);
        for (int c = 0; c < k; ++c)
            q = q + counts[static_cast<std::size_t>(c) * nodes + g] * std::log(p[c]);
    }
    return q;
}

double parameter_change(const column_vector& old, const column_vector& now) {
    if (old.size() != now.size())
        throw std::invalid_argument("parameter vectors of different lengths");
    double largest = 0.0;
    for (long j = 0; j < now.size(); ++j) {
        const double d = std::abs(now(j) - old(j));
        if (std::isnan(d)) return d;
        if (d > largest) largest = d;
    }
    return largest;
}

double m_step(estimation_data& data, int slot) {
    check_tables(data, slot);
    const int next = (slot + 1) % 3;
    const std::vector<column_vector>& current = data.zeta[slot];
    std::vector<column_vector>& target = data.zeta[next];
    if (target.empty()) target = current;
    if (target.size() != current.size())
        throw std::invalid_argument("polytomous estimation: zeta slots of different sizes");

    const int items = data.item_count;
    // One change per item, written by its own iteration and combined below in
    // item order, so the result is independent of the scheduling.
    std::vector<double> changes(static_cast<std::size_t>(items), 0.0);

    exception_trap trap;
    QUENMIRE_OMP(omp parallel for schedule(dynamic, 1))
    for (int i = 0; i < items; ++i) {
        trap.run([&] {
            if (data.fixed_items.count(i)) return;
            target[i] = current[i];
            maximise(Qi(i, &data), target[i]);
            changes[i] = parameter_change(current[i], target[i]);
        });
    }
    trap.rethrow();

    double largest = 0.0;
    for (double change : changes) {
        if (std::isnan(change)) return change;
        if (change > largest) largest = change;
    }
    return largest;
}

}  // namespace polytomous
}  // namespace quenmire
