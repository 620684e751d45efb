/*
 * Checks indexes into the item-major tables, giving a row start and a node that the header's
 * accessors add up, and works out single node posteriors on request.
 */
#include "polytomous/estimation_data.h"

#include <stdexcept>
#include <string>

#include "engine/e_step.h"

namespace quenmire {
namespace polytomous {

estimation_data::estimation_data() = default;

estimation_data::estimation_data(int dims_) : engine::state(dims_) {}

estimation_data::~estimation_data() = default;

std::size_t estimation_data::checked_row_offset(int item, int category) const {
    // A negative item turns into a huge unsigned index here, so at() throws for it as well.
    const int k = categories.at(static_cast<std::size_t>(item));
    if (category < 0 || category >= k)
        throw std::out_of_range("category " + std::to_string(category) + " outside 0.." +
                                std::to_string(k - 1));
    return row_offset(item, category);
}

std::size_t estimation_data::checked_node(int node) const {
    // Without this test, node 5 of a 5-node grid would silently read node 0 of the next category's
    // row.
    if (node < 0 || node >= node_count)
        throw std::out_of_range("node " + std::to_string(node) + " outside 0.." +
                                std::to_string(node_count - 1));
    return static_cast<std::size_t>(node);
}

double estimation_data::node_posterior_at(int node, int pattern) {
    const std::size_t g = checked_node(node);
    if (pattern < 0 || pattern >= pattern_count)
        throw std::out_of_range("pattern " + std::to_string(pattern) + " outside 0.." +
                                std::to_string(pattern_count - 1));
    // Reading one value costs a whole posterior over the nodes, buffer included.
    std::vector<double> posterior(static_cast<std::size_t>(node_count));
    engine::pattern_posterior(*this, pattern, posterior.data());
    return posterior[g];
}

}  // namespace polytomous
}  // namespace quenmire
