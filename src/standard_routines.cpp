// The front end's routines: calibration and scoring of a described model
// (every item's kind, categories and free parameters), with missing
// responses left out of the likelihood, progress through R's printing and
// Ctrl-C between iterations.
#include <Rcpp.h>
#include <R_ext/Print.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <new>
#include <random>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "bifactor_host.h"
#include "engine/state.h"
#include "information_host.h"
#include "mhrm_routines.h"
#include "numeric/item_formulas.h"
#include "numeric/parallel.h"
#include "numeric/task_team.h"
#include "routines.h"
#include "standard/description.h"
#include "standard/estimation.h"
#include "standard/kind.h"

using quenmire::column_vector;
using quenmire::matrix;
namespace standard = quenmire::standard;
namespace engine = quenmire::engine;
namespace inference = quenmire::inference;

namespace {

// Turns R objects into a checked model, responses, quadrature grid and latent distribution, hands
// them to a standard::estimation and turns what that computes into R lists. The exported routines
// check storage types and then call a worker in the unnamed namespace; bad input is refused by an
// exception, which END_RCPP makes an R error. The model must be described first, because the other
// readers take item lengths and category counts from it. Fits, scoring and information build their
// estimation per call, while a shard keeps one between calls behind an external pointer.
// Probabilities in R are logits inside, and only the raw layout passes them unconverted.
[[noreturn]] void refuse(const std::string& message) { throw std::invalid_argument(message); }

using quenmire::interrupt_pending;

// Rows per batch of a scoring run; Ctrl-C is checked between batches.
// EAP scores take microseconds per pattern, so its batches are larger:
// each batch pays for its own pattern table and work tables, which at
// 50,000 rows cost more than the scores on eight threads. The searches
// of the other methods take tens of microseconds per pattern.
constexpr int eap_batch_rows = 250000;
constexpr int search_batch_rows = 50000;

// A fit shows a progress line once it has run this long.
constexpr double progress_delay_seconds = 2.0;

// Progress through R's console, and Ctrl-C between iterations. verbose: one
// line per iteration. progress (interactive sessions): once the fit has run
// progress_delay_seconds, one line rewritten in place, ended when it stops.
struct r_progress {
    // Takes precedence over progress: with both set, iteration prints the full line each time and
    // returns before the rewritten line is considered.
    bool verbose;
    bool progress;
    // The clock starts when the reporter is made, which the fits do after reading their arguments
    // and building the estimation, so the delay measures the EM alone.
    std::chrono::steady_clock::time_point begun = std::chrono::steady_clock::now();
    // Set once the rewritten line has been printed. It keeps later iterations printing without
    // another look at the delay, and tells finish that a line is open and needs its newline.
    bool shown = false;

    void start() {}
    // With neither flag set nothing is printed. In progress mode an iteration that ends 1.9
    // seconds after begun stays silent, the first one at 2 seconds or later opens the line, and
    // from then on each iteration rewrites it.
    void iteration(unsigned n, double change, double loglik) {
        if (verbose) {
            Rprintf("Iteration %u: log-likelihood %.4f, largest change %.6f\n", n, loglik, change);
            return;
        }
        if (!progress) return;
        const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - begun;
        if (!shown && elapsed.count() < progress_delay_seconds) return;
        // The carriage return goes back to the start of the line without opening a new one, and
        // the trailing blanks cover the end of a longer line printed before. Without the flush, R
        // may hold back text that has no newline.
        Rprintf("\rEM iteration %u   log-likelihood %.4f   largest change %.2e   ", n, loglik, change);
        R_FlushConsole();
        shown = true;
    }
    // Prints only when a progress line is open. In verbose mode shown stays false, since those
    // lines end in their own newline.
    void finish() {
        if (shown) Rprintf("\n");
    }
    // Lets the EM ask for Ctrl-C at a point where it can stop in order. The fit then ends with the
    // stop reason interrupted, which refuse_interrupted turns into an error once the EM has
    // returned.
    bool interrupted() { return interrupt_pending(); }
};

// The names go into the stop_reason element of a fit's result. The switch has no default, so a
// compiler can warn when a stop reason is added without a name; interrupted leaves the switch and
// takes the return below it.
const char* stop_name(engine::stop_reason reason) {
    switch (reason) {
        case engine::stop_reason::converged: return "converged";
        case engine::stop_reason::non_finite_change: return "non-finite change";
        case engine::stop_reason::iteration_limit: return "iteration limit";
        case engine::stop_reason::interrupted: break;
    }
    return "interrupted";
}

// A whole number from a length-one numeric argument, refused (naming it)
// outside [lowest, highest] before any conversion to int.
int whole_number(SEXP x, const char* name, double lowest, double highest) {
    // The conversion to double accepts both integer and double input from R, so 5L and 5 give the
    // same result. A fraction such as 2.5 is still there to be seen by the floor test.
    const double v = Rcpp::as<double>(x);
    // Written as a negated range so that NaN and NA, for which each comparison is false, are
    // refused too. The range test comes before the cast because converting a double outside the
    // range of int is undefined.
    if (!(v >= lowest && v <= highest) || v != std::floor(v))
        refuse(std::string(name) + " must be a whole number from " + std::to_string(static_cast<long long>(lowest)) +
               " to " + std::to_string(static_cast<long long>(highest)));
    return static_cast<int>(v);
}

// The model as described by the front end, checked.
struct described_model {
    // The items with their kinds, categories, free flags and, once add_shared and add_priors have
    // run, shared numbers and priors. The order of the items is the column order of the responses
    // and the row order of the parameter matrices.
    standard::model_description description;
    int columns = 0;  // width of the parameter matrices
};

// A number with thousands separators, as the front end prints them.
std::string with_commas(double value) {
    std::string digits = std::to_string(static_cast<long long>(value));
    for (int k = static_cast<int>(digits.size()) - 3; k > 0; k -= 3) digits.insert(static_cast<std::size_t>(k), ",");
    return digits;
}

// Bytes in the front end's units (powers of 1000).
std::string byte_text(double bytes) {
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

// Builds the items one by one from parallel inputs: element i of kinds, element i of categories
// and row i of free. Messages count items from 1, as R does. Priors and shared numbers are left
// empty here, which the later code takes as none.
described_model describe(Rcpp::CharacterVector kinds, Rcpp::IntegerVector categories,
                         Rcpp::LogicalMatrix free, int dims) {
    if (dims < 1) refuse("dims must be at least 1");
    const int items = kinds.size();
    if (items < 1) refuse("the model has no items");
    if (categories.size() != items) refuse("categories must have one value per item");
    if (free.nrow() != items) refuse("free must have one row per item");
    described_model m;
    m.description.dims = dims;
    // The width is that of free and may exceed the longest item. Matrices given or returned later
    // must have this width, and the cells past an item's own length are not read.
    m.columns = free.ncol();
    for (int i = 0; i < items; ++i) {
        standard::item_description item;
        item.kind = standard::item_kind_named(Rcpp::as<std::string>(kinds[i]));
        item.categories = categories[i];
        // Codes run from 0 to categories - 1 and are stored as signed char, so 127 categories give
        // a highest code of 126, which still fits. NA is tested by name although it is also below
        // 2 as an int.
        if (item.categories == NA_INTEGER || item.categories < 2 || item.categories > 127)
            refuse("item " + std::to_string(i + 1) + " must have 2 to 127 categories");
        // A value of 0 or less means that the kind leaves the number of categories open. A
        // positive value must match exactly, so an item of such a kind with 3 categories is
        // refused instead of being cut down.
        const int fixed_categories = standard::kind_of(item.kind).fixed_categories();
        if (fixed_categories > 0 && item.categories != fixed_categories)
            refuse("item " + std::to_string(i + 1) + " is dichotomous but has " +
                   std::to_string(item.categories) + " categories");
        // The number of parameters follows from the kind, the categories and the dimensions, so it
        // can be asked for only after kind and categories are set on the item.
        const long length = item.length(dims);
        if (length > m.columns)
            refuse("free has " + std::to_string(m.columns) + " columns, but item " +
                   std::to_string(i + 1) + " has " + std::to_string(length) + " parameters");
        for (long k = 0; k < length; ++k) {
            // R logicals are ints with three values. Comparing with TRUE makes NA count as fixed,
            // where a plain conversion to bool would have made it free.
            const int f = free(i, static_cast<int>(k));
            item.free.push_back(f == TRUE ? 1 : 0);
        }
        m.description.items.push_back(std::move(item));
    }
    return m;
}

// Shared parameters from an integer matrix in the front end's layout (0 x 0:
// none): free entries with the same positive number are one parameter.
void add_shared(described_model& m, Rcpp::IntegerMatrix shared) {
    if (shared.nrow() == 0) return;
    const int items = static_cast<int>(m.description.items.size());
    if (shared.nrow() != items || shared.ncol() != m.columns)
        refuse("shared must have the shape of free");
    for (int i = 0; i < items; ++i) {
        standard::item_description& item = m.description.items[static_cast<std::size_t>(i)];
        const long length = item.length(m.description.dims);
        for (long k = 0; k < length; ++k) {
            const int id = shared(i, static_cast<int>(k));
            // NA and negative numbers become 0, so that one test for a positive number is enough
            // wherever the entries are read.
            item.shared.push_back(id == NA_INTEGER || id < 0 ? 0 : id);
        }
    }
}

// Normal priors from two matrices in the front end's layout (0 x 0: none;
// NA or a standard deviation of 0: none for that parameter).
void add_priors(described_model& m, Rcpp::NumericMatrix mean, Rcpp::NumericMatrix sd) {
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
            // Both numbers must be usable. A mean of 0.5 with an NA standard deviation is stored
            // as mean 0 and standard deviation 0, so no NaN reaches the sum of log priors.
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
            if (!std::isfinite(v))
                refuse(std::string(name) + "[" + std::to_string(i + 1) + ", " +
                       std::to_string(k + 1) + "] must be finite");
            z(k) = v;
        }
        // The kind decides which positions hold probabilities, given the item's shape, so the
        // conversion works for each kind without naming any position here.
        const standard::kind& kind = standard::kind_of(item.kind);
        const standard::shape shape = standard::shape_of(item, m.description.dims);
        for (long k = 0; k < length; ++k) {
            if (!kind.probability_entry(shape, k)) continue;
            const double g = z(k);
            // The ends are excluded because the logit below is infinite at 0 and at 1. An item
            // without guessing therefore cannot be given as a guessing probability of exactly 0.
            if (!(g > 0.0 && g < 1.0))
                refuse(std::string(name) + "[" + std::to_string(i + 1) + ", " +
                       std::to_string(k + 1) + "], a probability (guessing or upper asymptote), must lie strictly between 0 and 1");
            // Inside the core the entry is unbounded, so a step of the search cannot leave the
            // range of a probability. A guessing probability of 0.2 becomes log(0.2 / 0.8), about
            // -1.386, and the logistic function turns that back into 0.2.
            z(k) = std::log(g / (1.0 - g));
        }
        zeta.push_back(z);
    }
    return zeta;
}

