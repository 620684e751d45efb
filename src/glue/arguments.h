// What the routines of the standard models share: the model, the
// responses, the grid and the latent distribution read from the front
// end's arguments and checked, the memory report of a routine, and the
// parts of a fit's result. Each file of src/glue holds one concept: the
// arguments of the model (model_arguments.cpp), the responses
// (responses.cpp), the grid and latent distribution (latent.cpp), the model
// list that the routines of the standard models read (model_list.cpp), the
// core's model kept on a fit (core_model.cpp), and the routines of fitting
// (fit.cpp), the shards of a cluster (shards.cpp), scoring (scores.cpp) and
// the information (information.cpp).
#ifndef QUENMIRE_GLUE_ARGUMENTS_H
#define QUENMIRE_GLUE_ARGUMENTS_H

#include <Rcpp.h>

#include <cstdio>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "bifactor_host.h"
#include "engine/state.h"
#include "information_host.h"
#include "named_list.h"
#include "standard/description.h"
#include "standard/estimation.h"

namespace quenmire {
namespace glue {

using quenmire::column_vector;
using quenmire::matrix;
namespace standard = quenmire::standard;
namespace engine = quenmire::engine;

[[noreturn]] inline void refuse(const std::string& message) { throw std::invalid_argument(message); }


// A whole number from a length-one numeric argument, refused (naming it)
// outside [lowest, highest] before any conversion to int.
int whole_number(SEXP x, const char* name, double lowest, double highest);

// The model as described by the front end, checked.
struct described_model {
    standard::model_description description;
    int columns = 0;  // width of the parameter matrices
};

// A number with thousands separators, as the front end prints them.
inline std::string with_commas(double value) {
    std::string digits = std::to_string(static_cast<long long>(value));
    for (int k = static_cast<int>(digits.size()) - 3; k > 0; k -= 3) digits.insert(static_cast<std::size_t>(k), ",");
    return digits;
}

// Bytes in the front end's units (powers of 1000).
inline std::string byte_text(double bytes) {
    static const char* units[] = {"bytes", "kB", "MB", "GB", "TB", "PB"};
    int power = 0;
    while (power < 5 && bytes >= 1000.0) {
        bytes /= 1000.0;
        ++power;
    }
    char text[32];
    std::snprintf(text, sizeof text, "%.1f %s", bytes, units[power]);
    return text;
}

// The step a routine is in and the sizes it works on, so that a
// std::bad_alloc reaches R saying in which step memory ran out and how
// large the step's tables are, instead of the bare "std::bad_alloc". The
// tables of every item category at every node are the ones that grow
// with the grid (the estimation keeps two: the probabilities and the
// expected counts).
struct memory_report {
    const char* step = "reading the arguments";
    double rows = 0, items = 0, categories = 0, nodes = 0;

    void sizes(const described_model& m, std::size_t response_rows, std::size_t node_count) {
        rows = static_cast<double>(response_rows);
        items = static_cast<double>(m.description.items.size());
        categories = 0;
        for (const standard::item_description& item : m.description.items) categories += item.categories;
        nodes = static_cast<double>(node_count);
    }
    std::string message() const {
        std::string text = std::string("memory ran out while ") + step;
        if (nodes > 0)
            text += ": " + with_commas(rows) + " response rows of " + with_commas(items) +
                    " items on a grid of " + with_commas(nodes) + " nodes, whose tables of every item category (" +
                    with_commas(categories) + ") at every node take " + byte_text(8 * categories * nodes) +
                    " each; use a grid with fewer nodes (quadrature_grid(points = )), or fewer rows at a time";
        return text;
    }
};

// Runs a driver with its memory report: a std::bad_alloc becomes an error
// that names the step and the sizes.
template <typename Driver>
SEXP reporting_memory(Driver&& driver) {
    memory_report report;
    try {
        return driver(report);
    } catch (const std::bad_alloc&) {
        throw std::runtime_error(report.message());
    }
}

described_model describe(Rcpp::CharacterVector kinds, Rcpp::IntegerVector categories,
                         Rcpp::LogicalMatrix free, int dims);

// Shared parameters from an integer matrix in the front end's layout (0 x 0:
// none): free entries with the same positive number are one parameter.
void add_shared(described_model& m, Rcpp::IntegerMatrix shared);

// Normal priors from two matrices in the front end's layout (0 x 0: none;
// NA or a standard deviation of 0: none for that parameter).
void add_priors(described_model& m, Rcpp::NumericMatrix mean, Rcpp::NumericMatrix sd);

// Parameter vectors from a matrix in the front end's layout (slopes,
// intercepts, guessing probability), checked finite.
std::vector<column_vector> parameter_vectors(const described_model& m, Rcpp::NumericMatrix p,
                                             const char* name);

Rcpp::NumericMatrix parameter_matrix(const described_model& m,
                                     const std::vector<column_vector>& zeta);

// The parameter vectors as they are inside the core (the guessing
// parameter as a logit), one row per item padded with NA: what travels to
// the shards of a cluster, so that they compute with the very same numbers.
Rcpp::NumericMatrix raw_parameter_matrix(const described_model& m,
                                         const std::vector<column_vector>& zeta);

std::vector<column_vector> raw_parameter_vectors(const described_model& m, Rcpp::NumericMatrix p);

// Long-format responses: examinee n owns entries start[n] ... start[n + 1] - 1
// of `items` (1-based, increasing within an examinee) and `codes` (table
// categories). Every value is checked against the model.
engine::sparse_responses long_responses(const described_model& m, SEXP start, SEXP items,
                                        SEXP codes, SEXP case_weights);

// Responses as table categories, NA as missing; codes checked against the
// categories of their items. Blocks of rows go to the threads; the error
// names the first wrong cell in row order, as a serial pass would.
matrix<signed char> response_categories(const described_model& m, Rcpp::IntegerMatrix x);

void grid(Rcpp::NumericMatrix nodes, Rcpp::NumericVector weights, int dims,
          matrix<double>& node_rows, std::vector<double>& node_weights);

// A latent regression from the attributes of the front end's latent
// matrix: "covariates", one row per response row (N x p), "coefficients"
// (p x d, the start) and "coefficient_free" (p x d logical). Without
// "covariates" there is none.
void add_regression(standard::latent_setup& setup, Rcpp::NumericMatrix rows, int dims, std::size_t n);

// The latent regression's estimates: the coefficients (p x d).
Rcpp::List regression_result(const standard::estimation& fit);

// The groups of the rows and the latent distribution from the front end:
// `latent` holds one parameter vector per group (rows; see
// engine/latent_distribution.h), `free` the same shape of flags (0 x 0: none
// free); `groups` is empty (one group) or one 0-based group per row. A
// latent matrix of 0 rows leaves the grid's weights as they are.
standard::latent_setup latent_model(const matrix<double>& nodes, Rcpp::IntegerVector groups,
                                    Rcpp::NumericMatrix latent, Rcpp::LogicalMatrix free, int dims,
                                    std::size_t rows);

// Every group's parameter vector, one row per group.
Rcpp::NumericMatrix latent_parameters(const engine::latent_distribution& latent);

// Each group's means (groups x d) and covariance matrices (d x d x groups);
// with histogram densities also their weights (G x groups).
Rcpp::List latent_moments(const engine::latent_distribution& latent);

// Case weights, checked: none, or one positive finite weight per row.
std::vector<double> weight_vector(SEXP case_weights, std::size_t rows);

// Shared entries start from the value of their first place.
void equalise_shared(const standard::model_description& d, std::vector<column_vector>& zeta);

}  // namespace glue
}  // namespace quenmire

#endif
