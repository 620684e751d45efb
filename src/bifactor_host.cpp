#include "bifactor_host.h"

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/bifactor.h"

namespace quenmire {

namespace {

SEXP element(SEXP list, const char* name) {
    SEXP names = Rf_getAttrib(list, R_NamesSymbol);
    for (R_xlen_t k = 0; k < Rf_xlength(list); ++k)
        if (std::string(CHAR(STRING_ELT(names, k))) == name) return VECTOR_ELT(list, k);
    throw std::invalid_argument(std::string("the grid's bifactor reduction has no ") + name);
}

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
    if (Rf_isNull(attribute)) return;
    if (TYPEOF(attribute) != VECSXP) throw std::invalid_argument("the grid's bifactor reduction must be a list");
    auto r = std::make_shared<engine::reduction>();
    r->general_weights = doubles(attribute, "general_weights");
    r->specific_weights = doubles(attribute, "specific_weights");
    r->item_specific = integers(attribute, "item_specific");
    r->dimension_specific = integers(attribute, "dimension_specific");
    r->general_nodes = static_cast<int>(r->general_weights.size());
    r->specific_nodes = static_cast<int>(r->specific_weights.size());
    int specifics = 0;
    for (int k : r->dimension_specific) specifics = std::max(specifics, k + 1);
    r->specifics = specifics;
    engine::check_reduction(fit.data, *r);
    const bool latent = fit.latent().groups() > 0;
    if (latent) engine::check_reduced_latent(fit.latent(), *r);
    fit.data.reduced = std::move(r);
    // The groups' node weights, now in the reduction's layout.
    if (latent) fit.set_latent(fit.latent().parameters);
}

}  // namespace quenmire