Rcpp::NumericMatrix parameter_matrix(const described_model& m,
                                     const std::vector<column_vector>& zeta) {
    const int items = static_cast<int>(m.description.items.size());
    Rcpp::NumericMatrix out(items, m.columns);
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
        for (long k = 0; k < z.size(); ++k) out(i, static_cast<int>(k)) = z(k);
    }
    return out;
}

// Reads what raw_parameter_matrix wrote, so probability entries are taken as logits and are not
// tested for lying between 0 and 1.
std::vector<column_vector> raw_parameter_vectors(const described_model& m, Rcpp::NumericMatrix p) {
    const int items = static_cast<int>(m.description.items.size());
    if (p.nrow() != items) refuse("parameters must have one row per item");
    std::vector<column_vector> zeta;
    for (int i = 0; i < items; ++i) {
        const long length = m.description.items[static_cast<std::size_t>(i)].length(m.description.dims);
        // The width is only required to be large enough. A shard is described with a width of its
        // own that need not be that of the fit sending the parameters, so equality with m.columns
        // would refuse good matrices.
        if (length > p.ncol())
            refuse("parameters has " + std::to_string(p.ncol()) + " columns, but item " +
                   std::to_string(i + 1) + " has " + std::to_string(length) + " parameters");
        column_vector z(length);
        for (long k = 0; k < length; ++k) {
            z(k) = p(i, static_cast<int>(k));
            // Only the entries within the item's length are tested, so the NA padding after them
            // is allowed, while an NA inside the vector is refused.
            if (!std::isfinite(z(k)))
                refuse("parameters[" + std::to_string(i + 1) + ", " + std::to_string(k + 1) +
                       "] must be finite");
        }
        zeta.push_back(z);
    }
    return zeta;
}

// Long-format responses: examinee n owns entries start[n] ... start[n + 1] - 1
// of `items` (1-based, increasing within an examinee) and `codes` (table
// categories). Every value is checked against the model.
engine::sparse_responses long_responses(const described_model& m, SEXP start, SEXP items,
                                        SEXP codes, SEXP case_weights) {
    // INTEGER and REAL below give raw pointers and convert nothing, so the storage types have to
    // be right before they are called.
    if (TYPEOF(start) != INTSXP || TYPEOF(items) != INTSXP || TYPEOF(codes) != INTSXP ||
        TYPEOF(case_weights) != REALSXP)
        refuse("the long-format responses were passed with the wrong types");
    const int* first = INTEGER(start);
    const int* item = INTEGER(items);
    const int* code = INTEGER(codes);
    const R_xlen_t responses = XLENGTH(items);
    // There is one offset more than there are examinees. Offsets 0, 2, 2, 5 describe three
    // examinees with 2, 0 and 3 responses; an examinee without responses is accepted. An offset
    // vector of length 0 gives -1 here and is refused.
    const R_xlen_t examinees = XLENGTH(start) - 1;
    // The test for a negative count comes first, so that the offsets are read only when there is
    // at least one.
    if (examinees < 0 || XLENGTH(codes) != responses || first[0] != 0 ||
        first[examinees] != responses)
        refuse("the long-format responses must have one code per item entry and offsets from 0 to their number");
    const int item_count = static_cast<int>(m.description.items.size());
    engine::sparse_responses out;
    out.item_count = item_count;
    out.start.resize(static_cast<std::size_t>(examinees) + 1);
    out.items.resize(static_cast<std::size_t>(responses));
    out.categories.resize(static_cast<std::size_t>(responses));
    out.start[0] = 0;
    for (R_xlen_t n = 0; n < examinees; ++n) {
        if (first[n + 1] < first[n]) refuse("the long-format offsets must not decrease");
        out.start[static_cast<std::size_t>(n) + 1] = static_cast<std::size_t>(first[n + 1]);
        // Starts at 0 for each examinee, below the lowest item number 1. The test against it
        // refuses both a wrong order and the same item given twice to one examinee.
        int previous = 0;
        for (int e = first[n]; e < first[n + 1]; ++e) {
            const int i = item[e];
            if (i == NA_INTEGER || i < 1 || i > item_count || i <= previous)
                refuse("examinee " + std::to_string(n + 1) +
                       ": item numbers must lie in 1 ... " + std::to_string(item_count) +
                       " and increase within an examinee");
            previous = i;
            // The category limit is that of the item named by this entry, so the item number has
            // to pass its own test before it is used as an index.
            const int k = m.description.items[static_cast<std::size_t>(i - 1)].categories;
            if (code[e] == NA_INTEGER || code[e] < 0 || code[e] >= k)
                refuse("examinee " + std::to_string(n + 1) + ", item " + std::to_string(i) +
                       ": category outside 0 ... " + std::to_string(k - 1));
            // Item numbers are stored from 0 here, one less than in R. The codes are already
            // counted from 0 and keep their values; the largest possible one, 126, fits a signed
            // char.
            out.items[static_cast<std::size_t>(e)] = i - 1;
            out.categories[static_cast<std::size_t>(e)] = static_cast<signed char>(code[e]);
        }
    }
    const R_xlen_t weight_count = XLENGTH(case_weights);
    // An empty vector means that no weights were given and leaves the frequencies empty. Otherwise
    // there must be one weight per examinee, including those without responses.
    if (weight_count != 0 && weight_count != examinees)
        refuse("case_weights must have one value per examinee");
    const double* w = REAL(case_weights);
    for (R_xlen_t n = 0; n < weight_count; ++n)
        if (!(w[n] > 0.0) || !std::isfinite(w[n])) refuse("case_weights must be positive and finite");
    out.frequencies.assign(w, w + weight_count);
    return out;
}

