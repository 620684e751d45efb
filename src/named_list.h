// List arguments of the routines: the front end passes a model and its
// controls as named lists, and the glue reads their elements by name.
#ifndef QUENMIRE_NAMED_LIST_H
#define QUENMIRE_NAMED_LIST_H

#include <Rinternals.h>

#include <cstring>
#include <stdexcept>
#include <string>

namespace quenmire {

// A list argument of a routine. Requires nothing of `list`; throws
// std::invalid_argument, naming the routine and the argument, when it is
// not a list with names, and element(name) throws naming the element when
// the list has none of that name. The elements stay protected as long as
// the list is.
class named_list {
public:
    named_list(SEXP list, const char* routine, const char* argument)
        : list_(list), routine_(routine), argument_(argument) {
        if (TYPEOF(list) != VECSXP || Rf_isNull(Rf_getAttrib(list, R_NamesSymbol)))
            throw std::invalid_argument(routine_ + " takes " + argument_ + " as a named list");
    }

    SEXP operator[](const char* name) const {
        SEXP element = find(name);
        if (element == nullptr)
            throw std::invalid_argument(routine_ + ": " + argument_ + " has no element '" + name + "'");
        return element;
    }

    // An element the list may leave out: nullptr when it has none of that
    // name.
    SEXP find(const char* name) const {
        SEXP names = Rf_getAttrib(list_, R_NamesSymbol);
        for (R_xlen_t i = 0; i < Rf_xlength(list_); ++i)
            if (std::strcmp(CHAR(STRING_ELT(names, i)), name) == 0) return VECTOR_ELT(list_, i);
        return nullptr;
    }

    // "<routine>: <argument> element '<name>'", for messages about an element.
    std::string element_text(const char* name) const {
        return routine_ + ": " + argument_ + " element '" + name + "'";
    }

private:
    SEXP list_;
    std::string routine_;
    std::string argument_;
};

}  // namespace quenmire

#endif
