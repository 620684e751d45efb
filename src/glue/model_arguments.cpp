// The model of the standard routines from the front end's arguments:
// every item's kind, categories, free parameters, priors and shared
// parameters, and the parameter matrices in the front end's layout.
#include <Rcpp.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "numeric/item_formulas.h"
#include "standard/kind.h"

#include "glue/arguments.h"

namespace quenmire {
namespace glue {

// A whole number from a length-one numeric argument, refused (naming it)
// outside [lowest, highest] before any conversion to int.
int whole_number(SEXP x, const char* name, double lowest, double highest) {
    const double v = Rcpp::as<double>(x);
    // Writing the range as a negated test also refuses NaN and NA, which fail both comparisons.
    // With limits 1 and 1000, 2.5 is refused because its floor is 2, and 3 passes. The cast below
    // relies on this, since converting NaN or a value too large for int is undefined.
    if (!(v >= lowest && v <= highest) || v != std::floor(v))
        refuse(std::string(name) + " must be a whole number from " + std::to_string(static_cast<long long>(lowest)) +
               " to " + std::to_string(static_cast<long long>(highest)));
    return static_cast<int>(v);
}

// Builds the items in row order: each gets its kind by name, its category count and one free flag
// per parameter, taken from the leading columns of its row of `free`. The priors and shared
// numbers stay empty until add_priors() and add_shared() fill them. Those and parameter_vectors()
// hold their matrices to the column count stored here.
described_model describe(Rcpp::CharacterVector kinds, Rcpp::IntegerVector categories,
                         Rcpp::LogicalMatrix free, int dims) {
    if (dims < 1) refuse("dims must be at least 1");
    const int items = kinds.size();
    if (items < 1) refuse("the model has no items");
    if (categories.size() != items) refuse("categories must have one value per item");
    if (free.nrow() != items) refuse("free must have one row per item");
    described_model m;
    m.description.dims = dims;
    m.columns = free.ncol();
    for (int i = 0; i < items; ++i) {
        standard::item_description item;
        item.kind = standard::item_kind_named(Rcpp::as<std::string>(kinds[i]));
        item.categories = categories[i];
        // NA_INTEGER is the smallest int, so the lower limit would catch it too; naming it makes
        // plain that a missing count is refused.
        if (item.categories == NA_INTEGER || item.categories < 2 || item.categories > 127)
            refuse("item " + std::to_string(i + 1) + " must have 2 to 127 categories");
        // A positive result ties the kind to exactly that many categories; otherwise any count
        // within the limits above is accepted. A kind fixed at 2 and passed with 3 stops here.
        const int fixed_categories = standard::kind_of(item.kind).fixed_categories();
        if (fixed_categories > 0 && item.categories != fixed_categories)
            refuse("item " + std::to_string(i + 1) + " is dichotomous but has " +
                   std::to_string(item.categories) + " categories");
        const long length = item.length(dims);
        // The loops over an item's parameters, here and in the functions below, run to length
        // without checking the column. They stay inside the matrix because of this test. With 4
        // columns, an item of 5 parameters is refused, while one of 3 leaves its fourth column
        // unread.
        if (length > m.columns)
            refuse("free has " + std::to_string(m.columns) + " columns, but item " +
                   std::to_string(i + 1) + " has " + std::to_string(length) + " parameters");
        for (long k = 0; k < length; ++k) {
            const int f = free(i, static_cast<int>(k));
            // A logical cell arrives as an int and can be NA, which differs from TRUE, so a
            // missing flag makes the parameter fixed.
            item.free.push_back(f == TRUE ? 1 : 0);
        }
        m.description.items.push_back(std::move(item));
    }
    return m;
}

// Shared parameters from an integer matrix in the front end's layout (0 x 0:
// none): free entries with the same positive number are one parameter.
void add_shared(described_model& m, Rcpp::IntegerMatrix shared) {
    // Without shared numbers every item's `shared` stays empty, and equalise_shared(), which loops
    // over its size, then changes nothing.
    if (shared.nrow() == 0) return;
    const int items = static_cast<int>(m.description.items.size());
    if (shared.nrow() != items || shared.ncol() != m.columns)
        refuse("shared must have the shape of free");
    for (int i = 0; i < items; ++i) {
        standard::item_description& item = m.description.items[static_cast<std::size_t>(i)];
        const long length = item.length(m.description.dims);
        for (long k = 0; k < length; ++k) {
            const int id = shared(i, static_cast<int>(k));
            // NA and negative numbers become 0, the mark of an unshared entry. One value is stored
            // per parameter, so that position k means the same parameter here and in item.free.
            // Fixed entries keep their number; equalise_shared() is what passes over them.
            item.shared.push_back(id == NA_INTEGER || id < 0 ? 0 : id);
        }
    }
}

// Normal priors from two matrices in the front end's layout (0 x 0: none;
// NA or a standard deviation of 0: none for that parameter).
void add_priors(described_model& m, Rcpp::NumericMatrix mean, Rcpp::NumericMatrix sd) {
    // Both matrices must be empty to mean no priors. If just one is, the shape test below refuses
    // it, since describe() lets no model without items through.
    if (mean.nrow() == 0 && sd.nrow() == 0) return;
    const int items = static_cast<int>(m.description.items.size());
    if (mean.nrow() != items || sd.nrow() != items || mean.ncol() != m.columns ||
        sd.ncol() != m.columns)
        refuse("prior_mean and prior_sd must have the shape of free");
    for (int i = 0; i < items; ++i) {
        standard::item_description& item = m.description.items[static_cast<std::size_t>(i)];
        const long length = item.length(m.description.dims);
        for (long k = 0; k < length; ++k) {
            const double mu = mean(i, static_cast<int>(k));
            const double s = sd(i, static_cast<int>(k));
            // A prior counts only if both of its numbers are usable; otherwise both are stored as
            // 0, and the standard deviation of 0 marks its absence. A mean of 1 with an NA
            // deviation becomes 0 and 0, so no NaN travels further.
            const bool used = std::isfinite(mu) && std::isfinite(s) && s > 0.0;
            item.prior_mean.push_back(used ? mu : 0.0);
            item.prior_sd.push_back(used ? s : 0.0);
        }
    }
}

// Parameter vectors from a matrix in the front end's layout (slopes,
// intercepts, guessing probability), checked finite.
std::vector<column_vector> parameter_vectors(const described_model& m, Rcpp::NumericMatrix p,
                                             const char* name) {
    const int items = static_cast<int>(m.description.items.size());
    if (p.nrow() != items || p.ncol() != m.columns)
        refuse(std::string(name) + " must have one row per item and " +
               std::to_string(m.columns) + " columns");
    std::vector<column_vector> zeta;
    for (int i = 0; i < items; ++i) {
        const standard::item_description& item = m.description.items[static_cast<std::size_t>(i)];
        const long length = item.length(m.description.dims);
        column_vector z(length);
        for (long k = 0; k < length; ++k) {
            const double v = p(i, static_cast<int>(k));
            // Only the item's own entries are tested. NA in the columns after them is never read,
            // so the padded result of parameter_matrix() can be passed back in.
            if (!std::isfinite(v))
                refuse(std::string(name) + "[" + std::to_string(i + 1) + ", " +
                       std::to_string(k + 1) + "] must be finite");
            z(k) = v;
        }
        const standard::kind& kind = standard::kind_of(item.kind);
        const standard::shape shape = standard::shape_of(item, m.description.dims);
        for (long k = 0; k < length; ++k) {
            // Probability entries are held as logits from here on, and parameter_matrix() turns
            // them back. The other entries keep the value given.
            if (!kind.probability_entry(shape, k)) continue;
            const double g = z(k);
            // Both ends are excluded because the logit is infinite there. Inside them it is
            // finite: 0.2 becomes log(0.2 / 0.8), about -1.386.
            if (!(g > 0.0 && g < 1.0))
                refuse(std::string(name) + "[" + std::to_string(i + 1) + ", " +
                       std::to_string(k + 1) + "], a probability (guessing or upper asymptote), must lie strictly between 0 and 1");
            z(k) = std::log(g / (1.0 - g));
        }
        zeta.push_back(z);
    }
    return zeta;
}

// The inverse of parameter_vectors(): the logistic function returns probability entries to their
// own scale, so a stored -1.386 comes out as about 0.2. Both functions ask probability_entry()
// with the same shape, which keeps the two directions in step.
Rcpp::NumericMatrix parameter_matrix(const described_model& m,
                                     const std::vector<column_vector>& zeta) {
    const int items = static_cast<int>(m.description.items.size());
    Rcpp::NumericMatrix out(items, m.columns);
    // Items shorter than the widest row keep NA in their remaining columns, which tells an absent
    // parameter from one equal to 0.
    std::fill(out.begin(), out.end(), NA_REAL);
    for (int i = 0; i < items; ++i) {
        const standard::item_description& item = m.description.items[static_cast<std::size_t>(i)];
        const column_vector& z = zeta[static_cast<std::size_t>(i)];
        const standard::kind& kind = standard::kind_of(item.kind);
        const standard::shape shape = standard::shape_of(item, m.description.dims);
        for (long k = 0; k < z.size(); ++k)
            out(i, static_cast<int>(k)) =
                kind.probability_entry(shape, k) ? quenmire::logistic(z(k)) : z(k);
    }
    return out;
}

// The parameter vectors as they are inside the core (the guessing
// parameter as a logit), one row per item padded with NA: what travels to
// the shards of a cluster, so that they compute with the very same numbers.
Rcpp::NumericMatrix raw_parameter_matrix(const described_model& m,
                                         const std::vector<column_vector>& zeta) {
    const int items = static_cast<int>(m.description.items.size());
    Rcpp::NumericMatrix out(items, m.columns);
    std::fill(out.begin(), out.end(), NA_REAL);
    for (int i = 0; i < items; ++i) {
        const column_vector& z = zeta[static_cast<std::size_t>(i)];
        // No entry is transformed, since a trip through the logistic function and back through the
        // logarithm could change the last bits.
        for (long k = 0; k < z.size(); ++k) out(i, static_cast<int>(k)) = z(k);
    }
    return out;
}

// Reads back what raw_parameter_matrix() wrote, taking probability entries as logits already. A
// matrix from parameter_matrix() must not come here: its 0.2 would be read as a logit, which is a
// probability of about 0.55.
std::vector<column_vector> raw_parameter_vectors(const described_model& m, Rcpp::NumericMatrix p) {
    const int items = static_cast<int>(m.description.items.size());
    if (p.nrow() != items) refuse("parameters must have one row per item");
    std::vector<column_vector> zeta;
    for (int i = 0; i < items; ++i) {
        const long length = m.description.items[static_cast<std::size_t>(i)].length(m.description.dims);
        // More columns than the model has are accepted, unlike in parameter_vectors(); each item
        // needs only its own to be present.
        if (length > p.ncol())
            refuse("parameters has " + std::to_string(p.ncol()) + " columns, but item " +
                   std::to_string(i + 1) + " has " + std::to_string(length) + " parameters");
        column_vector z(length);
        for (long k = 0; k < length; ++k) {
            z(k) = p(i, static_cast<int>(k));
            if (!std::isfinite(z(k)))
                refuse("parameters[" + std::to_string(i + 1) + ", " + std::to_string(k + 1) +
                       "] must be finite");
        }
        zeta.push_back(z);
    }
    return zeta;
}

// Shared entries start from the value of their first place.
void equalise_shared(const standard::model_description& d, std::vector<column_vector>& zeta) {
    // Holds each shared number once, with the value of its first free place, items being visited
    // in order and entries within them. If number 3 stands at 0.8 in item 1 and at 1.1 in item 4,
    // item 4 is set to 0.8. The values are those held inside the core, so probability entries are
    // equalised as logits.
    std::vector<std::pair<int, double>> first;
    for (std::size_t i = 0; i < d.items.size(); ++i)
        for (std::size_t k = 0; k < d.items[i].shared.size(); ++k) {
            const int id = d.items[i].shared[k];
            // A fixed entry keeps its own value and never supplies the common one, even when it
            // carries a positive number.
            if (id <= 0 || !d.items[i].free[k]) continue;
            bool seen = false;
            for (const auto& f : first)
                if (f.first == id) {
                    zeta[i](static_cast<long>(k)) = f.second;
                    seen = true;
                }
            if (!seen) first.emplace_back(id, zeta[i](static_cast<long>(k)));
        }
}

}  // namespace glue
}  // namespace quenmire