// Responses as table categories, NA as missing; codes checked against the
// categories of their items. Blocks of rows go to the threads; the error
// names the first wrong cell in row order, as a serial pass would.
matrix<signed char> response_categories(const described_model& m, Rcpp::IntegerMatrix x) {
    const int items = static_cast<int>(m.description.items.size());
    if (x.ncol() != items) refuse("responses must have one column per item");
    if (x.nrow() < 1) refuse("responses has no rows");
    const int n = x.nrow();
    const int* v = x.begin();
    std::vector<int> limit;
    for (const standard::item_description& item : m.description.items) limit.push_back(item.categories);
    const auto code = [&](int row, int i) { return v[static_cast<std::size_t>(i) * static_cast<std::size_t>(n) + static_cast<std::size_t>(row)]; };
    const auto wrong = [&](int c, int i) { return c != NA_INTEGER && (c < 0 || c >= limit[static_cast<std::size_t>(i)]); };
    constexpr int block_rows = 4096;
    const int blocks = (n + block_rows - 1) / block_rows;
    // First wrong row of each block (n where none).
    std::vector<int> first_wrong(static_cast<std::size_t>(blocks), n);
    // The rows are allocated on this thread: rows allocated by the team's
    // threads come from their own arenas and make the peak larger.
    matrix<signed char> out(n, items);
    // On the core's task team, whose helpers sleep after the loop: an OpenMP
    // team's would spin into the EM iterations that follow.
    quenmire::parallel_for(blocks, static_cast<double>(n) * items, [&](long block) {
        const int b = static_cast<int>(block);
        const int last = std::min(n, (b + 1) * block_rows);
        for (int row = b * block_rows; row < last; ++row) {
            signed char* r = out.rows[static_cast<std::size_t>(row)].data();
            for (int i = 0; i < items; ++i) {
                const int c = code(row, i);
                if (wrong(c, i)) {
                    first_wrong[static_cast<std::size_t>(b)] = std::min(first_wrong[static_cast<std::size_t>(b)], row);
                    continue;
                }
                r[i] = c == NA_INTEGER ? engine::missing_category : static_cast<signed char>(c);
            }
        }
    });
    const int row = *std::min_element(first_wrong.begin(), first_wrong.end());
    if (row < n)
        for (int i = 0; i < items; ++i) {
            const int c = code(row, i);
            if (wrong(c, i))
                refuse("responses[" + std::to_string(row + 1) + ", " + std::to_string(i + 1) + "] is " +
                       std::to_string(c) + ", outside the item's categories 0 ... " +
                       std::to_string(limit[static_cast<std::size_t>(i)] - 1));
        }
    return out;
}

// Fills the two outputs with one row and one weight per node. The weights are kept as given and
// not scaled to sum to 1; the total is formed only to refuse a grid without weight.
void grid(Rcpp::NumericMatrix nodes, Rcpp::NumericVector weights, int dims,
          matrix<double>& node_rows, std::vector<double>& node_weights) {
    if (nodes.ncol() != dims) refuse("nodes must have one column per dimension");
    if (nodes.nrow() < 1 || weights.size() != nodes.nrow())
        refuse("weights must have one value per node");
    node_rows = matrix<double>(nodes.nrow(), dims);
    for (int g = 0; g < nodes.nrow(); ++g)
        for (int k = 0; k < dims; ++k) {
            const double v = nodes(g, k);
            if (!std::isfinite(v)) refuse("nodes must be finite");
            node_rows.rows[static_cast<std::size_t>(g)][static_cast<std::size_t>(k)] = v;
        }
    double total = 0.0;
    for (double w : weights) {
        // Single weights of 0 are allowed, for nodes far out where the density underflows. The
        // negated comparison refuses NaN as well.
        if (!(w >= 0.0) || !std::isfinite(w)) refuse("weights must be finite and not negative");
        total += w;
    }
    if (!(total > 0.0)) refuse("weights must not all be 0");
    node_weights.assign(weights.begin(), weights.end());
}

// The starting angle of every coefficient of a Davidian curve (radians).
constexpr double davidian_start_angle = 0.1;

// Histogram densities from the attributes of the front end's latent matrix:
// "histogram", a G x groups matrix of node weights, makes every group's
// density that histogram (one dimension; the grid's nodes increasing and
// equally spaced); "histogram_step", one integer per group (0 fixed, 1
// estimated, 2 estimated and standardised), "smoothing", the kernel
// passes of the estimates, and "davidian", the degree of the Davidian
// curves that the estimated groups take in place of a free histogram.
// Without "histogram" the groups are normal.
void add_histograms(engine::latent_distribution& latent, Rcpp::NumericMatrix rows,
                    const matrix<double>& nodes, int dims) {
    const SEXP weights = Rf_getAttrib(rows, Rf_install("histogram"));
    if (Rf_isNull(weights)) return;
    if (TYPEOF(weights) != REALSXP || !Rf_isMatrix(weights)) refuse("histogram must be a numeric matrix");
    if (dims != 1) refuse("histogram densities are for one dimension");
    const Rcpp::NumericMatrix w(weights);
    const int count = latent.groups();
    const int g_count = static_cast<int>(nodes.rows.size());
    if (w.ncol() != count || w.nrow() != g_count)
        refuse("histogram must have one row per node and one column per group");
    if (g_count < 3) refuse("a histogram density needs a grid of at least 3 nodes");
    latent.histogram_nodes.clear();
    for (const std::vector<double>& r : nodes.rows) latent.histogram_nodes.push_back(r[0]);
    const std::vector<double>& x = latent.histogram_nodes;
    const double h = (x.back() - x.front()) / (g_count - 1);
    for (int g = 1; g < g_count; ++g)
        if (!(std::fabs(x[static_cast<std::size_t>(g)] - x[static_cast<std::size_t>(g - 1)] - h) <= 1e-8 * std::max(1.0, std::fabs(h))) || !(h > 0.0))
            refuse("a histogram density needs nodes that increase in equal steps");
    latent.histogram.assign(static_cast<std::size_t>(count), std::vector<double>());
    latent.histogram_step.assign(static_cast<std::size_t>(count), 0);
    for (int k = 0; k < count; ++k) {
        std::vector<double>& h = latent.histogram[static_cast<std::size_t>(k)];
        double total = 0.0;
        for (int g = 0; g < w.nrow(); ++g) {
            const double v = w(g, k);
            if (!(v >= 0.0) || !std::isfinite(v)) refuse("histogram weights must be finite and not negative");
            h.push_back(v);
            total += v;
        }
        if (!(total > 0.0)) refuse("histogram " + std::to_string(k + 1) + " has weights that are all 0");
        for (double& v : h) v /= total;
    }
    const SEXP steps = Rf_getAttrib(rows, Rf_install("histogram_step"));
    if (!Rf_isNull(steps)) {
        if (TYPEOF(steps) != INTSXP || Rf_length(steps) != count)
            refuse("histogram_step must have one integer per group");
        for (int k = 0; k < count; ++k) {
            const int v = INTEGER(steps)[k];
            if (v != 0 && v != 1 && v != 2) refuse("histogram_step must be 0, 1 or 2");
            latent.histogram_step[static_cast<std::size_t>(k)] = static_cast<char>(v);
        }
    }
    const SEXP passes = Rf_getAttrib(rows, Rf_install("smoothing"));
    if (!Rf_isNull(passes)) latent.smoothing = whole_number(passes, "density_smooth", 0, 1000);
    const SEXP degree = Rf_getAttrib(rows, Rf_install("davidian"));
    if (!Rf_isNull(degree)) {
        const int k = whole_number(degree, "density_degree", 1, 10);
        latent.davidian.assign(static_cast<std::size_t>(count), column_vector());
        for (int g = 0; g < count; ++g) {
            if (!latent.histogram_step[static_cast<std::size_t>(g)]) continue;
            // All angles 0 is the normal, but also a stationary point of
            // the latent step: to first order the linear and quadratic
            // terms only move and stretch the curve, which the
            // standardisation undoes. The search starts off it.
            column_vector angles(k);
            angles = davidian_start_angle;
            latent.davidian[static_cast<std::size_t>(g)] = angles;
        }
    }
}

