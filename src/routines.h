// Every routine that R calls through .Call, with its number of arguments:
// one line per routine. The routines are registered under these names
// (init.cpp), and each file that defines one includes this header, so a
// definition whose parameters differ from its line here does not compile.
#ifndef QUENMIRE_ROUTINES_H
#define QUENMIRE_ROUTINES_H

#include <Rinternals.h>

#include <cstddef>
#include <utility>

#define QUENMIRE_CALL_ROUTINES(X)          \
    X(Quenmire_itemfitcpp, 11)             \
    X(Quenmire_itemfitcpp_bayesian, 12)    \
    X(Quenmire_personfitcpp, 10)           \
    X(Quenmire_classic_information, 14)    \
    X(Quenmire_fit_model, 2)               \
    X(Quenmire_fit_mhrm, 3)                \
    X(Quenmire_fit_long, 2)                \
    X(Quenmire_open_shard, 13)             \
    X(Quenmire_shard_step, 4)              \
    X(Quenmire_add_limbs, 1)               \
    X(Quenmire_parts_information, 2)       \
    X(Quenmire_sort_long, 5)               \
    X(Quenmire_first_numbers, 1)           \
    X(Quenmire_long_statistics, 6)         \
    X(Quenmire_pairwise_correlations, 4)   \
    X(Quenmire_score_model, 2)             \
    X(Quenmire_model_information, 2)       \
    X(Quenmire_release_model, 1)           \
    X(Quenmire_start_statistics, 4)        \
    X(Quenmire_column_ranges, 1)           \
    X(Quenmire_thread_state, 0)            \
    X(Quenmire_set_threads, 1)             \
    X(Quenmire_item_probabilities, 5)      \
    X(Quenmire_kind_info, 3)               \
    X(Quenmire_score_moments, 5)           \
    X(Quenmire_mean_square_sums, 6)        \
    X(Quenmire_kind_start, 5)              \
    X(Quenmire_sx2_tables, 4)              \
    X(Quenmire_summed_score_likelihood, 2) \
    X(Quenmire_bifactor_margin_moments, 4) \
    X(Quenmire_sx2_merged, 4)              \
    X(Quenmire_merge_score_groups, 6)      \
    X(Quenmire_category_cells, 2)          \
    X(Quenmire_margin_covariance, 5)       \
    X(Quenmire_pair_tables, 3)             \
    X(Quenmire_margin_quadratic_form, 3)

namespace quenmire {
namespace routines {

template <std::size_t>
using sexp = SEXP;

template <typename Indices>
struct function_of;

template <std::size_t... I>
struct function_of<std::index_sequence<I...>> {
    using type = SEXP(sexp<I>...);
};

// The type of a routine of n arguments: SEXP(SEXP, ..., SEXP).
template <std::size_t n>
using routine = typename function_of<std::make_index_sequence<n>>::type;

}  // namespace routines
}  // namespace quenmire

#define QUENMIRE_DECLARE_ROUTINE(name, n) extern "C" quenmire::routines::routine<n> name;
QUENMIRE_CALL_ROUTINES(QUENMIRE_DECLARE_ROUTINE)
#undef QUENMIRE_DECLARE_ROUTINE

#endif
