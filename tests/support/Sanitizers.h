#pragma once

// What a test needs to know about a build under AddressSanitizer or
// ThreadSanitizer (VORDA_SANITIZE). The whole tree shares the flags, so the
// test binary answers for the vordad and devsim processes it starts as well.
#include <cstdlib>
#include <map>
#include <string>

// GCC announces the sanitizers with __SANITIZE_ADDRESS__ and
// __SANITIZE_THREAD__, clang only through __has_feature.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VORDA_SANITIZED_BUILD 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define VORDA_SANITIZED_BUILD 1
#endif
#endif
#ifndef VORDA_SANITIZED_BUILD
#define VORDA_SANITIZED_BUILD 0
#endif

// The sanitizers' allocators keep freed memory in quarantine and shadow
// every byte, so a process's resident size says little about its own use.
constexpr bool kSanitizedBuild = VORDA_SANITIZED_BUILD != 0;

// Environment for a child that a test ends with SIGSEGV sent by kill(). A
// sanitizer's handler would take the signal for a memory fault, report it and
// exit with 1; with this the signal ends the process as in a plain build.
inline std::map<std::string, std::string> letSegvSignalThrough() {
    std::map<std::string, std::string> env;
    if (!kSanitizedBuild) return env;
    for (const char* name : {"ASAN_OPTIONS", "TSAN_OPTIONS"}) {
        const char* now = std::getenv(name);
        env[name] = (now && *now ? std::string(now) + ":" : std::string()) + "handle_segv=0";
    }
    return env;
}