// A latent regression from the attributes of the front end's latent
// matrix: "covariates", one row per response row (N x p), "coefficients"
// (p x d, the start) and "coefficient_free" (p x d logical). Without
// "covariates" there is none.
void add_regression(standard::latent_setup& setup, Rcpp::NumericMatrix rows, int dims, std::size_t n) {
    const SEXP x = Rf_getAttrib(rows, Rf_install("covariates"));
    if (Rf_isNull(x)) return;
    const SEXP b = Rf_getAttrib(rows, Rf_install("coefficients"));
    const SEXP f = Rf_getAttrib(rows, Rf_install("coefficient_free"));
    if (TYPEOF(x) != REALSXP || !Rf_isMatrix(x) || TYPEOF(b) != REALSXP || !Rf_isMatrix(b) ||
        TYPEOF(f) != LGLSXP || !Rf_isMatrix(f))
        refuse("the latent regression needs numeric covariates and coefficients and logical coefficient_free matrices");
    const Rcpp::NumericMatrix covariates(x), coefficients(b);
    const Rcpp::LogicalMatrix free(f);
    const int p = covariates.ncol();
    if (p < 1) refuse("the latent regression needs at least one covariate");
    if (static_cast<std::size_t>(covariates.nrow()) != n)
        refuse("covariates must have one row per response row (" + std::to_string(n) + "), not " +
               std::to_string(covariates.nrow()));
    if (coefficients.nrow() != p || coefficients.ncol() != dims || free.nrow() != p || free.ncol() != dims)
        refuse("coefficients and coefficient_free must have one row per covariate and one column per dimension");
    engine::latent_regression& r = setup.regression;
    r.covariate_count = p;
    r.dims = dims;
    r.covariates.resize(n * static_cast<std::size_t>(p));
    for (std::size_t l = 0; l < n; ++l)
        for (int j = 0; j < p; ++j) {
            const double v = covariates(static_cast<int>(l), j);
            if (!std::isfinite(v))
                refuse("covariate " + std::to_string(j + 1) + " of row " + std::to_string(l + 1) + " is not finite");
            r.covariates[l * static_cast<std::size_t>(p) + static_cast<std::size_t>(j)] = v;
        }
    r.coefficients.resize(static_cast<std::size_t>(p) * dims);
    r.free.resize(static_cast<std::size_t>(p) * dims);
    for (int j = 0; j < p; ++j)
        for (int k = 0; k < dims; ++k) {
            if (!std::isfinite(coefficients(j, k))) refuse("coefficients must be finite");
            r.coefficients[static_cast<std::size_t>(j) * dims + k] = coefficients(j, k);
            r.free[static_cast<std::size_t>(j) * dims + k] = free(j, k) == TRUE ? 1 : 0;
        }
    // The columns' names, for the core's messages.
    const SEXP names = Rf_getAttrib(rows, Rf_install("covariate_names"));
    if (TYPEOF(names) == STRSXP && Rf_length(names) == p)
        for (int j = 0; j < p; ++j) r.names.emplace_back(CHAR(STRING_ELT(names, j)));
    for (const std::vector<char>& group : setup.distribution.free)
        for (int k = 0; k < dims; ++k)
            if (group[static_cast<std::size_t>(k)]) refuse("with a latent regression the groups' means are coefficients, not free latent entries");
    if (setup.distribution.is_histogram(0)) refuse("a latent regression takes normal residuals, not a histogram density");
}

// The latent regression's estimates: the coefficients (p x d) and the
// observed information of them all (p d x p d, entry (j, k) at j * d + k).
Rcpp::List regression_result(standard::estimation& fit) {
    const engine::latent_regression& r = fit.regression();
    const int p = r.covariate_count, d = r.dims;
    Rcpp::NumericMatrix coefficients(p, d);
    for (int j = 0; j < p; ++j)
        for (int k = 0; k < d; ++k) coefficients(j, k) = r.coefficients[static_cast<std::size_t>(j) * d + k];
    const std::vector<double> info = fit.regression_information();
    Rcpp::NumericMatrix information(p * d, p * d);
    for (int a = 0; a < p * d; ++a)
        for (int b = 0; b < p * d; ++b) information(a, b) = info[static_cast<std::size_t>(a) * p * d + b];
    return Rcpp::List::create(Rcpp::Named("coefficients") = coefficients,
                              Rcpp::Named("information") = information);
}

// The point set's log density from the attribute "point_density" of the
// front end's latent matrix (one finite value per node; see
// engine::latent_distribution::point_density): present when the nodes are
// quasi-Monte Carlo points rather than a grid.
void add_point_density(engine::latent_distribution& latent, Rcpp::NumericMatrix rows,
                       const matrix<double>& nodes) {
    const SEXP density = Rf_getAttrib(rows, Rf_install("point_density"));
    if (Rf_isNull(density)) return;
    if (TYPEOF(density) != REALSXP || static_cast<std::size_t>(Rf_length(density)) != nodes.rows.size())
        refuse("point_density must have one number per node");
    latent.point_density.assign(REAL(density), REAL(density) + Rf_length(density));
    for (double v : latent.point_density)
        if (!std::isfinite(v)) refuse("point_density must be finite");
}

// The groups of the rows and the latent distribution from the front end:
// `latent` holds one parameter vector per group (rows; see
// engine/latent_distribution.h), `free` the same shape of flags (0 x 0: none
// free); `groups` is empty (one group) or one 0-based group per row. A
// latent matrix of 0 rows leaves the grid's weights as they are.
standard::latent_setup latent_model(const matrix<double>& nodes, Rcpp::IntegerVector groups,
                                    Rcpp::NumericMatrix latent, Rcpp::LogicalMatrix free, int dims,
                                    std::size_t rows) {
    standard::latent_setup setup;
    const int count = latent.nrow();
    if (count == 0) {
        if (groups.size() != 0) refuse("groups need a latent distribution per group");
        return setup;
    }
    const long length = engine::latent_distribution::length(dims);
    if (latent.ncol() != length)
        refuse("latent must have " + std::to_string(length) + " columns for dims = " + std::to_string(dims));
    if (count > 127) refuse("there can be at most 127 groups");
    const bool flags = free.nrow() != 0 || free.ncol() != 0;
    if (flags && (free.nrow() != count || free.ncol() != length))
        refuse("latent_free must have the shape of latent");
    setup.distribution = engine::latent_distribution(dims, count);
    for (int k = 0; k < count; ++k)
        for (long e = 0; e < length; ++e) {
            const double v = latent(k, static_cast<int>(e));
            if (!std::isfinite(v)) refuse("latent must be finite");
            setup.distribution.parameters[static_cast<std::size_t>(k)](e) = v;
            setup.distribution.free[static_cast<std::size_t>(k)][static_cast<std::size_t>(e)] =
                flags && free(k, static_cast<int>(e)) == TRUE ? 1 : 0;
        }
    add_histograms(setup.distribution, latent, nodes, dims);
    add_regression(setup, latent, dims, rows);
    add_point_density(setup.distribution, latent, nodes);
    // No rows at all: the process that runs the EM on counts from the shards.
    if (groups.size() == 0) {
        if (count > 1 && rows > 0) refuse("several latent groups need a group for every row");
        return setup;
    }
    if (static_cast<std::size_t>(groups.size()) != rows) refuse("groups must have one value per row");
    std::vector<int> seen(static_cast<std::size_t>(count), 0);
    for (int g : groups) {
        if (g == NA_INTEGER || g < 0 || g >= count)
            refuse("groups must be whole numbers from 0 to " + std::to_string(count - 1));
        seen[static_cast<std::size_t>(g)] = 1;
    }
    for (int k = 0; k < count; ++k)
        if (!seen[static_cast<std::size_t>(k)]) refuse("group " + std::to_string(k + 1) + " has no examinees");
    setup.row_groups.assign(groups.begin(), groups.end());
    return setup;
}

// Every group's parameter vector, one row per group.
Rcpp::NumericMatrix latent_parameters(const engine::latent_distribution& latent) {
    Rcpp::NumericMatrix parameters(latent.groups(), static_cast<int>(engine::latent_distribution::length(latent.dims())));
    for (int k = 0; k < latent.groups(); ++k)
        for (long e = 0; e < parameters.ncol(); ++e)
            parameters(k, static_cast<int>(e)) = latent.parameters[static_cast<std::size_t>(k)](e);
    return parameters;
}

