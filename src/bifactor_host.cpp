/*
 * Carries bifactor reductions from R objects into the engine's own structures. One path reads the
 * attribute on a node matrix, derives the counts from its vectors, has the engine check the
 * result, and only then attaches it to an estimation; where there is a latent distribution, its
 * parameters are set again afterwards. The other path is an entry point called from R that checks
 * and copies tables of probabilities and functions into a problem for the engine, and returns the
 * resulting moments as a matrix. Both refuse input that does not fit by throwing
 * std::invalid_argument.
 */
#include "bifactor_host.h"

#include <algorithm>
#include <array>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/bifactor.h"
#include "engine/bifactor_margins.h"
#include "routines.h"

namespace quenmire {

namespace {

// Searches the names in order and returns the first match; a missing name is an error, so callers
// need not test the result.
SEXP element(SEXP list, const char* name) {
    SEXP names = Rf_getAttrib(list, R_NamesSymbol);
    for (R_xlen_t k = 0; k < Rf_xlength(list); ++k)
        if (std::string(CHAR(STRING_ELT(names, k))) == name) return VECTOR_ELT(list, k);
    throw std::invalid_argument(std::string("the grid's bifactor reduction has no ") + name);
}

// The Rcpp vector converts other numeric types to double, and the returned vector is a copy that
// does not depend on R's memory.
std::vector<double> doubles(SEXP list, const char* name) {
    const Rcpp::NumericVector v(element(list, name));
    return std::vector<double>(v.begin(), v.end());
}

std::vector<int> integers(SEXP list, const char* name) {
    const Rcpp::IntegerVector v(element(list, name));
    return std::vector<int>(v.begin(), v.end());
}

}  // namespace

void attach_reduction(standard::estimation& fit, SEXP nodes) {
    SEXP attribute = Rf_getAttrib(nodes, Rf_install("bifactor"));
    // No attribute means an ordinary grid: `fit` is left untouched.
    if (Rf_isNull(attribute)) return;
    if (TYPEOF(attribute) != VECSXP) throw std::invalid_argument("the grid's bifactor reduction must be a list");
    auto r = std::make_shared<engine::reduction>();
    r->general_weights = doubles(attribute, "general_weights");
    r->specific_weights = doubles(attribute, "specific_weights");
    r->item_specific = integers(attribute, "item_specific");
    r->dimension_specific = integers(attribute, "dimension_specific");
    r->general_nodes = static_cast<int>(r->general_weights.size());
    r->specific_nodes = static_cast<int>(r->specific_weights.size());
    // The labels are 0-based, so the count is the largest plus one: {-1, 0, 0, 1} gives 2. An
    // entry of -1 adds nothing.
    int specifics = 0;
    for (int k : r->dimension_specific) specifics = std::max(specifics, k + 1);
    r->specifics = specifics;
    // Checked before it is attached, so a reduction that is refused never reaches `fit`.
    engine::check_reduction(fit.data, *r);
    const bool latent = fit.latent().groups() > 0;
    if (latent) engine::check_reduced_latent(fit.latent(), *r);
    // `r` is empty after the move; the latent check above has to read it first.
    fit.data.reduced = std::move(r);
    // The groups' node weights, now in the reduction's layout.
    if (latent) fit.set_latent(fit.latent().parameters);
}

}  // namespace quenmire

// The second moments of the margins (engine/bifactor_margins.h):
// probabilities, per item its category probabilities at the reduced nodes
// (G x K); functions, per item its function table (K x functions);
// margins, M x 4 (item, function, second item or -1, its function,
// 0-based); weights, list(general (Gg), specific (Q x S), item_specific).
RcppExport SEXP Quenmire_bifactor_margin_moments(SEXP probabilities, SEXP functions, SEXP margins, SEXP weights) {
    // Turns C++ exceptions, those of `refuse` included, into R errors at the closing macro.
    BEGIN_RCPP
    const auto refuse = [](const std::string& what) {
        throw std::invalid_argument("the margins of the bifactor reduction: " + what);
    };
    const Rcpp::List probs(probabilities), tables(functions), w(weights);
    const Rcpp::IntegerMatrix at(margins);
    const Rcpp::NumericVector general(w["general"]);
    const Rcpp::NumericMatrix specific(w["specific"]);
    const Rcpp::IntegerVector item_specific(w["item_specific"]);
    quenmire::engine::margin_moment_problem p;
    p.general_nodes = static_cast<int>(general.size());
    p.specific_nodes = specific.nrow();
    p.general_weights.assign(general.begin(), general.end());
    // Column-major copy: the Q weights of specific trait s start at s * Q.
    p.specific_weights.assign(specific.begin(), specific.end());
    p.item_specific.assign(item_specific.begin(), item_specific.end());
    const R_xlen_t items = probs.size();
    // Widened before multiplying, so the product is not formed in int.
    const R_xlen_t g_count = static_cast<R_xlen_t>(p.general_nodes) * p.specific_nodes;
    // Must precede the loop, which indexes all three by the same item number.
    if (tables.size() != items || item_specific.size() != items) refuse("one function table and specific trait per item");
    for (R_xlen_t i = 0; i < items; ++i) {
        const Rcpp::NumericMatrix pi(probs[i]);
        const Rcpp::NumericMatrix hi(tables[i]);
        if (pi.nrow() != g_count || hi.nrow() != pi.ncol()) refuse("item " + std::to_string(i + 1) + " does not fit the grid");
        // -1 marks an item without a specific trait; other values must name a column of the
        // specific weights.
        const int s = item_specific[i];
        if (s < -1 || s >= specific.ncol()) refuse("item " + std::to_string(i + 1) + " has no such specific trait");
        p.probabilities.emplace_back(pi.begin(), pi.end());
        p.functions.emplace_back(hi.begin(), hi.end());
        p.categories.push_back(pi.ncol());
    }
    for (int r = 0; r < at.nrow(); ++r) {
        std::array<int, 4> margin{{at(r, 0), at(r, 1), at(r, 2), at(r, 3)}};
        // Visits the two (item, function) pairs at entries 0 and 2. The second is skipped when its
        // item is negative, which marks a margin of one item.
        for (int k = 0; k < 4; k += 2) {
            if (k == 2 && margin[2] < 0) continue;
            // The item number is tested first, so `tables` is indexed only with a valid item.
            if (margin[k] < 0 || margin[k] >= items ||
                margin[k + 1] < 0 || margin[k + 1] >= Rcpp::NumericMatrix(tables[margin[k]]).ncol())
                refuse("margin " + std::to_string(r + 1) + " names no item function");
        }
        p.margins.push_back(margin);
    }
    const std::vector<double> moments = quenmire::engine::margin_second_moments(p);
    Rcpp::NumericMatrix out(at.nrow(), at.nrow());
    std::copy(moments.begin(), moments.end(), out.begin());
    return out;
    END_RCPP
}
