// dlib's matrix and optimisation headers, the only way the library reaches
// dlib. Every dlib header must be included through this one.
//
// dlib's always-on precondition checks (DLIB_CASSERT) throw dlib::fatal_error,
// and a second fatal_error constructed while one is alive calls abort(), which
// would end the R session. Here they throw std::logic_error instead, carrying
// the failed expression and dlib's message, so that a broken precondition
// becomes an ordinary R error.
#ifndef QUENMIRE_NUMERIC_DLIB_MATRIX_H
#define QUENMIRE_NUMERIC_DLIB_MATRIX_H

#include <sstream>
#include <stdexcept>
#include <string>

#include <dlib/assert.h>

#undef DLIBM_CASSERT
#define DLIBM_CASSERT(_exp, _message)                                               \
    {                                                                               \
        if (!(_exp)) {                                                              \
            std::ostringstream quenmire_dlib_message;                               \
            quenmire_dlib_message << std::boolalpha << _message;                    \
            throw std::logic_error(std::string("dlib precondition failed: ") + #_exp + \
                                   ". " + quenmire_dlib_message.str());             \
        }                                                                           \
    }

#include <dlib/optimization/optimization.h>

#endif
