// The shards of a cluster: the long-format responses of some examinees,
// opened once on a worker, and the E-steps, log-likelihoods and scores
// asked of them at the parameters sent.
#include <Rcpp.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "information_host.h"

#include "glue/arguments.h"
#include "routines.h"

namespace quenmire {
namespace glue {

// A shard: the long-format responses of some examinees, ready for E-steps,
// log-likelihoods and scores at parameters sent to it.
struct shard {
    described_model m;
    std::unique_ptr<standard::estimation> fit;
};

// groups, latent and latent_free: the examinees' groups and the latent
// distribution, as for latent_model (0 rows: the grid's weights); with
// free entries the shard's counts carry the groups' node totals.
SEXP open_shard(SEXP start_offsets, SEXP items, SEXP codes, SEXP case_weights, SEXP kinds,
                SEXP categories, SEXP dims, SEXP nodes, SEXP weights, SEXP count_chunk,
                SEXP groups, SEXP latent, SEXP latent_free, memory_report& report) {
    const int d = whole_number(dims, "dims", 1, 1000);
    const Rcpp::CharacterVector kind(kinds);
    // No parameter is free on a shard: it runs no M-step. The width holds
    // the longest vector of any kind ((d + 1)(K - 1) for a nominal item).
    Rcpp::LogicalMatrix none(kind.size(), (d + 1) * Rcpp::max(Rcpp::IntegerVector(categories)) + 2);
    std::unique_ptr<shard> sh(new shard);
    sh->m = describe(kind, Rcpp::IntegerVector(categories), none, d);
    engine::sparse_responses x = long_responses(sh->m, start_offsets, items, codes, case_weights);
    matrix<double> node_rows;
    std::vector<double> node_weights;
    grid(Rcpp::NumericMatrix(nodes), Rcpp::NumericVector(weights), d, node_rows, node_weights);
    report.sizes(sh->m, x.start.size() - 1, node_rows.rows.size());
    report.step = "setting up the shard";
    std::vector<column_vector> zeta;
    for (const standard::item_description& item : sh->m.description.items) {
        column_vector z(item.length(d));
        z = 0.0;
        zeta.push_back(z);
    }
    standard::latent_setup setup = latent_model(node_rows, Rcpp::IntegerVector(groups), Rcpp::NumericMatrix(latent),
                                                Rcpp::LogicalMatrix(latent_free), d, x.start.size() - 1);
    sh->fit.reset(new standard::estimation(std::move(x), sh->m.description, zeta, node_rows,
                                           node_weights, std::move(setup)));
    sh->fit->count_chunk = whole_number(count_chunk, "count_chunk", 1, 1e9);
    return Rcpp::XPtr<shard>(sh.release(), true);
}

// what = "counts": list(counts, loglik) of one E-step; "loglik": the
// marginal log-likelihood; "EAP" / "MAP": the scores of the shard's
// examinees in its order (and posterior SDs for EAP). latent: every
// group's latent parameter vector (rows), or 0 rows to keep them.
SEXP shard_step(SEXP handle, SEXP parameters, SEXP what, SEXP latent, memory_report& report) {
    if (TYPEOF(handle) != EXTPTRSXP || R_ExternalPtrAddr(handle) == nullptr)
        refuse("the shard is not open in this process (was it saved and restored, or opened in another session?)");
    Rcpp::XPtr<shard> sh(handle);
    standard::estimation& fit = *sh->fit;
    const std::vector<column_vector> zeta = raw_parameter_vectors(sh->m, Rcpp::NumericMatrix(parameters));
    const std::string how = Rcpp::as<std::string>(what);
    report.sizes(sh->m, static_cast<std::size_t>(fit.data.examinees), static_cast<std::size_t>(fit.data.node_count));
    report.step = "computing a step on the shard";
    fit.set_estimates(zeta);
    const Rcpp::NumericMatrix latent_rows(latent);
    if (latent_rows.nrow() > 0) {
        const engine::latent_distribution& current = fit.latent();
        if (latent_rows.nrow() != current.groups() ||
            latent_rows.ncol() != engine::latent_distribution::length(current.dims()))
            refuse("latent must have one row per group of the shard and " +
                   std::to_string(engine::latent_distribution::length(current.dims())) + " columns");
        std::vector<column_vector> rows(static_cast<std::size_t>(current.groups()));
        for (int k = 0; k < latent_rows.nrow(); ++k) {
            rows[static_cast<std::size_t>(k)].set_size(latent_rows.ncol());
            for (int e = 0; e < latent_rows.ncol(); ++e) {
                if (!std::isfinite(latent_rows(k, e))) refuse("latent must be finite");
                rows[static_cast<std::size_t>(k)](e) = latent_rows(k, e);
            }
        }
        fit.set_latent(rows);
    }
    if (how == "counts") {
        fit.exact_e_step(0);
        Rcpp::NumericVector limbs(static_cast<R_xlen_t>(fit.exact_sums.size() * engine::limbs_per_sum));
        engine::to_limbs(fit.exact_sums, limbs.begin());
        return Rcpp::List::create(Rcpp::Named("counts") = limbs,
                                  Rcpp::Named("loglik") = fit.data.posterior_loglik);
    }
    if (how == "loglik") return Rcpp::wrap(fit.log_likelihood());
    if (how == "information" || how == "products") {
        // The shard's part of the information (standard::estimation::part_terms)
        // with the counts of its E-step, which the process that runs the fit
        // adds up over the shards.
        const bool louis = how == "information";
        inference::pattern_terms terms = fit.part_terms(louis, [] { return false; });
        const std::size_t p = fit.parts_layout().size();
        Rcpp::NumericVector limbs(static_cast<R_xlen_t>(fit.exact_sums.size() * engine::limbs_per_sum));
        engine::to_limbs(fit.exact_sums, limbs.begin());
        const auto square = [p](const std::vector<double>& v) -> SEXP {
            if (v.empty()) return R_NilValue;
            Rcpp::NumericMatrix out(static_cast<int>(p), static_cast<int>(p));
            std::copy(v.begin(), v.end(), out.begin());
            return out;
        };
        return Rcpp::List::create(Rcpp::Named("counts") = limbs,
                                  Rcpp::Named("loglik") = fit.data.posterior_loglik,
                                  Rcpp::Named("products") = square(terms.cross_products),
                                  Rcpp::Named("complete") = square(terms.complete));
    }
    if (how != "EAP" && how != "MAP")
        refuse("what must be \"counts\", \"loglik\", \"information\", \"products\", \"EAP\" or \"MAP\"");
    const int d = fit.data.dims;
    const int n = fit.data.pattern_count;
    if (how == "EAP")
        fit.eap();
    else
        fit.map();
    Rcpp::NumericMatrix traits(n, d), sd(n, d);
    for (int l = 0; l < n; ++l)
        for (int k = 0; k < d; ++k) {
            traits(l, k) = fit.data.latent_traits[static_cast<std::size_t>(l)](k);
            sd(l, k) = fit.posterior_sd[static_cast<std::size_t>(l)](k);
        }
    if (how == "EAP") return Rcpp::List::create(Rcpp::Named("traits") = traits, Rcpp::Named("sd") = sd);
    return Rcpp::List::create(Rcpp::Named("traits") = traits);
}

}  // namespace glue
}  // namespace quenmire

