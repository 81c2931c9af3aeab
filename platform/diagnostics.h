#pragma once

#include <cstdarg>

// platform/ sits below the log, so it reports through this hook, which the
// daemon points at its log when it starts. Until then reports go nowhere,
// as log lines do before the log is started.
namespace diagnostics {

// The log's levels: ERROR, WARNING, INFO, DETAIL.
enum class Level { Error, Warning, Info, Detail };

// file, function (or null) and line name the caller; format and args make
// the text as printf does.
using Hook = void (*)(Level level, const char* file, const char* function, int line, const char* format,
                      va_list args);

// Any thread, any time; null leaves reports unwritten.
void setHook(Hook hook);

void error(const char* file, const char* function, int line, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
void warn(const char* file, const char* function, int line, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
void info(const char* file, const char* function, int line, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
void detail(const char* file, const char* function, int line, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

} // namespace diagnostics
