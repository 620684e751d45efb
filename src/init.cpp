// What happens when R loads the library: the .Call routines are registered
// under their names (routines.h), symbol lookup is limited to them, and the
// core's console lines go to R's console.
#include <R.h>
#include <Rinternals.h>
#include <R_ext/Print.h>
#include <R_ext/Rdynload.h>
#include <R_ext/Visibility.h>

#include "numeric/console.h"
#include "routines.h"

namespace {

// R keeps every routine as DL_FUNC; the cast through void (*)(), the
// generic function pointer type, says that the type is restored on the call.
#define QUENMIRE_REGISTER_ROUTINE(name, n) \
    {#name, reinterpret_cast<DL_FUNC>(reinterpret_cast<void (*)()>(&name)), n},

const R_CallMethodDef call_routines[] = {
    QUENMIRE_CALL_ROUTINES(QUENMIRE_REGISTER_ROUTINE)
    {nullptr, nullptr, 0}};

#undef QUENMIRE_REGISTER_ROUTINE

void write_to_r_console(const char* text) { Rprintf("%s", text); }

void flush_r_console() { R_FlushConsole(); }

}  // namespace

extern "C" attribute_visible void R_init_Quenmire(DllInfo* dll) {
    R_registerRoutines(dll, nullptr, call_routines, nullptr, nullptr);
    R_useDynamicSymbols(dll, FALSE);
    quenmire::console::sink r_console;
    r_console.write = write_to_r_console;
    r_console.flush = flush_r_console;
    quenmire::console::set_sink(r_console);
}
