/*
 * Runs the polytomous E-step by handing the heavy loops to the shared engine and adding the size
 * checks and the published copy of the counts around them. Probabilities come first, the engine
 * then turns them into expected counts in a flat table, and publish_counts copies these into r.
 * All state lives in estimation_data, so each stage relies on the tables the one before it filled.
 */
#include "polytomous/e_step.h"

#include <stdexcept>
#include <string>

#include "engine/e_step.h"
#include "polytomous/family.h"

namespace quenmire {
namespace polytomous {

namespace {

void require(bool condition, const char* what) {
    if (!condition) throw std::invalid_argument(std::string("polytomous estimation: ") + what);
}

}  // namespace

void check_tables(const estimation_data& data, int slot) {
    require(slot >= 0 && slot <= 2, "zeta slot must be 0, 1 or 2");
    require(static_cast<bool>(data.model), "no item model");
    // Signs are tested before the casts below, because a negative int would turn into a huge
    // std::size_t.
    require(data.item_count >= 0 && data.node_count >= 0 && data.pattern_count >= 0,
            "negative table size");
    const std::size_t items = static_cast<std::size_t>(data.item_count);
    const std::size_t nodes = static_cast<std::size_t>(data.node_count);
    const std::size_t patterns = static_cast<std::size_t>(data.pattern_count);
    require(data.zeta[static_cast<std::size_t>(slot)].size() == items,
            "the zeta slot must hold one vector per item");
    // category_offset has one entry more than there are items, as is usual for offsets whose last
    // entry marks the end.
    require(data.categories.size() == items && data.category_offset.size() == items + 1,
            "category tables do not match the item count");
    // Each table row holds one value per node, and both flat tables share this layout.
    const std::size_t table = data.table_rows() * nodes;
    require(data.probabilities.size() == table && data.expected_counts.size() == table &&
                data.r.size() == nodes,
            "work tables not sized (allocate_work)");
    require(data.underflowing.size() == patterns && data.frequencies.size() == patterns &&
                data.patterns.rows.size() == patterns &&
                data.pattern_categories.size() == patterns * items,
            "pattern tables do not match the pattern count");
    require(data.nodes.rows.size() == nodes && data.weights.size() == nodes,
            "nodes and weights do not match the node count");
    for (const auto& row : data.patterns.rows)
        require(row.size() == items, "a pattern does not have one response per item");
}

void compute_probabilities(estimation_data& data, int slot) {
    check_tables(data, slot);
    // visit_family passes the concrete item family to the generic lambda, which lets the engine
    // call be instantiated for that family.
    visit_family(data, [&](const auto& f) { engine::compute_probabilities(data, f, slot); });
}

void compute_log_probabilities(estimation_data& data) { engine::ensure_logs(data); }

double node_products(const estimation_data& data, int pattern, double* out) {
    return engine::pattern_products(data, pattern, out);
}

void log_node_products(const estimation_data& data, int pattern, double* out) {
    engine::log_pattern_products(data, pattern, out);
}

void publish_counts(estimation_data& data) {
    const int items = data.item_count;
    const int nodes = data.node_count;
    for (int g = 0; g < nodes; ++g) {
        std::vector<std::vector<double>>& rows = data.r[static_cast<std::size_t>(g)].rows;
        // The shape of r is checked here as well, since check_tables compares only its number of
        // nodes and not the rows inside each matrix.
        if (rows.size() != static_cast<std::size_t>(items))
            throw std::invalid_argument("polytomous estimation: r is not sized");
        for (int i = 0; i < items; ++i) {
            const int k = data.categories[static_cast<std::size_t>(i)];
            std::vector<double>& row = rows[static_cast<std::size_t>(i)];
            if (row.size() != static_cast<std::size_t>(k))
                throw std::invalid_argument("polytomous estimation: r is not sized");
            // The flat table keeps the nodes of one item category next to each other, whereas r is
            // indexed by node first, so this copy also reorders the values.
            for (int c = 0; c < k; ++c) row[static_cast<std::size_t>(c)] = data.expected_counts[data.row_offset(i, c) + g];
        }
    }
}

void e_step(estimation_data& data, int slot) {
    // This call also runs check_tables, so a bad slot or an unsized table throws before any count
    // is touched.
    compute_probabilities(data, slot);
    engine::e_step_from_table(data);
    publish_counts(data);
}

}  // namespace polytomous
}  // namespace quenmire