using namespace quenmire::glue;

RcppExport SEXP Quenmire_open_shard(SEXP start_offsets, SEXP items, SEXP codes,
                                    SEXP case_weights, SEXP kinds, SEXP categories, SEXP dims,
                                    SEXP nodes, SEXP weights, SEXP count_chunk, SEXP groups,
                                    SEXP latent, SEXP latent_free) {
    BEGIN_RCPP
    if (TYPEOF(kinds) != STRSXP || TYPEOF(categories) != INTSXP || Rf_length(categories) < 1 ||
        TYPEOF(nodes) != REALSXP || !Rf_isMatrix(nodes) || TYPEOF(weights) != REALSXP ||
        Rf_length(dims) != 1 || Rf_length(count_chunk) != 1 || TYPEOF(groups) != INTSXP ||
        TYPEOF(latent) != REALSXP || !Rf_isMatrix(latent) || TYPEOF(latent_free) != LGLSXP ||
        !Rf_isMatrix(latent_free))
        refuse("the shard routine was called with arguments of the wrong type");
    return reporting_memory([&](memory_report& report) {
        return open_shard(start_offsets, items, codes, case_weights, kinds, categories, dims, nodes,
                          weights, count_chunk, groups, latent, latent_free, report);
    });
    END_RCPP
}