// Each group's means (groups x d) and covariance matrices (d x d x groups);
// with histogram densities also their weights (G x groups).
Rcpp::List latent_moments(const engine::latent_distribution& latent) {
    const int d = latent.dims();
    const int count = latent.groups();
    Rcpp::NumericMatrix means(count, d);
    Rcpp::NumericVector covariances(static_cast<R_xlen_t>(d) * d * count);
    covariances.attr("dim") = Rcpp::IntegerVector::create(d, d, count);
    std::vector<double> mean, cov;
    for (int k = 0; k < count; ++k) {
        latent.moments(k, mean, cov);
        for (int i = 0; i < d; ++i) {
            means(k, i) = mean[static_cast<std::size_t>(i)];
            for (int j = 0; j < d; ++j)
                covariances[static_cast<R_xlen_t>(k) * d * d + static_cast<R_xlen_t>(j) * d + i] =
                    cov[static_cast<std::size_t>(i * d + j)];
        }
    }
    Rcpp::List out = Rcpp::List::create(Rcpp::Named("parameters") = latent_parameters(latent),
                                        Rcpp::Named("means") = means, Rcpp::Named("covariances") = covariances);
    if (latent.is_histogram(0)) {
        const int g_count = static_cast<int>(latent.histogram_nodes.size());
        Rcpp::NumericMatrix histogram(g_count, count);
        for (int k = 0; k < count; ++k)
            for (int g = 0; g < g_count; ++g)
                histogram(g, k) = latent.histogram[static_cast<std::size_t>(k)][static_cast<std::size_t>(g)];
        out["histogram"] = histogram;
    }
    if (!latent.davidian.empty() && latent.davidian[0].size() > 0) {
        const long k = latent.davidian[0].size();
        Rcpp::NumericMatrix coefficients(count, static_cast<int>(k + 1));
        for (int g = 0; g < count; ++g) {
            const column_vector& angles = latent.davidian[static_cast<std::size_t>(g)];
            column_vector q(2 + k);
            q = 0.0;
            for (long i = 0; i < angles.size(); ++i) q(2 + i) = angles(i);
            const std::vector<double> m = engine::latent_distribution::davidian_coefficients(q, k);
            for (long i = 0; i <= k; ++i) coefficients(g, static_cast<int>(i)) = m[static_cast<std::size_t>(i)];
        }
        out["davidian"] = coefficients;
    }
    return out;
}

// Case weights, checked: none, or one positive finite weight per row.
std::vector<double> weight_vector(SEXP case_weights, std::size_t rows) {
    Rcpp::NumericVector host_weights(case_weights);
    std::vector<double> w(host_weights.begin(), host_weights.end());
    if (!w.empty() && w.size() != rows) refuse("case_weights must have one value per row");
    for (double v : w)
        if (!(v > 0.0) || !std::isfinite(v)) refuse("case_weights must be positive and finite");
    return w;
}

// Shared entries start from the value of their first place.
void equalise_shared(const standard::model_description& d, std::vector<column_vector>& zeta) {
    // Pairs of a shared number and its first value, searched from the front. The numbers need not
    // be consecutive or small, as they would have to be for an index.
    std::vector<std::pair<int, double>> first;
    for (std::size_t i = 0; i < d.items.size(); ++i)
        for (std::size_t k = 0; k < d.items[i].shared.size(); ++k) {
            const int id = d.items[i].shared[k];
            // A fixed entry neither passes on its value nor takes another's, even when it carries
            // a shared number, so a constant set by the user stays as given.
            if (id <= 0 || !d.items[i].free[k]) continue;
            bool seen = false;
            for (const auto& f : first)
                if (f.first == id) {
                    zeta[i](static_cast<long>(k)) = f.second;
                    seen = true;
                }
            // Added only when the number has not been seen, so each number has one pair and items
            // earlier in the model decide the value.
            if (!seen) first.emplace_back(id, zeta[i](static_cast<long>(k)));
        }
}

// The model, its priors and its starting values, checked in this order.
struct model_arguments {
    described_model m;
    // The starting values, one vector per item, with probabilities already as logits and shared
    // entries already made equal.
    std::vector<column_vector> zeta;
};

// shared: an integer matrix (add_shared), or NULL for none.
model_arguments read_model(SEXP kinds, SEXP categories, SEXP free, SEXP start, int d,
                           SEXP prior_mean, SEXP prior_sd, SEXP shared) {
    model_arguments a;
    a.m = describe(Rcpp::CharacterVector(kinds), Rcpp::IntegerVector(categories),
                   Rcpp::LogicalMatrix(free), d);
    add_priors(a.m, Rcpp::NumericMatrix(prior_mean), Rcpp::NumericMatrix(prior_sd));
    if (!Rf_isNull(shared)) add_shared(a.m, Rcpp::IntegerMatrix(shared));
    a.zeta = parameter_vectors(a.m, Rcpp::NumericMatrix(start), "start");
    equalise_shared(a.m.description, a.zeta);
    return a;
}

// The stop rules of the EM: tol and max_iterations, checked.
struct stop_rules {
    double epsilon = 0.0;
    unsigned limit = 0;
};

// NaN is refused as a tolerance by the negated comparison. The upper limit of 1e9 fits both the
// unsigned counter used here and the int in which the result returns the iterations.
stop_rules read_stop_rules(SEXP tol, SEXP max_iterations) {
    stop_rules r;
    r.epsilon = Rcpp::as<double>(tol);
    if (!(r.epsilon > 0.0)) refuse("tol must be positive");
    r.limit = static_cast<unsigned>(whole_number(max_iterations, "max_iterations", 1, 1e9));
    return r;
}

// A fit stopped by Ctrl-C ends the routine with R's interrupt.
void stop_if_interrupted(const standard::estimation& fit) {
    if (fit.stop == engine::stop_reason::interrupted) quenmire::stop_interrupted();
}

// The result list of a fit whose EM has run; `loglik` is that of the
// estimates (NA when the responses are elsewhere).
Rcpp::List fit_result(const described_model& m, const standard::estimation& fit, double loglik) {
    double log_prior = 0.0;
    for (std::size_t i = 0; i < m.description.items.size(); ++i)
        log_prior += standard::log_prior(m.description.items[i], fit.estimates()[i]);

    Rcpp::LogicalMatrix used(static_cast<int>(m.description.items.size()), m.columns);
    // The free probability entries whose estimates are at their bounds
    // (standard::at_probability_bound).
    Rcpp::LogicalMatrix at_bound(static_cast<int>(m.description.items.size()), m.columns);
    for (std::size_t i = 0; i < m.description.items.size(); ++i) {
        const standard::item_description& item = m.description.items[i];
        const standard::kind& kind = standard::kind_of(item.kind);
        const standard::shape shape = standard::shape_of(item, m.description.dims);
        for (std::size_t k = 0; k < item.free.size(); ++k) {
            const long e = static_cast<long>(k);
            used(static_cast<int>(i), static_cast<int>(k)) = item.free[k] != 0;
            at_bound(static_cast<int>(i), static_cast<int>(k)) =
                item.free[k] != 0 && kind.probability_entry(shape, e) &&
                standard::at_probability_bound(fit.estimates()[i](e));
        }
    }
    Rcpp::List out = Rcpp::List::create(
        Rcpp::Named("parameters") = parameter_matrix(m, fit.estimates()),
        Rcpp::Named("free") = used, Rcpp::Named("at_bound") = at_bound, Rcpp::Named("loglik") = loglik,
        Rcpp::Named("log_prior") = log_prior,
        Rcpp::Named("iterations") = static_cast<int>(fit.iterations),
        Rcpp::Named("stop_reason") = stop_name(fit.stop),
        Rcpp::Named("converged") = fit.stop == engine::stop_reason::converged,
        Rcpp::Named("last_change") = fit.last_change,
        Rcpp::Named("parameter_count") = static_cast<double>(m.description.free_count()),
        Rcpp::Named("patterns") = fit.data.pattern_count,
        Rcpp::Named("raw_parameters") = raw_parameter_matrix(m, fit.estimates()));
    return out;
}

SEXP fit_model(SEXP responses, SEXP kinds, SEXP categories, SEXP free, SEXP start, SEXP dims,
               SEXP nodes, SEXP weights, SEXP case_weights, SEXP tol, SEXP max_iterations,
               SEXP verbose, SEXP progress, SEXP prior_mean, SEXP prior_sd, SEXP shared,
               SEXP groups, SEXP latent, SEXP latent_free, memory_report& report,
               SEXP mhrm_control = R_NilValue) {
    const int d = whole_number(dims, "dims", 1, 1000);
    const model_arguments model =
        read_model(kinds, categories, free, start, d, prior_mean, prior_sd, shared);
    const described_model& m = model.m;
    matrix<signed char> x = response_categories(m, Rcpp::IntegerMatrix(responses));
    matrix<double> node_rows;
    std::vector<double> node_weights;
    grid(Rcpp::NumericMatrix(nodes), Rcpp::NumericVector(weights), d, node_rows, node_weights);
    report.sizes(m, x.rows.size(), node_rows.rows.size());
    const std::vector<double> w = weight_vector(case_weights, x.rows.size());
    const stop_rules rules = read_stop_rules(tol, max_iterations);

    standard::latent_setup setup = latent_model(node_rows, Rcpp::IntegerVector(groups), Rcpp::NumericMatrix(latent),
                                                Rcpp::LogicalMatrix(latent_free), d, x.rows.size());
    const bool has_latent = setup.distribution.groups() > 0;
    report.step = "setting up the estimation";
    standard::estimation fit(std::move(x), w, m.description, model.zeta, node_rows, node_weights,
                             std::move(setup));
    quenmire::attach_reduction(fit, nodes);
    r_progress reporter{Rcpp::as<bool>(verbose), Rcpp::as<bool>(progress)};
    // MH-RM in place of EM when a control list is given; the grid then
    // serves the log-likelihood of its estimates.
    Rcpp::List accumulated;
    if (Rf_isNull(mhrm_control)) {
        report.step = "running the EM iterations";
        fit.em(rules.epsilon, rules.limit, reporter);
        stop_if_interrupted(fit);
    } else {
        report.step = "running the MH-RM cycles";
        accumulated = quenmire::run_mhrm(fit, mhrm_control, Rcpp::as<bool>(verbose), Rcpp::as<bool>(progress));
    }
    report.step = "computing the log-likelihood of the estimates";
    const double loglik = fit.log_likelihood();
    Rcpp::List out = fit_result(m, fit, loglik);
    if (has_latent) out["latent"] = latent_moments(fit.latent());
    if (fit.regression().active()) {
        report.step = "computing the information of the latent regression";
        out["regression"] = regression_result(fit);
    }
    if (!Rf_isNull(mhrm_control)) out["mhrm"] = accumulated;
    return out;
}

