#include "main/Version.h"

std::vector<int> GET_VERSION_ARRAY() {
    return {3, 0, 1, 185};
}

std::string GET_VERSION_STRING() {
    std::string text;
    for (int n : GET_VERSION_ARRAY()) text += (text.empty() ? "" : ".") + std::to_string(n);
    return text;
}