RcppExport SEXP Quenmire_shard_step(SEXP handle, SEXP parameters, SEXP what, SEXP latent) {
    BEGIN_RCPP
    if (TYPEOF(parameters) != REALSXP || !Rf_isMatrix(parameters) || TYPEOF(what) != STRSXP ||
        Rf_length(what) != 1 || TYPEOF(latent) != REALSXP || !Rf_isMatrix(latent))
        refuse("the shard step was called with arguments of the wrong type");
    return reporting_memory([&](memory_report& report) {
        return shard_step(handle, parameters, what, latent, report);
    });
    END_RCPP
}


// The information of a fit over shards, where the fit runs: the model
// (core_description(), no responses) at the estimates (its raw parameters,
// raw_parameter_matrix), the sums over the shards of their exact counts
// (counts: limbs) and of their pattern terms (products, complete: P x P
// over every item parameter and the free latent entries, complete NULL
// without Louis' identity), and the route. Returns information_list().
SEXP parts_information(SEXP kinds, SEXP categories, SEXP free, SEXP parameters, SEXP dims, SEXP nodes,
                       SEXP weights, SEXP prior_mean, SEXP prior_sd, SEXP latent, SEXP latent_free,
                       SEXP route, SEXP cross_products, SEXP counts, SEXP products, SEXP complete,
                       memory_report& report) {
    const int d = whole_number(dims, "dims", 1, 1000);
    described_model m = describe(Rcpp::CharacterVector(kinds), Rcpp::IntegerVector(categories),
                                 Rcpp::LogicalMatrix(free), d);
    add_priors(m, Rcpp::NumericMatrix(prior_mean), Rcpp::NumericMatrix(prior_sd));
    const std::vector<quenmire::column_vector> zeta = raw_parameter_vectors(m, Rcpp::NumericMatrix(parameters));
    quenmire::matrix<double> node_rows;
    std::vector<double> node_weights;
    grid(Rcpp::NumericMatrix(nodes), Rcpp::NumericVector(weights), d, node_rows, node_weights);
    report.sizes(m, 0, node_rows.rows.size());
    report.step = "computing the information from the shards' parts";
    const Rcpp::NumericMatrix latent_rows(latent);
    // The groups' node weights come from `latent`, as on the shards; their
    // examinees are there.
    quenmire::standard::latent_setup setup = latent_model(node_rows, Rcpp::IntegerVector(0), latent_rows,
                                                Rcpp::LogicalMatrix(latent_free), d, 0);
    quenmire::engine::sparse_responses none;
    none.item_count = static_cast<int>(m.description.items.size());
    none.start.assign(1, 0);
    quenmire::standard::estimation fit(std::move(none), m.description, zeta, node_rows, node_weights, std::move(setup));
    fit.set_estimates(zeta);
    const Rcpp::NumericVector limbs(counts);
    fit.exact_sums.assign(fit.data.expected_counts.size(), 0);
    if (static_cast<std::size_t>(limbs.size()) != fit.exact_sums.size() * quenmire::engine::limbs_per_sum ||
        !quenmire::engine::add_limbs(limbs.begin(), fit.exact_sums))
        refuse("counts are not the limbs of this model's expected counts");
    quenmire::inference::pattern_terms terms;
    const Rcpp::NumericMatrix cross(products);
    terms.cross_products.assign(cross.begin(), cross.end());
    if (!Rf_isNull(complete)) {
        const Rcpp::NumericMatrix c(complete);
        terms.complete.assign(c.begin(), c.end());
    }
    const quenmire::inference::information info =
        fit.information_from_parts(quenmire::hessian_route_named(route), Rcpp::as<bool>(cross_products), terms);
    return quenmire::information_list(info, [](int) { return 0; });
}

