#pragma once

#include <string>
#include <vector>

// The service's version (the project's, in CMake). The last number also decides whether the
// supervising parent restarts a worker that ended (only when it is 0).
std::vector<int> GET_VERSION_ARRAY();
std::string GET_VERSION_STRING();