// A fit of long-format responses. With `exchange` NULL the E-step runs
// here on the responses given; otherwise the responses are on the shards of
// a cluster and exchange(parameters) (in the core's raw layout,
// raw_parameter_matrix) returns list(counts, loglik): per shard the limbs
// of its exact expected counts (engine::to_limbs, the table's R x G entries
// as laid out here), and the log-likelihood summed over the shards.
// resume: NULL, or list(position, parameters) of a checkpoint: the
// iterations done and the step bound (engine::em_position), and the raw
// parameters (raw_parameter_matrix) the EM goes on from in place of
// `start`; checkpoint: NULL, or a function called at the start of every
// squared cycle with its raw parameters, the latent parameters, the
// iterations done and the bound.
SEXP fit_long(SEXP start_offsets, SEXP items, SEXP codes, SEXP kinds, SEXP categories, SEXP free,
              SEXP start, SEXP dims, SEXP nodes, SEXP weights, SEXP case_weights, SEXP tol,
              SEXP max_iterations, SEXP verbose, SEXP progress, SEXP prior_mean, SEXP prior_sd,
              SEXP exchange, SEXP count_chunk, SEXP shared, SEXP groups, SEXP latent,
              SEXP latent_free, SEXP resume, SEXP checkpoint, memory_report& report) {
    const int d = whole_number(dims, "dims", 1, 1000);
    const model_arguments model =
        read_model(kinds, categories, free, start, d, prior_mean, prior_sd, shared);
    const described_model& m = model.m;
    engine::sparse_responses x = long_responses(m, start_offsets, items, codes, case_weights);
    matrix<double> node_rows;
    std::vector<double> node_weights;
    grid(Rcpp::NumericMatrix(nodes), Rcpp::NumericVector(weights), d, node_rows, node_weights);
    report.sizes(m, x.start.size() - 1, node_rows.rows.size());
    const stop_rules rules = read_stop_rules(tol, max_iterations);
    standard::latent_setup setup = latent_model(node_rows, Rcpp::IntegerVector(groups), Rcpp::NumericMatrix(latent),
                                                Rcpp::LogicalMatrix(latent_free), d, x.start.size() - 1);
    const bool has_latent = setup.distribution.groups() > 0;

    std::vector<column_vector> begin = model.zeta;
    engine::em_position position;
    if (!Rf_isNull(resume)) {
        const Rcpp::List saved(resume);
        const Rcpp::NumericVector at = saved["position"];
        if (at.size() != 2 || !(at[0] >= 0) || !(at[0] < 1e9) || at[0] != std::floor(at[0]) ||
            !(at[1] >= 1) || !std::isfinite(at[1]))
            refuse("resume must hold the iterations done (a whole number) and the step bound (at least 1)");
        position = engine::em_position{static_cast<unsigned>(at[0]), at[1]};
        begin = raw_parameter_vectors(m, Rcpp::NumericMatrix(saved["parameters"]));
    }

    report.step = "setting up the estimation";
    standard::estimation fit(std::move(x), m.description, begin, node_rows, node_weights,
                             std::move(setup));
    fit.count_chunk = whole_number(count_chunk, "count_chunk", 1, 1e9);
    fit.resume = position;
    const Rcpp::NumericMatrix no_latent(0, 0);
    if (!Rf_isNull(checkpoint)) {
        if (!Rf_isFunction(checkpoint)) refuse("checkpoint must be a function");
        Rcpp::Function write(checkpoint);
        fit.checkpoint = [&fit, &m, &no_latent, write, has_latent](int slot, const engine::em_position& at) {
            write(raw_parameter_matrix(m, fit.data.zeta[static_cast<std::size_t>(slot)]),
                  has_latent ? latent_parameters(fit.latent()) : no_latent,
                  static_cast<double>(at.iterations), at.longest);
        };
    }
    r_progress reporter{Rcpp::as<bool>(verbose), Rcpp::as<bool>(progress)};
    report.step = "running the EM iterations";
    if (Rf_isNull(exchange)) {
        // Exact counts here too, so that a fit over a cluster equals this one.
        fit.em_from(rules.epsilon, rules.limit, reporter, [&](int slot) { fit.exact_e_step(slot); });
        stop_if_interrupted(fit);
        Rcpp::List out = fit_result(m, fit, fit.log_likelihood());
        if (has_latent) out["latent"] = latent_moments(fit.latent());
        return out;
    }
    if (!Rf_isFunction(exchange)) refuse("exchange must be a function");
    Rcpp::Function gather(exchange);
    std::vector<engine::exact_sum>& sums = fit.exact_sums;
    const std::size_t size = fit.data.expected_counts.size();
    fit.em_from(rules.epsilon, rules.limit, reporter, [&](int slot) {
        // The latent parameters the shards weight their nodes with: those
        // of the latent step before this E-step.
        const Rcpp::List answer = gather(raw_parameter_matrix(m, fit.data.zeta[static_cast<std::size_t>(slot)]),
                                         has_latent ? latent_parameters(fit.latent()) : no_latent);
        const Rcpp::List parts = answer["counts"];
        sums.assign(size, 0);
        for (R_xlen_t k = 0; k < parts.size(); ++k) {
            const Rcpp::NumericVector limbs = parts[k];
            if (static_cast<std::size_t>(limbs.size()) != size * engine::limbs_per_sum ||
                !engine::add_limbs(limbs.begin(), sums))
                refuse("shard " + std::to_string(k + 1) + " returned expected counts of the wrong form");
        }
        engine::counts_from_exact(sums, fit.data.expected_counts);
        fit.data.posterior_loglik = Rcpp::as<double>(answer["loglik"]);
    });
    stop_if_interrupted(fit);
    Rcpp::List out = fit_result(m, fit, NA_REAL);
    if (has_latent) out["latent"] = latent_moments(fit.latent());
    return out;
}

