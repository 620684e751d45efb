// S-X2's summed-score tables for the front end (numeric/summed_scores.h):
// the items' category probabilities at the grid's nodes, as the kinds gave
// them to R, in; each item's joint model weights and observed weights per
// summed score and category out.
#include <Rcpp.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "numeric/summed_scores.h"
#include "routines.h"

namespace {

[[noreturn]] void refuse(const std::string& message) { throw std::invalid_argument(message); }

Rcpp::NumericMatrix as_matrix(const std::vector<double>& values, int rows, int columns) {
    Rcpp::NumericMatrix out(rows, columns);
    std::copy(values.begin(), values.end(), out.begin());
    return out;
}

// probabilities: a list of nodes x K_i matrices; density: one weight per
// node; scores: a rows x items integer matrix of item scores 0 .. K_i - 1,
// no NA; weights: one per row.
SEXP sx2_tables(SEXP probabilities_, SEXP density_, SEXP scores_, SEXP weights_) {
    Rcpp::List probabilities(probabilities_);
    Rcpp::NumericVector density(density_);
    Rcpp::IntegerMatrix scores(scores_);
    Rcpp::NumericVector weights(weights_);
    const int items = static_cast<int>(probabilities.size());
    if (items < 1) refuse("probabilities must hold one matrix per item");
    if (scores.ncol() != items) refuse("scores must have one column per item");
    if (weights.size() != scores.nrow()) refuse("weights must have one value per row of scores");
    quenmire::item_score_probabilities p;
    p.nodes = static_cast<int>(density.size());
    std::vector<Rcpp::NumericMatrix> kept;
    for (int i = 0; i < items; ++i) {
        Rcpp::NumericMatrix m(static_cast<SEXP>(probabilities[i]));
        if (m.nrow() != p.nodes) refuse("probabilities[[" + std::to_string(i + 1) + "]] must have one row per node");
        if (m.ncol() < 2) refuse("probabilities[[" + std::to_string(i + 1) + "]] must have at least 2 categories");
        kept.push_back(m);
        p.probabilities.push_back(kept.back().begin());
        p.categories.push_back(m.ncol());
    }
    const long rows = scores.nrow();
    const int* s = scores.begin();
    for (int i = 0; i < items; ++i)
        for (long n = 0; n < rows; ++n) {
            const int v = s[static_cast<std::size_t>(i) * static_cast<std::size_t>(rows) + static_cast<std::size_t>(n)];
            if (v == NA_INTEGER || v < 0 || v >= p.categories[static_cast<std::size_t>(i)])
                refuse("scores[" + std::to_string(n + 1) + ", " + std::to_string(i + 1) + "] is outside the item's scores 0 ... " +
                       std::to_string(p.categories[static_cast<std::size_t>(i)] - 1));
        }
    const quenmire::score_tables t = quenmire::item_score_tables(p, density.begin(), s, rows, weights.begin());
    Rcpp::List joint(items), observed(items);
    for (int i = 0; i < items; ++i) {
        const int k = p.categories[static_cast<std::size_t>(i)];
        joint[i] = as_matrix(t.joint[static_cast<std::size_t>(i)], t.top + 1, k);
        observed[i] = as_matrix(t.observed[static_cast<std::size_t>(i)], t.top + 1, k);
    }
    return Rcpp::List::create(Rcpp::Named("joint") = joint, Rcpp::Named("observed") = observed);
}

// probabilities: a list of nodes x K_i matrices. Returns the nodes x (1 +
// sum (K_i - 1)) likelihoods of the summed scores.
SEXP summed_score_likelihood(SEXP probabilities_, SEXP nodes_) {
    Rcpp::List probabilities(probabilities_);
    const int nodes = Rcpp::as<int>(nodes_);
    quenmire::item_score_probabilities p;
    p.nodes = nodes;
    std::vector<Rcpp::NumericMatrix> kept;
    std::vector<int> items;
    for (R_xlen_t i = 0; i < probabilities.size(); ++i) {
        Rcpp::NumericMatrix m(static_cast<SEXP>(probabilities[i]));
        if (m.nrow() != nodes || m.ncol() < 2)
            refuse("probabilities[[" + std::to_string(i + 1) + "]] must have one row per node and at least 2 categories");
        kept.push_back(m);
        p.probabilities.push_back(kept.back().begin());
        p.categories.push_back(m.ncol());
        items.push_back(static_cast<int>(i));
    }
    std::vector<double> out;
    quenmire::summed_score_likelihood(p, items, out);
    return as_matrix(out, nodes, static_cast<int>(out.size() / static_cast<std::size_t>(nodes > 0 ? nodes : 1)));
}

}  // namespace

RcppExport SEXP Quenmire_sx2_tables(SEXP probabilities, SEXP density, SEXP scores, SEXP weights) {
    BEGIN_RCPP
    return sx2_tables(probabilities, density, scores, weights);
    END_RCPP
}

RcppExport SEXP Quenmire_summed_score_likelihood(SEXP probabilities, SEXP nodes) {
    BEGIN_RCPP
    return summed_score_likelihood(probabilities, nodes);
    END_RCPP
}
