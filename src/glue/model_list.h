// The model list that the routines of the standard models take
// (core_description() in R/calibration.R), read by name and checked in one
// place for all of them.
#ifndef QUENMIRE_GLUE_MODEL_LIST_H
#define QUENMIRE_GLUE_MODEL_LIST_H

#include <Rcpp.h>

#include <cstddef>
#include <memory>
#include <vector>

#include "glue/arguments.h"

namespace quenmire {
namespace glue {

// The routine a model list is read for, which says the elements it takes.
enum class model_use {
    fit,          // Quenmire_fit_model, Quenmire_fit_mhrm: everything, the responses as a matrix
    long_fit,     // Quenmire_fit_long: long-format responses (start_offsets, items, codes)
    scores,       // Quenmire_score_model: no free entries, priors, shared entries or case weights
    information,  // Quenmire_model_information: no shared entries (the front end combines them);
                  // long-format responses when "responses" is NULL
};

// The model list (core_description() in R/calibration.R), read by name and
// checked: the items, the parameters (the start of a fit, or the
// estimates; probability entries as logits), the grid, the case weights,
// the latent setup and the responses.
struct model_list {
    int dims = 0;
    described_model m;
    std::vector<column_vector> parameters;
    SEXP nodes = R_NilValue;  // the grid as given: its attributes hold the bifactor reduction
    matrix<double> node_rows;
    std::vector<double> node_weights;
    std::vector<double> case_weights;  // empty: none (long-format ones are in long_data)
    standard::latent_setup latent;
    std::size_t rows = 0;              // response rows, or examinees of long-format responses
    SEXP responses = R_NilValue;       // an integer matrix, converted by response_matrix()
    bool long_format = false;          // long-format responses (long_data) in place of the matrix
    engine::sparse_responses long_data;
    // The core's model kept on the fit (an external pointer, empty after
    // the fit was saved and read back), or R_NilValue: element "kept",
    // which the lists of scores and information may hold.
    SEXP kept = R_NilValue;
};

// Reads the model list `model` of a routine: every element `use` takes,
// its type checked (an error names the routine and the element), then the
// values checked as each part is converted. The response codes of a
// matrix are checked by response_matrix().
model_list read_model_list(const named_list& model, model_use use, memory_report& report);

// The list's response matrix as table categories, its codes checked.
matrix<signed char> response_matrix(const model_list& list);

// A new estimation of the list's model on `responses` (the list's response
// matrix), with the bifactor reduction of its grid. Takes list.latent over.
std::unique_ptr<standard::estimation> matrix_estimation(model_list& list, matrix<signed char> responses,
                                                        memory_report& report);

}  // namespace glue
}  // namespace quenmire

#endif
