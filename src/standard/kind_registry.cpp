// The registry of item kinds: each kind's name, as the front end and the
// model description call it, and the kind (one per kind_*.cpp file).
// Adding a kind is its source file and one line here.
#include <stdexcept>
#include <string>
#include <vector>

#include "standard/kind.h"

namespace quenmire {
namespace standard {

const kind& logistic_kind();
const kind& guessing_kind();
const kind& four_parameter_kind();
const kind& graded_kind();
const kind& sequential_kind();
const kind& partial_credit_kind();
const kind& rating_scale_kind();
const kind& nominal_kind();

namespace {

struct registered_kind {
    const char* name;
    const kind& (*get)();
};

constexpr registered_kind registry[] = {
    {"logistic", logistic_kind},
    {"guessing", guessing_kind},
    {"four_parameter", four_parameter_kind},
    {"graded", graded_kind},
    {"sequential", sequential_kind},
    {"partial_credit", partial_credit_kind},
    {"rating_scale", rating_scale_kind},
    {"nominal", nominal_kind},
};

}  // namespace

item_kind item_kind_named(const std::string& name) {
    for (const registered_kind& k : registry)
        if (name == k.name) return &k.get();
    throw std::invalid_argument("unknown item kind \"" + name + "\"");
}

std::vector<std::string> kind_names() {
    std::vector<std::string> names;
    for (const registered_kind& k : registry) names.emplace_back(k.name);
    return names;
}

}  // namespace standard
}  // namespace quenmire
