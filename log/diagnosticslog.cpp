/*
 * Forwards the platform layer's diagnostic reports into the main log, keeping each report's level,
 * source place and formatted text.
 */
#include "log/diagnosticslog.h"

#include "log/log.h"
#include "platform/diagnostics.h"

namespace {

void writeToLog(diagnostics::Level level, const char* file, const char* function, int line, const char* format,
                va_list args)
{
    // Each level maps to the log call of the same rank, for log 0 with encryption on; a level
    // outside these four writes nothing.
    switch (level) {
    case diagnostics::Level::Error:
        verror(file, function, line, 0, true, format, args);
        break;
    case diagnostics::Level::Warning:
        vwarn(file, function, line, 0, true, format, args);
        break;
    case diagnostics::Level::Info:
        vinfo(file, function, line, 0, true, format, args);
        break;
    case diagnostics::Level::Detail:
        vdetail(file, function, line, 0, true, format, args);
        break;
    }
}

} // namespace

void logPlatformDiagnostics() { diagnostics::setHook(writeToLog); }