// The limbs of the exact sums of several blocks' counts (each a vector of
// engine::to_limbs, all of one length) added: a worker's share of a
// reduction over the workers, exact whatever the order.
RcppExport SEXP Quenmire_parts_information(SEXP model, SEXP controls) {
    BEGIN_RCPP
    const quenmire::named_list m(model, "the information routine of shards", "model");
    const quenmire::named_list c(controls, "the information routine of shards", "controls");
    SEXP kinds = m["kinds"], categories = m["categories"], free = m["free"], parameters = m["parameters"],
         dims = m["dims"], nodes = m["nodes"], weights = m["weights"], prior_mean = m["prior_mean"],
         prior_sd = m["prior_sd"], latent = m["latent"], latent_free = m["latent_free"];
    SEXP route = c["route"], cross_products = c["cross_products"], counts = c["counts"],
         products = c["products"], complete = c["complete"];
    if (TYPEOF(kinds) != STRSXP || TYPEOF(categories) != INTSXP || TYPEOF(free) != LGLSXP ||
        !Rf_isMatrix(free) || TYPEOF(parameters) != REALSXP || !Rf_isMatrix(parameters) ||
        TYPEOF(nodes) != REALSXP || !Rf_isMatrix(nodes) || TYPEOF(weights) != REALSXP ||
        Rf_length(dims) != 1 || TYPEOF(prior_mean) != REALSXP || !Rf_isMatrix(prior_mean) ||
        TYPEOF(prior_sd) != REALSXP || !Rf_isMatrix(prior_sd) || TYPEOF(latent) != REALSXP ||
        !Rf_isMatrix(latent) || TYPEOF(latent_free) != LGLSXP || !Rf_isMatrix(latent_free) ||
        TYPEOF(route) != STRSXP || Rf_length(route) != 1 || TYPEOF(cross_products) != LGLSXP ||
        Rf_length(cross_products) != 1 || TYPEOF(counts) != REALSXP || TYPEOF(products) != REALSXP ||
        !Rf_isMatrix(products) || (!Rf_isNull(complete) && (TYPEOF(complete) != REALSXP || !Rf_isMatrix(complete))))
        refuse("the information routine of shards was called with arguments of the wrong type");
    return reporting_memory([&](memory_report& report) {
        return parts_information(kinds, categories, free, parameters, dims, nodes, weights, prior_mean, prior_sd,
                                 latent, latent_free, route, cross_products, counts, products, complete, report);
    });
    END_RCPP
}

RcppExport SEXP Quenmire_add_limbs(SEXP parts) {
    BEGIN_RCPP
    if (TYPEOF(parts) != VECSXP || Rf_length(parts) == 0)
        refuse("parts must be a list of the limbs of expected counts");
    const Rcpp::List list(parts);
    const R_xlen_t length = Rf_xlength(list[0]);
    if (length % engine::limbs_per_sum != 0)
        refuse("parts[[1]] is not a vector of limbs of expected counts");
    std::vector<engine::exact_sum> sums(static_cast<std::size_t>(length / engine::limbs_per_sum), 0);
    for (R_xlen_t k = 0; k < list.size(); ++k) {
        if (TYPEOF(list[k]) != REALSXP || Rf_xlength(list[k]) != length)
            refuse("parts[[" + std::to_string(k + 1) + "]] must be limbs of expected counts of the length of parts[[1]]");
        const Rcpp::NumericVector limbs = list[k];
        if (!engine::add_limbs(limbs.begin(), sums))
            refuse("parts[[" + std::to_string(k + 1) + "]] holds limbs that are not those of exact counts");
    }
    Rcpp::NumericVector out(length);
    engine::to_limbs(sums, out.begin());
    return out;
    END_RCPP
}

