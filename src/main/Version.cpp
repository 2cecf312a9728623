/*
 * Serves the generated version constants as a four-number array and as text.
 */
#include "main/Version.h"

#include "VordaVersion.h"

std::vector<int> GET_VERSION_ARRAY() {
    return {vorda_version::kMajor, vorda_version::kMinor, vorda_version::kPatch, vorda_version::kBuild};
}

std::string GET_VERSION_STRING() {
    return vorda_version::kText;
}
