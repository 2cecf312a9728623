/*
 * Makes a uniquely named directory for a test, writes files into it and lists its entries by
 * prefix; the destructor removes the whole tree.
 */
#include "support/TempDir.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <utility>

TempDir::TempDir() {
    const char* base = std::getenv("TMPDIR");
    // An unset or empty TMPDIR falls back to /tmp. mkdtemp replaces the six X's in place, so path_
    // takes the name it actually created.
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/vorda-test-XXXXXX";
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

TempDir::~TempDir() {
    // The error_code overload of remove_all does not throw, so a failure here cannot escape the
    // destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

std::set<std::string> namesStartingWith(const std::string& dir, const std::string& prefix) {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        std::string name = entry.path().filename().string();
        // rfind starting at position 0 can only match at the start, so this is a prefix test.
        if (name.rfind(prefix, 0) == 0) names.insert(std::move(name));
    }
    return names;
}

std::string TempDir::write(const std::string& relative, const std::string& content) const {
    const std::filesystem::path p = std::filesystem::path(path_) / relative;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary);
    out << content;
    return p.string();
}
