#include "polytomous/estimation_data.h"

#include <stdexcept>
#include <string>

namespace quenmire {
namespace polytomous {

estimation_data::estimation_data() = default;

estimation_data::estimation_data(int dims_) : engine::state(dims_) {}

estimation_data::~estimation_data() = default;

std::size_t estimation_data::checked_row_offset(int item, int category) const {
    const int k = categories.at(static_cast<std::size_t>(item));
    if (category < 0 || category >= k)
        throw std::out_of_range("category " + std::to_string(category) + " outside 0.." +
                                std::to_string(k - 1));
    return row_offset(item, category);
}

std::size_t estimation_data::checked_node(int node) const {
    if (node < 0 || node >= node_count)
        throw std::out_of_range("node " + std::to_string(node) + " outside 0.." +
                                std::to_string(node_count - 1));
    return static_cast<std::size_t>(node);
}

}  // namespace polytomous
}  // namespace quenmire
