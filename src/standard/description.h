// The description of a model for the standard routines: for every item its
// kind, its number of categories and which of its parameters are free.
#ifndef QUENMIRE_STANDARD_DESCRIPTION_H
#define QUENMIRE_STANDARD_DESCRIPTION_H

#include <string>
#include <vector>

namespace quenmire {
namespace standard {

// The item kinds and their parameter vectors (d slopes first):
//   logistic: P = logistic(a'theta + d); (a, d). With every slope fixed at 1
//             it is the one-parameter model.
//   guessing: P = g + (1 - g) logistic(a'theta + d); (a, d, logit g).
//   graded:   boundary k = logistic(a'theta + d_k), d_1 > d_2 > ...;
//             (a, d_1 ... d_{K-1}).
enum class item_kind { logistic, guessing, graded };

// The kind called `name` ("logistic", "guessing" or "graded").
// Throws: std::invalid_argument for any other name.
item_kind item_kind_named(const std::string& name);

struct item_description {
    item_kind kind = item_kind::logistic;
    int categories = 2;
    std::vector<char> free;  // one flag per entry of the parameter vector
    // Normal priors per entry (empty: none; a standard deviation that is
    // not positive and finite: none for that entry). The guessing entry's
    // prior is on its logit scale.
    std::vector<double> prior_mean;
    std::vector<double> prior_sd;

    // Length of the parameter vector in d dimensions.
    long length(int dims) const {
        switch (kind) {
            case item_kind::logistic: return dims + 1;
            case item_kind::guessing: return dims + 2;
            case item_kind::graded: break;
        }
        return dims + categories - 1;
    }
};

struct model_description {
    int dims = 1;
    std::vector<item_description> items;

    // Number of free parameters.
    long free_count() const {
        long n = 0;
        for (const item_description& item : items)
            for (char f : item.free) n += f ? 1 : 0;
        return n;
    }
};

}  // namespace standard
}  // namespace quenmire

#endif
