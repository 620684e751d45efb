// The core's model of a fit, kept between its routines.
#include <Rcpp.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "glue/core_model.h"
#include "routines.h"

namespace quenmire {
namespace glue {

namespace {

// The tag of the core's model of a fit, which marks its external pointers.
SEXP model_tag() { return Rf_install("quenmire_core_model"); }

// The core's model of a fit: its estimation, whose pattern table was built
// with these row groups.
struct kept_model {
    std::unique_ptr<standard::estimation> fit;
    std::vector<int> row_groups;
};

// Whether the kept model's tables serve the list: the same items, rows and
// nodes, and the rows formed into patterns the same way (one pattern per
// row under a regression, patterns kept apart by group under several
// groups). The responses are the fit's own: the front end passes the kept
// model only with them.
bool same_data(const kept_model& kept, const model_list& list) {
    const standard::estimation& fit = *kept.fit;
    const std::vector<standard::item_description>& had = fit.description.items;
    const std::vector<standard::item_description>& has = list.m.description.items;
    if (fit.description.dims != list.m.description.dims || had.size() != has.size()) return false;
    for (std::size_t i = 0; i < had.size(); ++i)
        if (had[i].kind != has[i].kind || had[i].categories != has[i].categories) return false;
    if (static_cast<std::size_t>(fit.data.examinees) != list.rows) return false;
    if (fit.data.nodes.rows != list.node_rows.rows) return false;
    const bool regression = list.latent.regression.active();
    if (regression != fit.regression().active()) return false;
    const bool grouped = !regression && list.latent.distribution.groups() > 1;
    if (grouped != (!fit.regression().active() && fit.latent().groups() > 1)) return false;
    return !(grouped || regression) || list.latent.row_groups == kept.row_groups;
}

}  // namespace

bool is_core_model(SEXP x) { return TYPEOF(x) == EXTPTRSXP && R_ExternalPtrTag(x) == model_tag(); }

standard::estimation& fitted_estimation(model_list& list, std::unique_ptr<standard::estimation>& owned,
                                        memory_report& report) {
    kept_model* kept = Rf_isNull(list.kept) ? nullptr : static_cast<kept_model*>(R_ExternalPtrAddr(list.kept));
    if (kept != nullptr && same_data(*kept, list)) {
        report.step = "setting up the estimation";
        kept->fit->redescribe(list.m.description, list.parameters, list.node_weights, std::move(list.latent),
                              list.case_weights);
        quenmire::attach_reduction(*kept->fit, list.nodes);
        return *kept->fit;
    }
    std::vector<int> row_groups = list.latent.row_groups;
    owned = matrix_estimation(list, response_matrix(list), report);
    if (Rf_isNull(list.kept) || kept != nullptr) return *owned;
    // An empty pointer: a fit read back in a new session, whose model is
    // built here for this routine and those that follow.
    std::unique_ptr<kept_model> made(new kept_model{std::move(owned), std::move(row_groups)});
    Rcpp::XPtr<kept_model>(list.kept).setDeleteFinalizer();
    R_SetExternalPtrAddr(list.kept, made.get());
    return *made.release()->fit;
}

SEXP keep_model(std::unique_ptr<standard::estimation> fit, std::vector<int> row_groups) {
    fit->release_work_tables();
    std::unique_ptr<kept_model> made(new kept_model{std::move(fit), std::move(row_groups)});
    Rcpp::XPtr<kept_model> handle(made.get(), true, model_tag(), R_NilValue);
    made.release();
    return handle;
}

}  // namespace glue
}  // namespace quenmire

using namespace quenmire::glue;

// Frees the core's model of a fit now (the pointer is left empty); R would
// free it only when it collects the pointer. Anything else is left alone.
RcppExport SEXP Quenmire_release_model(SEXP kept) {
    BEGIN_RCPP
    if (is_core_model(kept)) Rcpp::XPtr<kept_model>(kept).release();
    return R_NilValue;
    END_RCPP
}
