#pragma once
// Process set-up of the host program: a console for debugging and the
// command line as UTF-8.

#include <string>
#include <vector>

namespace velmarth::win32 {

// Gives the process a console and points standard output and error at it.
void OpenDebugConsole();

// The command line split by the system's rules, without the program path.
std::vector<std::string> CommandLineArgumentsUtf8();

// Empty when `text` is null or not valid UTF-16.
std::string ToUtf8(const wchar_t* text);

}  // namespace velmarth::win32
