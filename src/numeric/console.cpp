/*
 * Formats text for one process-wide sink in two passes, the first to measure and the second to
 * write, and hands it over as one string.
 */
#include "numeric/console.h"

#include <cstdarg>
#include <vector>

namespace quenmire {
namespace console {

namespace {

sink current;

}  // namespace

void set_sink(sink s) { current = s; }

void print(const char* format, ...) {
    if (current.write == nullptr) return;
    std::va_list args;
    va_start(args, format);
    // The measuring pass uses up args, so the writing pass needs its own copy.
    std::va_list again;
    va_copy(again, args);
    const int length = std::vsnprintf(nullptr, 0, format, args);
    va_end(args);
    if (length >= 0) {
        std::vector<char> text(static_cast<std::size_t>(length) + 1);
        std::vsnprintf(text.data(), text.size(), format, again);
        current.write(text.data());
    }
    va_end(again);
}

void flush() {
    if (current.flush != nullptr) current.flush();
}

}  // namespace console
}  // namespace quenmire
