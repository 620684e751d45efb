// Vector types shared by the numerical core.
#ifndef QUENMIRE_NUMERIC_TYPES_H
#define QUENMIRE_NUMERIC_TYPES_H

#include <array>
#include <vector>

#include "numeric/dlib_matrix.h"

namespace quenmire {

// One item's parameter vector, or one latent trait vector.
using column_vector = dlib::matrix<double, 0, 1>;
// A small square matrix, such as one item's Hessian.
using small_matrix = dlib::matrix<double>;

// Parameter history: three slots of one vector per item. After k EM
// iterations the current parameters are in slot k mod 3.
using parameter_history = std::array<std::vector<column_vector>, 3>;

}  // namespace quenmire

#endif