// A shard: the long-format responses of some examinees, ready for E-steps,
// log-likelihoods and scores at parameters sent to it.
struct shard {
    described_model m;
    // Owned by the shard and kept from call to call, so the responses are read and checked only
    // once. The parameters in it are replaced at each step.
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
    if (how != "EAP" && how != "MAP") refuse("what must be \"counts\", \"loglik\", \"EAP\" or \"MAP\"");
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

// The scoring methods of score_model.
enum class score_method { eap, map, ml, wle, plausible };

// Names are matched exactly, capitals included. No return follows the last line because refuse is
// declared noreturn.
score_method score_method_named(const std::string& name) {
    if (name == "EAP") return score_method::eap;
    if (name == "MAP") return score_method::map;
    if (name == "ML") return score_method::ml;
    if (name == "WLE") return score_method::wle;
    if (name == "PV") return score_method::plausible;
    refuse("method must be \"EAP\", \"MAP\", \"ML\", \"WLE\" or \"PV\"");
}

// How the ML and WLE estimates of the rows came out, for the front end's notes.
const char* status_name(engine::trait_status status) {
    switch (status) {
        case engine::trait_status::finite: return "finite";
        case engine::trait_status::lowest: return "lowest";
        case engine::trait_status::highest: return "highest";
        case engine::trait_status::unidentified: break;
    }
    return "unidentified";
}

SEXP score_model(SEXP responses, SEXP kinds, SEXP categories, SEXP parameters, SEXP dims,
                 SEXP nodes, SEXP weights, SEXP method, SEXP draws, SEXP seed, SEXP groups,
                 SEXP latent, memory_report& report) {
    const int d = whole_number(dims, "dims", 1, 1000);
    Rcpp::NumericMatrix p(parameters);
    Rcpp::LogicalMatrix none(p.nrow(), p.ncol());
    const described_model m = describe(Rcpp::CharacterVector(kinds),
                                       Rcpp::IntegerVector(categories), none, d);
    const std::vector<column_vector> zeta = parameter_vectors(m, p, "parameters");
    const matrix<signed char> x = response_categories(m, Rcpp::IntegerMatrix(responses));
    matrix<double> node_rows;
    std::vector<double> node_weights;
    grid(Rcpp::NumericMatrix(nodes), Rcpp::NumericVector(weights), d, node_rows, node_weights);
    report.sizes(m, x.rows.size(), node_rows.rows.size());
    const score_method how = score_method_named(Rcpp::as<std::string>(method));
    const int draw_count = whole_number(draws, "draws", 1, 1e6);
    const double seed_value = Rcpp::as<double>(seed);
    if (!(seed_value >= 0.0 && seed_value <= 9007199254740992.0) || seed_value != std::floor(seed_value))
        refuse("seed must be a whole number from 0 to 2^53");
    std::mt19937_64 random(static_cast<std::uint64_t>(seed_value));
    const standard::latent_setup setup = latent_model(node_rows, Rcpp::IntegerVector(groups), Rcpp::NumericMatrix(latent),
                                                      Rcpp::LogicalMatrix(0, 0), d, x.rows.size());

    // Rows are scored in batches, with Ctrl-C checked between them; a
    // pattern's estimate does not depend on the other rows of its batch.
    const int n = static_cast<int>(x.rows.size());
    const bool eap = how == score_method::eap;
    const bool newton = how == score_method::ml || how == score_method::wle;
    const bool pv = how == score_method::plausible;
    Rcpp::NumericMatrix traits(n, d), sd(n, d);
    Rcpp::CharacterVector outcome(newton ? n : 0);
    report.step = "allocating the scores";
    Rcpp::NumericVector values(pv ? static_cast<R_xlen_t>(n) * d * draw_count : 0);
    report.step = "scoring the rows";
    const int batch_rows = eap ? eap_batch_rows : search_batch_rows;
    // MAP searches and plausible values take long per batch: they ask for
    // Ctrl-C within it too.
    const std::function<bool()> stop = interrupt_pending;
    for (int first = 0; first < n; first += batch_rows) {
        const int last = std::min(n, first + batch_rows);
        matrix<signed char> batch;
        batch.rows.assign(x.rows.begin() + first, x.rows.begin() + last);
        standard::latent_setup part{std::vector<int>(), setup.distribution, engine::latent_regression()};
        if (!setup.row_groups.empty())
            part.row_groups.assign(setup.row_groups.begin() + first, setup.row_groups.begin() + last);
        if (setup.regression.active()) {
            engine::latent_regression& r = part.regression;
            r = setup.regression;
            const std::size_t p = static_cast<std::size_t>(r.covariate_count);
            r.covariates.assign(setup.regression.covariates.begin() + static_cast<std::ptrdiff_t>(first * p),
                                setup.regression.covariates.begin() + static_cast<std::ptrdiff_t>(last * p));
        }
        standard::estimation fit(std::move(batch), std::vector<double>(), m.description, zeta, node_rows,
                                 node_weights, std::move(part));
        quenmire::attach_reduction(fit, nodes);
        switch (how) {
            case score_method::eap: fit.eap(); break;
            case score_method::map:
                if (!fit.map(stop)) quenmire::stop_interrupted();
                break;
            case score_method::ml: fit.newton(engine::trait_estimator::maximum_likelihood); break;
            case score_method::wle: fit.newton(engine::trait_estimator::weighted_likelihood); break;
            case score_method::plausible:
                if (!fit.plausible(draw_count, random, values.begin(), static_cast<std::size_t>(first),
                                   static_cast<std::size_t>(n), stop))
                    quenmire::stop_interrupted();
                break;
        }
        const auto put = [&](std::size_t l, int row) {
            for (int k = 0; k < d; ++k) {
                traits(first + row, k) = fit.data.latent_traits[l](k);
                sd(first + row, k) = eap ? fit.posterior_sd[l](k) : fit.standard_errors[l](k);
            }
            if (newton) outcome[first + row] = status_name(fit.status[l]);
        };
        for (std::size_t l = 0; l < fit.data.pattern_rows.size(); ++l)
            for (int row : fit.data.pattern_rows.rows_of(l)) put(l, row);
        if (last < n && interrupt_pending()) quenmire::stop_interrupted();
    }
    if (eap) return Rcpp::List::create(Rcpp::Named("traits") = traits, Rcpp::Named("sd") = sd);
    Rcpp::List result = Rcpp::List::create(Rcpp::Named("traits") = traits, Rcpp::Named("se") = sd);
    if (newton) result["status"] = outcome;
    if (pv) {
        values.attr("dim") = Rcpp::IntegerVector::create(n, d, draw_count);
        result["draws"] = values;
    }
    return result;
}

SEXP model_information(SEXP responses, SEXP kinds, SEXP categories, SEXP free, SEXP parameters,
                       SEXP dims, SEXP nodes, SEXP weights, SEXP case_weights, SEXP prior_mean,
                       SEXP prior_sd, SEXP route, SEXP cross_products, SEXP groups, SEXP latent,
                       SEXP latent_free, memory_report& report) {
    const int d = whole_number(dims, "dims", 1, 1000);
    described_model m = describe(Rcpp::CharacterVector(kinds),
                                 Rcpp::IntegerVector(categories), Rcpp::LogicalMatrix(free), d);
    add_priors(m, Rcpp::NumericMatrix(prior_mean), Rcpp::NumericMatrix(prior_sd));
    const std::vector<column_vector> zeta =
        parameter_vectors(m, Rcpp::NumericMatrix(parameters), "parameters");
    const matrix<signed char> x = response_categories(m, Rcpp::IntegerMatrix(responses));
    matrix<double> node_rows;
    std::vector<double> node_weights;
    grid(Rcpp::NumericMatrix(nodes), Rcpp::NumericVector(weights), d, node_rows, node_weights);
    report.sizes(m, x.rows.size(), node_rows.rows.size());
    const std::vector<double> w = weight_vector(case_weights, x.rows.size());
    const inference::hessian_route how = quenmire::hessian_route_named(route);
    const bool products = Rcpp::as<bool>(cross_products);
    standard::latent_setup setup = latent_model(node_rows, Rcpp::IntegerVector(groups), Rcpp::NumericMatrix(latent),
                                                Rcpp::LogicalMatrix(latent_free), d, x.rows.size());
    report.step = "setting up the estimation";
    standard::estimation fit(x, w, m.description, zeta, node_rows, node_weights, std::move(setup));
    quenmire::attach_reduction(fit, nodes);
    report.step = "computing the information matrix";
    const inference::information info = quenmire::information_or_interrupt(
        [&](const std::function<bool()>& interrupted) {
            return fit.information(how, products, interrupted);
        });
    // The parameter vectors are in the front end's layout.
    return quenmire::information_list(info, [](int) { return 0; });
}

}  // namespace

// Storage of every argument is set by the front end (integer responses and
// categories, logical free, double matrices); anything else is refused.
namespace {

// The storage of Quenmire_fit_model's and Quenmire_fit_mhrm's arguments.
void check_fit_arguments(SEXP responses, SEXP kinds, SEXP categories, SEXP free, SEXP start, SEXP dims,
                         SEXP nodes, SEXP weights, SEXP case_weights, SEXP tol, SEXP max_iterations,
                         SEXP verbose, SEXP progress, SEXP prior_mean, SEXP prior_sd, SEXP shared,
                         SEXP groups, SEXP latent, SEXP latent_free) {
    if (TYPEOF(responses) != INTSXP || !Rf_isMatrix(responses) || TYPEOF(kinds) != STRSXP ||
        TYPEOF(categories) != INTSXP || TYPEOF(free) != LGLSXP || !Rf_isMatrix(free) ||
        TYPEOF(start) != REALSXP || !Rf_isMatrix(start) || TYPEOF(nodes) != REALSXP ||
        !Rf_isMatrix(nodes) || TYPEOF(weights) != REALSXP || TYPEOF(case_weights) != REALSXP ||
        Rf_length(dims) != 1 || Rf_length(tol) != 1 || Rf_length(max_iterations) != 1 ||
        Rf_length(verbose) != 1 || Rf_length(progress) != 1 || TYPEOF(prior_mean) != REALSXP ||
        !Rf_isMatrix(prior_mean) || TYPEOF(prior_sd) != REALSXP || !Rf_isMatrix(prior_sd) ||
        TYPEOF(shared) != INTSXP || !Rf_isMatrix(shared) || TYPEOF(groups) != INTSXP ||
        TYPEOF(latent) != REALSXP || !Rf_isMatrix(latent) || TYPEOF(latent_free) != LGLSXP ||
        !Rf_isMatrix(latent_free))
        refuse("the model routine was called with arguments of the wrong type");
}

}  // namespace

