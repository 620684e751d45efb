#include "numeric/summed_scores.h"

#include <cstddef>

#include "numeric/task_team.h"

namespace quenmire {

void summed_score_likelihood(const item_score_probabilities& p, const std::vector<int>& items,
                             std::vector<double>& out) {
    const std::size_t g_count = static_cast<std::size_t>(p.nodes);
    std::size_t scores = 1;
    for (int i : items) scores += static_cast<std::size_t>(p.categories[static_cast<std::size_t>(i)] - 1);
    out.assign(scores * g_count, 0.0);
    std::vector<double> next(out.size());
    for (std::size_t g = 0; g < g_count; ++g) out[g] = 1.0;
    std::size_t reached = 1;  // scores 0 .. reached - 1 so far
    for (int i : items) {
        const int k = p.categories[static_cast<std::size_t>(i)];
        const double* prob = p.probabilities[static_cast<std::size_t>(i)];
        const std::size_t grown = reached + static_cast<std::size_t>(k - 1);
        std::fill(next.begin(), next.begin() + static_cast<long>(grown * g_count), 0.0);
        for (int c = 0; c < k; ++c) {
            const double* pc = prob + static_cast<std::size_t>(c) * g_count;
            for (std::size_t s = 0; s < reached; ++s) {
                const double* from = out.data() + s * g_count;
                double* to = next.data() + (s + static_cast<std::size_t>(c)) * g_count;
                for (std::size_t g = 0; g < g_count; ++g) to[g] += from[g] * pc[g];
            }
        }
        std::copy(next.begin(), next.begin() + static_cast<long>(grown * g_count), out.begin());
        reached = grown;
    }
}

score_tables item_score_tables(const item_score_probabilities& p, const double* density,
                               const int* scores, long rows, const double* weights) {
    const int items = static_cast<int>(p.categories.size());
    const std::size_t g_count = static_cast<std::size_t>(p.nodes);
    score_tables t;
    for (int k : p.categories) t.top += k - 1;
    const std::size_t lines = static_cast<std::size_t>(t.top) + 1;
    t.joint.resize(static_cast<std::size_t>(items));
    t.observed.resize(static_cast<std::size_t>(items));

    // Every row's total score, then each item's observed cells.
    std::vector<int> total(static_cast<std::size_t>(rows), 0);
    for (int i = 0; i < items; ++i) {
        const int* column = scores + static_cast<std::size_t>(i) * static_cast<std::size_t>(rows);
        for (long n = 0; n < rows; ++n) total[static_cast<std::size_t>(n)] += column[n];
    }
    double work = 0.0;
    for (int k : p.categories) work += static_cast<double>(k) * static_cast<double>(lines) * static_cast<double>(g_count);
    work *= items;
    run_tasks(items, team_for(work + static_cast<double>(rows) * items, minimum_parallel_work), [&](int i) {
        const std::size_t k = static_cast<std::size_t>(p.categories[static_cast<std::size_t>(i)]);
        std::vector<double>& observed = t.observed[static_cast<std::size_t>(i)];
        observed.assign(lines * k, 0.0);
        const int* column = scores + static_cast<std::size_t>(i) * static_cast<std::size_t>(rows);
        for (long n = 0; n < rows; ++n)
            observed[static_cast<std::size_t>(column[n]) * lines + static_cast<std::size_t>(total[static_cast<std::size_t>(n)])] +=
                weights[n];

        std::vector<int> others;
        for (int j = 0; j < items; ++j)
            if (j != i) others.push_back(j);
        std::vector<double> rest;
        summed_score_likelihood(p, others, rest);
        const std::size_t rest_scores = rest.size() / (g_count > 0 ? g_count : 1);
        std::vector<double>& joint = t.joint[static_cast<std::size_t>(i)];
        joint.assign(lines * k, 0.0);
        std::vector<double> weighted(g_count);
        const double* prob = p.probabilities[static_cast<std::size_t>(i)];
        for (std::size_t c = 0; c < k; ++c) {
            for (std::size_t g = 0; g < g_count; ++g) weighted[g] = density[g] * prob[c * g_count + g];
            for (std::size_t r = 0; r < rest_scores; ++r) {
                const double* l = rest.data() + r * g_count;
                double sum = 0.0;
                for (std::size_t g = 0; g < g_count; ++g) sum += weighted[g] * l[g];
                joint[c * lines + c + r] = sum;
            }
        }
    });
    return t;
}

}  // namespace quenmire
