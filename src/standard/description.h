// The description of a model for the standard routines: for every item its
// kind, its number of categories, which of its parameters are free and
// which it shares with other items.
#ifndef QUENMIRE_STANDARD_DESCRIPTION_H
#define QUENMIRE_STANDARD_DESCRIPTION_H

#include <string>
#include <vector>

namespace quenmire {
namespace standard {

class kind;

// An item's kind: one of the kinds of the registry (standard/kind.h), which
// documents its parameter vector. Kinds live as long as the program.
using item_kind = const kind*;

// The registered kind called `name` (kind_registry.cpp lists them).
// Throws: std::invalid_argument for any other name.
item_kind item_kind_named(const std::string& name);

struct item_description {
    item_kind kind = nullptr;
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
