#pragma once

#include <set>
#include <string>

// A fresh directory under $TMPDIR (or /tmp), removed with its contents when
// the object goes away.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    // Writes `content` to path()/relative, making parent directories.
    std::string write(const std::string& relative, const std::string& content) const;

private:
    std::string path_;
};

// The names of the entries of `dir` that start with `prefix`, sorted.
std::set<std::string> namesStartingWith(const std::string& dir, const std::string& prefix);
