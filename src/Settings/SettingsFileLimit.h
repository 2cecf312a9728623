#pragma once

#include <cstddef>

// What the service and the settings viewer agree on about the user-settings
// file besides its schema. Both replace or remove the binary file only while
// holding the SiblingLock (kelo_core/SiblingLock.h) on its path, so that the
// viewer never removes a file the service has just written.
namespace settingsfile {

// Largest settings file, binary or JSON twin, that is read (bytes). A full
// file of every option in both orientations is a few KiB; anything past
// this is not settings and is refused without being read whole.
constexpr size_t kMaxBytes = 4 * 1024 * 1024;

}  // namespace settingsfile
