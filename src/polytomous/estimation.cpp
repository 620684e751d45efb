/*
 * Sets up and runs one polytomous estimation. The constructor validates its input, recodes the
 * responses, builds the pattern and category tables, sizes the work tables, creates the model and
 * fills slot 0 of zeta, either from a given matrix or from the responses. em then iterates from
 * slot 0 and records the iteration count, which tells later readers which of the three slots is
 * current. The steps depend on each other's results in data, so their order has to be kept.
 */
#include "polytomous/estimation.h"

#include <cmath>
#include <stdexcept>
#include <string>
#include <utility>

#include "engine/em.h"
#include "numeric/start_values.h"
#include "polytomous/e_step.h"
#include "polytomous/family.h"

namespace quenmire {
namespace polytomous {

namespace {

// Rejects what would otherwise make later steps read or write outside
// their tables. Runs before anything is changed.
void check_arguments(const matrix<signed char>& responses, unsigned int dims,
                     const matrix<double>& nodes, const std::vector<double>& weights,
                     const std::vector<double>& row_weights,
                     const std::vector<int>& fixed_item_numbers) {
    if (dims == 0) throw std::invalid_argument("dims must be at least 1");
    if (responses.rows.empty()) throw std::invalid_argument("responses has no rows");
    const std::size_t items = responses.rows.front().size();
    bool has_zero = false;
    bool has_top = false;
    for (std::size_t n = 0; n < responses.rows.size(); ++n) {
        const std::vector<signed char>& row = responses.rows[n];
        if (row.size() != items)
            throw std::invalid_argument("responses row " + std::to_string(n + 1) + " has " +
                                        std::to_string(row.size()) + " entries, row 1 has " +
                                        std::to_string(items));
        for (std::size_t i = 0; i < items; ++i) {
            if (row[i] < 0)
                throw std::invalid_argument("responses[" + std::to_string(n + 1) + ", " +
                                            std::to_string(i + 1) + "] is " +
                                            std::to_string(row[i]) + ", but must be >= 0");
            if (row[i] == 0) has_zero = true;
            // The top code matters only together with a 0, because the shift by 1 would then push
            // it beyond what a signed char can hold.
            if (row[i] == max_categories) has_top = true;
        }
    }
    if (has_zero && has_top)
        throw std::invalid_argument("responses coded from 0 must not exceed " +
                                    std::to_string(max_categories - 1));
    if (!row_weights.empty() && row_weights.size() != responses.rows.size())
        throw std::invalid_argument("row_weights has " + std::to_string(row_weights.size()) +
                                    " entries, but must have one per response row (" +
                                    std::to_string(responses.rows.size()) + ")");
    if (weights.size() != nodes.rows.size())
        throw std::invalid_argument("weights has " + std::to_string(weights.size()) +
                                    " entries, but must have one per node (" +
                                    std::to_string(nodes.rows.size()) + ")");
    for (std::size_t g = 0; g < nodes.rows.size(); ++g)
        if (nodes.rows[g].size() != dims)
            throw std::invalid_argument("nodes row " + std::to_string(g + 1) + " has " +
                                        std::to_string(nodes.rows[g].size()) +
                                        " coordinates, but must have dims (" +
                                        std::to_string(dims) + ")");
    // Fixed item numbers are range-checked only under the condition in which the constructor uses
    // them; a list of another length, or any list with dims = 1, is ignored.
    if (dims > 1 && fixed_item_numbers.size() == dims)
        for (std::size_t k = 0; k < fixed_item_numbers.size(); ++k) {
            const int v = fixed_item_numbers[k];
            if (v < 1 || static_cast<std::size_t>(v) > items)
                throw std::invalid_argument("fixed_items[" + std::to_string(k + 1) + "] is " +
                                            std::to_string(v) + ", but must be in 1.." +
                                            std::to_string(items));
        }
}

// Default anchors: items 0, step, 2 step, ... below I, step = ceil(I / d).
void add_default_anchors(std::set<int>& fixed_items, int items, int dims) {
    // Integer form of the rounded-up quotient: 10 items and 3 dimensions give 12 / 3 = 4, hence
    // anchors 0, 4 and 8.
    const int step = (items + dims - 1) / dims;
    if (step <= 0) return;
    for (int i = 0; i < items; i += step) fixed_items.insert(i);
}

// The k-th fixed item (increasing order) keeps only its slope on dimension
// k; its other slopes become 0. Vectors without slopes are left alone.
void apply_anchor_slopes(std::vector<column_vector>& slot, const std::set<int>& fixed_items,
                         int dims, int parameters) {
    if (parameters == 1) return;
    int k = 0;
    // std::set iterates in increasing order, which ties each anchor to its dimension: with anchors
    // 0 and 5 and d = 2, item 0 keeps slope 0 and item 5 keeps slope 1.
    for (int item : fixed_items) {
        column_vector& z = slot.at(static_cast<std::size_t>(item));
        // Slopes fill the first dims entries of the vector, so this bound leaves the intercepts
        // behind them untouched.
        for (int j = 0; j < dims && j < z.size(); ++j)
            if (j != k) z(j) = 0.0;
        ++k;
    }
}

}  // namespace

estimation::estimation(matrix<signed char>& responses, unsigned int dims, int model_code,
                       double epsilon_, matrix<double> nodes, std::vector<double> weights,
                       std::vector<double>& row_weights, std::vector<int> fixed_item_numbers,
                       const matrix<double>& start)
    : data(static_cast<int>(dims)) {
    // Must stay ahead of the shift below, so that a rejected call leaves the caller's matrix as it
    // was.
    check_arguments(responses, dims, nodes, weights, row_weights, fixed_item_numbers);
    data.responses = &responses;

    // Zero shift: data coded 0 ... K - 1 become 1 ... K.
    bool has_zero = false;
    for (const auto& row : responses.rows)
        for (signed char x : row)
            if (x == 0) has_zero = true;
    // The scan above covers the whole matrix before anything changes, since a single 0 anywhere
    // shifts every item, including items that have no 0 themselves.
    if (has_zero)
        for (auto& row : responses.rows)
            for (signed char& x : row) x = static_cast<signed char>(x + 1);

    // Pattern table, and the categories: the largest response of each item.
    engine::build_patterns(data, responses, row_weights);
    // Patterns hold every distinct row, so their maximum equals the maximum over all rows. An item
    // answered only with 1 and 3 still gets 3 categories.
    std::vector<int> categories(static_cast<std::size_t>(data.item_count), -1);
    for (const auto& pattern : data.patterns.rows)
        for (int i = 0; i < data.item_count; ++i)
            if (pattern[static_cast<std::size_t>(i)] > categories[static_cast<std::size_t>(i)])
                categories[static_cast<std::size_t>(i)] = pattern[static_cast<std::size_t>(i)];

    data.nodes = std::move(nodes);
    data.weights = std::move(weights);
    // Read from data.nodes, as the parameter has been moved from. allocate_work needs this count
    // and the categories, so both are set before it is called.
    data.node_count = static_cast<int>(data.nodes.rows.size());
    data.categories = std::move(categories);
    allocate_work();

    if (model_code == 1)
        data.model.reset(new onepl(data.dims, data.categories));
    else
        data.model.reset(new twopl(data.dims, data.categories));

    // Turns 1-based numbers into 0-based ones. This comes before the starting values because both
    // loaders choose default anchors only when the set is empty, or, with d = 1, the builder picks
    // its own.
    if (dims > 1 && fixed_item_numbers.size() == dims)
        for (int v : fixed_item_numbers) data.fixed_items.insert(v - 1);

    // A matrix with fewer than two rows counts as no start matrix, and the values are then built
    // from the data.
    if (start.row_count() >= 2)
        load_start_values(start);
    else
        build_start_values();

    data.loglik = loglik_not_computed;
    epsilon = epsilon_;
    iterations = 0;
}

estimation::~estimation() = default;

void estimation::allocate_work() {
    // Category c of a response x is x - 1 (codes run from 1 after the shift).
    engine::lay_out_tables(data, data.categories, engine::count_scheme::every_category,
                           [](int, signed char x) { return static_cast<signed char>(x - 1); });
    const std::size_t nodes = static_cast<std::size_t>(data.node_count);
    // Replacing r with empty matrices first means that a repeated call does not append rows to
    // those of an earlier one.
    data.r.assign(nodes, matrix<double>());
    for (matrix<double>& m : data.r)
        for (int i = 0; i < data.item_count; ++i) m.add_row(data.categories[static_cast<std::size_t>(i)]);
}

void estimation::build_start_values() {
    const int items = data.item_count;
    const int d = data.dims;
    const int p = data.model->parameters;
    const matrix<signed char>& responses = *data.responses;
    const std::size_t n_rows = responses.rows.size();

    std::vector<column_vector>& slot = data.zeta[0];
    slot.assign(static_cast<std::size_t>(items), column_vector());
    for (int i = 0; i < items; ++i) {
        slot[i].set_size(data.model->zeta_length(i));
        // Assigning a scalar to a dlib matrix sets every entry, so with d > 1 the slopes start at
        // 1; the intercepts are overwritten below.
        slot[i] = 1.0;
    }
    data.zeta[1].clear();
    data.zeta[2].clear();

    // The intercepts follow the d slopes in the two-parameter layout.
    const int offset = p == 2 ? d : 0;
    std::vector<double> slopes;
    std::vector<double> intercepts;
    for (int i = 0; i < items; ++i) {
        // Boundary b as a dichotomous item: 1 where the response exceeds b + 1.
        const int boundaries = data.categories[i] - 1;
        matrix<signed char> indicators(static_cast<int>(n_rows), boundaries);
        for (std::size_t n = 0; n < n_rows; ++n) {
            const signed char x = responses.rows[n][i];
            for (int b = 0; b < boundaries; ++b)
                indicators.rows[n][b] = x > b + 1 ? 1 : 0;
        }
        // Only this item's indicators are passed, so the total score used inside is their row sum,
        // x - 1: each boundary is correlated with the item's own response, not with the whole
        // test. An item with one category passes rows of length 0 and gets empty vectors back.
        start_values(indicators, slopes, intercepts);
        for (int b = 0; b < boundaries; ++b) slot[i](offset + b) = intercepts.at(b);
        // The item has one slope for all its boundaries, hence the mean. The empty case is split
        // off because mean would return NaN.
        if (d == 1 && p == 2) slot[i](0) = slopes.empty() ? single_category_slope : mean(slopes);
    }

    if (d == 1) {
        int widest = 0;
        // The strict comparison keeps the first item when several share the largest category
        // count.
        for (int i = 1; i < items; ++i)
            if (data.categories[i] > data.categories[widest]) widest = i;
        data.fixed_items.insert(widest);
    } else {
        if (data.fixed_items.empty()) add_default_anchors(data.fixed_items, items, d);
        apply_anchor_slopes(slot, data.fixed_items, d, p);
    }

    // The cached log-likelihood belonged to the previous parameters, and iterations = 0 makes slot
    // 0 the current one.
    data.loglik = loglik_not_computed;
    iterations = 0;
}

void estimation::load_start_values(const matrix<double>& start) {
    const int items = data.item_count;
    const int d = data.dims;
    const int p = data.model->parameters;

    int widest = 0;
    for (int k : data.categories) widest = k > widest ? k : widest;
    // One-parameter matrices in the result layout carry d leading columns of 1.0.
    const std::size_t skip =
        (p == 1 && start.column_count() == static_cast<std::size_t>(d + widest - 1))
            ? static_cast<std::size_t>(d)
            : 0;

    // The values are gathered in a local vector, so a missing or short row throws before the
    // stored parameters change.
    std::vector<column_vector> slot(static_cast<std::size_t>(items));
    for (int i = 0; i < items; ++i) {
        const int length = data.model->zeta_length(i);
        slot[i].set_size(length);
        const std::vector<double>& row = start.rows.at(static_cast<std::size_t>(i));
        for (int j = 0; j < length; ++j) slot[i](j) = row.at(skip + j);
    }
    data.zeta[0] = std::move(slot);
    data.zeta[1].clear();
    data.zeta[2].clear();

    // With d = 1 the default step equals the item count, so item 0 alone becomes the anchor,
    // unlike in build_start_values, which takes the item with the most categories. Anchors already
    // in the set are kept.
    if (data.fixed_items.empty()) add_default_anchors(data.fixed_items, items, d);
    apply_anchor_slopes(data.zeta[0], data.fixed_items, d, p);

    data.loglik = loglik_not_computed;
    iterations = 0;
}

void estimation::em(bool verbose) {
    // Iteration starts from slot 0, so that slot and the work tables are checked before the engine
    // indexes them.
    check_tables(data, 0);
    engine::console_progress progress(verbose);
    const engine::em_outcome outcome = visit_family(data, [&](const auto& family) {
        return engine::em(data, family, epsilon, engine::default_max_iterations, progress);
    });
    // The count also selects the current slot: after 7 iterations the estimates are in slot 7 mod
    // 3 = 1.
    iterations = outcome.iterations;
    stop = outcome.reason;
    // Brings r into line with the flat expected counts left by the run.
    publish_counts(data);
}

}  // namespace polytomous
}  // namespace quenmire
