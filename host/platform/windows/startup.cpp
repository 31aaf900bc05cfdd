/*
 * Provides the process start-up helpers: a debug console that standard output and error are
 * reopened onto, and the command line split by the system and converted to UTF-8 without the
 * program path.
 */
#include "startup.h"

#include "engine/engine.h"
#include "host_rules.h"

#include <windows.h>
#include <shellapi.h>

#include <cstdio>
#include <io.h>
#include <iostream>

namespace velmarth::win32 {

void OpenDebugConsole()
{
    if (!AllocConsole()) return;
    FILE* reopened = nullptr;
    if (_wfreopen_s(&reopened, L"CONOUT$", L"w", stdout) != 0) _dup2(_fileno(stdout), 1);
    if (_wfreopen_s(&reopened, L"CONOUT$", L"w", stderr) != 0) _dup2(_fileno(stdout), 2);
    // Ties the C++ streams to the C streams that were just reopened.
    std::ios::sync_with_stdio();
    engine::ResyncOutputStreams();
}

std::vector<std::string> CommandLineArgumentsUtf8()
{
    int count = 0;
    wchar_t** arguments = CommandLineToArgvW(GetCommandLineW(), &count);
    // If the split fails there are no arguments at all.
    if (arguments == nullptr) return {};
    std::vector<std::string> converted = ArgumentsAfterProgram(arguments, count);
    // The converted strings are copied out first, because the array is freed here.
    LocalFree(arguments);
    return converted;
}

std::string ToUtf8(const wchar_t* text) { return TerminatedUtf16ToUtf8(text); }

}  // namespace velmarth::win32
