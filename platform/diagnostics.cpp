/*
 * Holds one report hook in an atomic pointer and offers four printf-style entry points, one per
 * level; each packs its arguments and passes them to the hook when one is set.
 */
#include "platform/diagnostics.h"

#include <atomic>

namespace diagnostics {

namespace {

std::atomic<Hook> g_hook{nullptr};

void report(Level level, const char* file, const char* function, int line, const char* format, va_list args)
{
    // This acquire load pairs with the release store in setHook; reports made before any hook is
    // set are dropped.
    Hook hook = g_hook.load(std::memory_order_acquire);
    if (hook)
        hook(level, file, function, line, format, args);
}

} // namespace

void setHook(Hook hook) { g_hook.store(hook, std::memory_order_release); }

// Each generated function's va_list is valid only between va_start and va_end, so the hook must
// use it before it returns.
#define DIAGNOSTICS_CALL(name, level)                                                   \
    void name(const char* file, const char* function, int line, const char* format, ...) \
    {                                                                                     \
        va_list args;                                                                     \
        va_start(args, format);                                                           \
        report(level, file, function, line, format, args);                                \
        va_end(args);                                                                     \
    }

DIAGNOSTICS_CALL(error, Level::Error)
DIAGNOSTICS_CALL(warn, Level::Warning)
DIAGNOSTICS_CALL(info, Level::Info)
DIAGNOSTICS_CALL(detail, Level::Detail)

} // namespace diagnostics
