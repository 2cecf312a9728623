#pragma once

#include <string>

// The supervising parent and the worker of `vordad`.

// glog severity of a name: "INFO" 0, "WARNING" 1, "ERROR" 2, "FATAL" 3
// (exact, case-sensitive); anything else is a fatal check.
int threshold_from_name(const std::string& name);

// A root path flag with one trailing "/" removed.
std::string strip_one_slash(const std::string& path);

// The configuration file under the binary root: default.json, else
// default.ep (enciphered). Empty when neither exists.
std::string find_config_file(const std::string& binaryRoot, bool& encrypted);

// The worker's body: start-up in order, then the main loop. Never returns.
[[noreturn]] void run_once(int argc, char** argv);

// The SIGSEGV handler: a short backtrace on standard error, exit status 1.
void segment_handler(int sig);

// The parent: parses flags, forks the worker and waits for it. Returns the
// process's exit status.
int supervise(int argc, char** argv);
