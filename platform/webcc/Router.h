#pragma once

#include <string>
#include <vector>

#include "webcc/View.h"

namespace webcc {

using Strings = std::vector<std::string>;

// The route table: an exact path, the view that serves it and the methods it
// admits. Filled before the server runs and only read after that.
class Router {
public:
    // Adds a route; a later route for the same path is never reached.
    void Route(const std::string& path, ViewPtr view, const Strings& methods = {"GET"});

    enum class Match { Found, NoPath, NoMethod };
    // The view for `path` and `method`, or why there is none.
    Match Find(const std::string& path, const std::string& method, ViewPtr& view) const;

    // The methods the route for `path` admits, in the order it listed them;
    // empty when no route has the path.
    Strings Methods(const std::string& path) const;

private:
    struct Entry {
        std::string path;
        ViewPtr view;
        Strings methods;
    };
    const Entry* findPath(const std::string& path) const;

    std::vector<Entry> routes_;
};

}  // namespace webcc
