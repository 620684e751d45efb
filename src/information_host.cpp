/*
 * Carries a standard-error computation between R and the inference code. The computation polls a
 * hook for Ctrl-C and leaves by a C++ exception, which is exchanged here for the one Rcpp
 * understands, so no R long jump crosses its frames. A finished result is flattened into parallel
 * vectors with one element per parameter, next to the gradient and matrices in that same order.
 */
#include "information_host.h"

#include <R_ext/Utils.h>

#include <stdexcept>
#include <string>

namespace quenmire {

namespace {

// R_CheckUserInterrupt() long-jumps when an interrupt is pending, so it is to be run only under
// R_ToplevelExec().
void check_interrupt_once(void*) { R_CheckUserInterrupt(); }

// A P x P row-major matrix as an R matrix.
Rcpp::NumericMatrix square_matrix(const std::vector<double>& m, std::size_t p) {
    Rcpp::NumericMatrix out(static_cast<int>(p), static_cast<int>(p));
    // R stores matrices by column, so the elements are placed by index; copying m straight through
    // would transpose it.
    for (std::size_t a = 0; a < p; ++a)
        for (std::size_t b = 0; b < p; ++b)
            out(static_cast<int>(a), static_cast<int>(b)) = m[a * p + b];
    return out;
}

SEXP matrix_or_null(const std::vector<double>& m, std::size_t p) {
    if (m.empty()) return R_NilValue;
    return Rcpp::wrap(square_matrix(m, p));
}

}  // namespace

// R_ToplevelExec() returns FALSE when the callback was cut short by a jump, hence the negation.
bool interrupt_pending() { return !R_ToplevelExec(check_interrupt_once, nullptr); }

void stop_interrupted() { throw Rcpp::internal::InterruptedException(); }

inference::hessian_route hessian_route_named(SEXP route) {
    const std::string name = Rcpp::as<std::string>(route);
    if (name == "louis") return inference::hessian_route::louis;
    if (name == "gradient_differences") return inference::hessian_route::gradient_differences;
    if (name == "none") return inference::hessian_route::none;
    throw std::invalid_argument("route must be \"louis\", \"gradient_differences\" or \"none\"");
}

inference::information information_or_interrupt(
    const std::function<inference::information(const std::function<bool()>&)>& compute) {
    try {
        return compute(interrupt_pending);
    } catch (const inference::interrupted_error&) {
        // Does not return, so this path needs no value.
        stop_interrupted();
    }
}

Rcpp::List information_list(const inference::information& info,
                            const std::function<int(int)>& column_offset) {
    const std::size_t p = info.layout.size();
    // All six index vectors start as NA; each parameter then fills just the pair that fits its
    // block.
    Rcpp::IntegerVector item(static_cast<int>(p), NA_INTEGER), column(static_cast<int>(p), NA_INTEGER);
    Rcpp::IntegerVector group(static_cast<int>(p), NA_INTEGER), entry(static_cast<int>(p), NA_INTEGER);
    Rcpp::IntegerVector covariate(static_cast<int>(p), NA_INTEGER), trait(static_cast<int>(p), NA_INTEGER);
    for (std::size_t k = 0; k < p; ++k) {
        const inference::parameter& q = info.layout.entries[k];
        if (q.block == inference::block_kind::latent_distribution) {
            group[static_cast<int>(k)] = q.item + 1;
            entry[static_cast<int>(k)] = static_cast<int>(q.entry) + 1;
            continue;
        }
        if (q.block == inference::block_kind::regression_coefficient) {
            covariate[static_cast<int>(k)] = q.item + 1;
            trait[static_cast<int>(k)] = static_cast<int>(q.entry) + 1;
            continue;
        }
        item[static_cast<int>(k)] = q.item + 1;
        // With 5 columns before the item's vector, entry 0 lands in column 6.
        column[static_cast<int>(k)] = column_offset(q.item) + static_cast<int>(q.entry) + 1;
    }
    return Rcpp::List::create(
        Rcpp::Named("item") = item, Rcpp::Named("column") = column, Rcpp::Named("group") = group,
        Rcpp::Named("entry") = entry, Rcpp::Named("covariate") = covariate, Rcpp::Named("trait") = trait,
        Rcpp::Named("gradient") = Rcpp::NumericVector(info.gradient.begin(), info.gradient.end()),
        Rcpp::Named("hessian") = matrix_or_null(info.hessian, p),
        Rcpp::Named("cross_products") = matrix_or_null(info.cross_products, p),
        Rcpp::Named("prior_hessian") = square_matrix(info.prior_hessian, p));
}

}  // namespace quenmire
