// The description of a model for the standard routines: for every item its
// kind, its number of categories, which of its parameters are free and
// which it shares with other items.
#ifndef QUENMIRE_STANDARD_DESCRIPTION_H
#define QUENMIRE_STANDARD_DESCRIPTION_H

#include <string>
#include <vector>

namespace quenmire {
namespace standard {

// The item kinds; each is a standard::kind (standard/kind.h), which
// documents its parameter vector.
enum class item_kind {
    logistic,        // one- and two-parameter logistic
    guessing,        // three-parameter logistic
    four_parameter,  // four-parameter logistic
    graded,          // graded response
    partial_credit,  // generalized partial credit
    rating_scale,    // partial credit with an item location and thresholds
    nominal,         // nominal response
};

// The kind called `name` ("logistic", "guessing", "four_parameter",
// "graded", "partial_credit", "rating_scale" or "nominal").
// Throws: std::invalid_argument for any other name.
item_kind item_kind_named(const std::string& name);

struct item_description {
    item_kind kind = item_kind::logistic;
    int categories = 2;
    std::vector<char> free;  // one flag per entry of the parameter vector
    // One number per entry (empty: none shared): free entries with the same
    // positive number, in this item or others, are one parameter.
    std::vector<int> shared;
    // Normal priors per entry (empty: none; a standard deviation that is
    // not positive and finite: none for that entry). Probability entries
    // (guessing, upper asymptote) have their prior on the logit scale.
    std::vector<double> prior_mean;
    std::vector<double> prior_sd;

    // Length of the parameter vector in d dimensions.
    long length(int dims) const;
};

struct model_description {
    int dims = 1;
    std::vector<item_description> items;

    // Number of free parameters; shared entries count once.
    long free_count() const;
};

}  // namespace standard
}  // namespace quenmire

#endif
