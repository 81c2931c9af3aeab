#pragma once

// Points platform/'s diagnostics hook at the main log: its reports become
// log lines of the same level, text and place. Any time, any thread.
void logPlatformDiagnostics();
