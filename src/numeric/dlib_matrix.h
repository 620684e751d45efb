// dlib's matrix and optimisation headers, included with the warnings that
// dlib's own sources raise under -Wall -Wextra silenced for them alone.
#ifndef QUENMIRE_NUMERIC_DLIB_MATRIX_H
#define QUENMIRE_NUMERIC_DLIB_MATRIX_H

#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#pragma GCC diagnostic ignored "-Wmisleading-indentation"
#endif
#include <dlib/optimization/optimization.h>
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif

#endif
