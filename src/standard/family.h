// The item family of the standard routines: items of every kind in one
// test, each with its own free parameters. The kind is looked up once per
// item and call, outside the node loops.
#ifndef QUENMIRE_STANDARD_FAMILY_H
#define QUENMIRE_STANDARD_FAMILY_H

#include <cmath>
#include <vector>

#include "dichotomous/threepl.h"
#include "dichotomous/twopl.h"
#include "engine/m_step.h"
#include "engine/state.h"
#include "numeric/optimizer.h"
#include "polytomous/family.h"
#include "standard/description.h"

namespace quenmire {
namespace standard {

// Sum over the entries with a prior of the normal log density, up to its
// constant: -((x - mean) / sd)^2 / 2.
double log_prior(const item_description& item, const column_vector& zeta);

class family {
public:
    // `graded` computes the category probabilities of the graded items; it
    // must outlive the family.
    family(const engine::state& s, const model_description& description,
           const polytomous::twopl& graded);

    void item_probabilities(int item, const column_vector& zeta, double* rows) const;
    double objective(int item, const column_vector& zeta) const;
    void update(int item, const column_vector& old, column_vector& x) const;
    // Largest change over the free entries; the guessing parameter on the
    // probability scale.
    double change(int item, const column_vector& old, const column_vector& x) const;
    double log_probability(int item, const std::vector<double>& theta, const column_vector& zeta,
                           int category) const;

private:
    // Row 0: 1 - P, row 1: P at every node.
    template <typename Formula>
    void binary_probabilities(const column_vector& zeta, double* rows, Formula formula) const {
        const int g_count = s_.node_count;
        const std::vector<double>* theta = s_.nodes.rows.data();
        for (int g = 0; g < g_count; ++g) {
            const double p = formula(theta[g], zeta);
            rows[g_count + g] = p;
            rows[g] = 1.0 - p;
        }
    }

    template <typename Formula>
    double binary_objective(int item, const column_vector& zeta, Formula formula) const {
        const int g_count = s_.node_count;
        const double* wrong = s_.expected_counts.data() + s_.row_offset(item, 0);
        const double* right = s_.expected_counts.data() + s_.row_offset(item, 1);
        const std::vector<double>* theta = s_.nodes.rows.data();
        double q = 0.0;
        for (int g = 0; g < g_count; ++g) {
            const double p = formula(theta[g], zeta);
            q += right[g] * std::log(p) + wrong[g] * std::log(1.0 - p);
        }
        return q;
    }

    const engine::state& s_;
    const model_description& description_;
    const polytomous::twopl& graded_;
    std::vector<std::vector<long>> free_;  // per item, the free entries
    std::vector<char> ordered_;            // per graded item: every intercept free
};

}  // namespace standard
}  // namespace quenmire

#endif
