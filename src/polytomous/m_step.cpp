/*
 * Runs one M-step from a parameter slot into the next and offers its objective as Qi, which calls
 * the same family::objective that family::update maximises.
 */
#include "polytomous/m_step.h"

#include <cmath>
#include <stdexcept>
#include <string>

#include "engine/m_step.h"
#include "polytomous/e_step.h"
#include "polytomous/family.h"

namespace quenmire {
namespace polytomous {

Qi::Qi(int item_, const estimation_data* data_) : item(item_), data(data_) {
    const int k = data->categories.at(static_cast<std::size_t>(item));
    // The objective writes an item's probabilities into a fixed array of max_categories entries
    // without bounds checks, so a larger K has to be stopped here.
    if (k > max_categories)
        throw std::invalid_argument("item " + std::to_string(item + 1) + " has " +
                                    std::to_string(k) + " categories, at most " +
                                    std::to_string(max_categories) + " are supported");
}

double Qi::operator()(const column_vector& zeta) const {
    return visit_family(*data, [&](const auto& f) { return f.objective(item, zeta); });
}

double parameter_change(const column_vector& old, const column_vector& now) {
    if (old.size() != now.size())
        throw std::invalid_argument("parameter vectors of different lengths");
    return engine::largest_change(old, now, now.size());
}

double m_step(estimation_data& data, int slot) {
    check_tables(data, slot);
    const std::size_t items = data.zeta[static_cast<std::size_t>(slot)].size();
    std::vector<column_vector>& target = data.zeta[static_cast<std::size_t>((slot + 1) % 3)];
    // Slots rotate, so slot 2 writes into slot 0. An empty target is allowed because it is first
    // filled with a copy; any other size would break the item-by-item match between the slots.
    if (!target.empty() && target.size() != items)
        throw std::invalid_argument("polytomous estimation: zeta slots of different sizes");
    return visit_family(data, [&](const auto& f) { return engine::m_step(data, f, slot); });
}

}  // namespace polytomous
}  // namespace quenmire
