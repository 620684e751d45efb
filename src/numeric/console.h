// Where the core's console lines go (the classic routines' verbose
// progress and their notes). The core writes no stream itself: the R glue
// sends the lines to R's console when the library is loaded, so that R's
// sink() and capture.output() see them, and a stand-alone program (the C++
// tests) sends them to standard output.
#ifndef QUENMIRE_NUMERIC_CONSOLE_H
#define QUENMIRE_NUMERIC_CONSOLE_H

#include <cstdio>

namespace quenmire {
namespace console {

// write(text) shows a piece of text (a whole line or a part of one);
// flush() makes what was written visible now.
struct sink {
    void (*write)(const char* text) = nullptr;
    void (*flush)() = nullptr;
};

// Installs `s` for every later line. Until a sink is installed, lines are
// dropped. Not thread-safe: install it before any fit runs.
void set_sink(sink s);

// printf-style text to the sink. Call it on the calling thread only, never
// inside a parallel region (R's console is not thread-safe).
#if defined(__GNUC__)
__attribute__((format(printf, 1, 2)))
#endif
void print(const char* format, ...);

// Flushes the sink.
void flush();

// A sink on the C standard output, for stand-alone programs.
inline sink standard_output() {
    sink s;
    s.write = [](const char* text) { std::fputs(text, stdout); };
    s.flush = [] { std::fflush(stdout); };
    return s;
}

}  // namespace console
}  // namespace quenmire

#endif
