#pragma once

#include <string>

namespace webcc {

// Log modes: bit 1 asks for a log file of the server's own, bit 2 for lines
// on the console.
constexpr int LOG_FILE = 1;
constexpr int LOG_CONSOLE = 2;

// The server writes its few lines through the process's glog, so it keeps no
// file of its own whatever the modes: the call is accepted for the callers
// that make it and changes nothing.
void LogInit(const std::string& dir, int modes);

}  // namespace webcc