RcppExport SEXP Quenmire_fit_model(SEXP responses, SEXP kinds, SEXP categories, SEXP free,
                                   SEXP start, SEXP dims, SEXP nodes, SEXP weights,
                                   SEXP case_weights, SEXP tol, SEXP max_iterations,
                                   SEXP verbose, SEXP progress, SEXP prior_mean,
                                   SEXP prior_sd, SEXP shared, SEXP groups, SEXP latent,
                                   SEXP latent_free) {
    BEGIN_RCPP
    check_fit_arguments(responses, kinds, categories, free, start, dims, nodes, weights, case_weights, tol,
                        max_iterations, verbose, progress, prior_mean, prior_sd, shared, groups, latent,
                        latent_free);
    return reporting_memory([&](memory_report& report) {
        return fit_model(responses, kinds, categories, free, start, dims, nodes, weights,
                         case_weights, tol, max_iterations, verbose, progress, prior_mean, prior_sd,
                         shared, groups, latent, latent_free, report);
    });
    END_RCPP
}

// Quenmire_fit_model with MH-RM: `control` as run_mhrm() reads it.
RcppExport SEXP Quenmire_fit_mhrm(SEXP responses, SEXP kinds, SEXP categories, SEXP free,
                                  SEXP start, SEXP dims, SEXP nodes, SEXP weights,
                                  SEXP case_weights, SEXP tol, SEXP max_iterations,
                                  SEXP verbose, SEXP progress, SEXP prior_mean,
                                  SEXP prior_sd, SEXP shared, SEXP groups, SEXP latent,
                                  SEXP latent_free, SEXP control) {
    BEGIN_RCPP
    check_fit_arguments(responses, kinds, categories, free, start, dims, nodes, weights, case_weights, tol,
                        max_iterations, verbose, progress, prior_mean, prior_sd, shared, groups, latent,
                        latent_free);
    if (TYPEOF(control) != VECSXP) refuse("control must be a list");
    return reporting_memory([&](memory_report& report) {
        return fit_model(responses, kinds, categories, free, start, dims, nodes, weights,
                         case_weights, tol, max_iterations, verbose, progress, prior_mean, prior_sd,
                         shared, groups, latent, latent_free, report, control);
    });
    END_RCPP
}

RcppExport SEXP Quenmire_fit_long(SEXP start_offsets, SEXP items, SEXP codes, SEXP kinds,
                                  SEXP categories, SEXP free, SEXP start, SEXP dims, SEXP nodes,
                                  SEXP weights, SEXP case_weights, SEXP tol, SEXP max_iterations,
                                  SEXP verbose, SEXP progress, SEXP prior_mean, SEXP prior_sd,
                                  SEXP exchange, SEXP count_chunk, SEXP shared, SEXP groups,
                                  SEXP latent, SEXP latent_free, SEXP resume, SEXP checkpoint) {
    BEGIN_RCPP
    if (TYPEOF(kinds) != STRSXP || TYPEOF(categories) != INTSXP || TYPEOF(free) != LGLSXP ||
        !Rf_isMatrix(free) || TYPEOF(start) != REALSXP || !Rf_isMatrix(start) ||
        TYPEOF(nodes) != REALSXP || !Rf_isMatrix(nodes) || TYPEOF(weights) != REALSXP ||
        Rf_length(dims) != 1 || Rf_length(tol) != 1 || Rf_length(max_iterations) != 1 ||
        Rf_length(verbose) != 1 || Rf_length(progress) != 1 || TYPEOF(prior_mean) != REALSXP ||
        !Rf_isMatrix(prior_mean) || TYPEOF(prior_sd) != REALSXP || !Rf_isMatrix(prior_sd) ||
        Rf_length(count_chunk) != 1 || TYPEOF(shared) != INTSXP || !Rf_isMatrix(shared) ||
        TYPEOF(groups) != INTSXP || TYPEOF(latent) != REALSXP || !Rf_isMatrix(latent) ||
        TYPEOF(latent_free) != LGLSXP || !Rf_isMatrix(latent_free) ||
        (!Rf_isNull(resume) && TYPEOF(resume) != VECSXP))
        refuse("the long-format model routine was called with arguments of the wrong type");
    return reporting_memory([&](memory_report& report) {
        return fit_long(start_offsets, items, codes, kinds, categories, free, start, dims, nodes,
                        weights, case_weights, tol, max_iterations, verbose, progress, prior_mean,
                        prior_sd, exchange, count_chunk, shared, groups, latent, latent_free, resume,
                        checkpoint, report);
    });
    END_RCPP
}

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

// The limbs of the exact sums of several blocks' counts (each a vector of
// engine::to_limbs, all of one length) added: a worker's share of a
// reduction over the workers, exact whatever the order.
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

RcppExport SEXP Quenmire_score_model(SEXP responses, SEXP kinds, SEXP categories,
                                     SEXP parameters, SEXP dims, SEXP nodes, SEXP weights,
                                     SEXP method, SEXP draws, SEXP seed, SEXP groups,
                                     SEXP latent) {
    BEGIN_RCPP
    if (TYPEOF(responses) != INTSXP || !Rf_isMatrix(responses) || TYPEOF(kinds) != STRSXP ||
        TYPEOF(categories) != INTSXP || TYPEOF(parameters) != REALSXP ||
        !Rf_isMatrix(parameters) || TYPEOF(nodes) != REALSXP || !Rf_isMatrix(nodes) ||
        TYPEOF(weights) != REALSXP || Rf_length(dims) != 1 || TYPEOF(method) != STRSXP ||
        Rf_length(method) != 1 || Rf_length(draws) != 1 || Rf_length(seed) != 1 ||
        TYPEOF(groups) != INTSXP || TYPEOF(latent) != REALSXP || !Rf_isMatrix(latent))
        refuse("the scoring routine was called with arguments of the wrong type");
    return reporting_memory([&](memory_report& report) {
        return score_model(responses, kinds, categories, parameters, dims, nodes, weights, method,
                           draws, seed, groups, latent, report);
    });
    END_RCPP
}

RcppExport SEXP Quenmire_model_information(SEXP responses, SEXP kinds, SEXP categories,
                                           SEXP free, SEXP parameters, SEXP dims, SEXP nodes,
                                           SEXP weights, SEXP case_weights, SEXP prior_mean,
                                           SEXP prior_sd, SEXP route, SEXP cross_products,
                                           SEXP groups, SEXP latent, SEXP latent_free) {
    BEGIN_RCPP
    if (TYPEOF(responses) != INTSXP || !Rf_isMatrix(responses) || TYPEOF(kinds) != STRSXP ||
        TYPEOF(categories) != INTSXP || TYPEOF(free) != LGLSXP || !Rf_isMatrix(free) ||
        TYPEOF(parameters) != REALSXP || !Rf_isMatrix(parameters) || TYPEOF(nodes) != REALSXP ||
        !Rf_isMatrix(nodes) || TYPEOF(weights) != REALSXP || TYPEOF(case_weights) != REALSXP ||
        Rf_length(dims) != 1 || TYPEOF(prior_mean) != REALSXP || !Rf_isMatrix(prior_mean) ||
        TYPEOF(prior_sd) != REALSXP || !Rf_isMatrix(prior_sd) || TYPEOF(route) != STRSXP ||
        Rf_length(route) != 1 || TYPEOF(cross_products) != LGLSXP || Rf_length(cross_products) != 1 ||
        TYPEOF(groups) != INTSXP || TYPEOF(latent) != REALSXP || !Rf_isMatrix(latent) ||
        TYPEOF(latent_free) != LGLSXP || !Rf_isMatrix(latent_free))
        refuse("the information routine was called with arguments of the wrong type");
    return reporting_memory([&](memory_report& report) {
        return model_information(responses, kinds, categories, free, parameters, dims, nodes, weights,
                                 case_weights, prior_mean, prior_sd, route, cross_products, groups,
                                 latent, latent_free, report);
    });
    END_RCPP
}
