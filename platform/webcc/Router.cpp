/*
 * Keeps routes in insertion order and finds them by a linear scan for an exact path match. Find
 * tells a missing path from a missing method, so the caller can answer 404 or 405.
 */
#include "webcc/Router.h"

#include <algorithm>

namespace webcc {

void Router::Route(const std::string& path, ViewPtr view, const Strings& methods) {
    routes_.push_back({path, std::move(view), methods});
}

const Router::Entry* Router::findPath(const std::string& path) const {
    const auto route =
        std::find_if(routes_.begin(), routes_.end(), [&](const Entry& entry) { return entry.path == path; });
    return route == routes_.end() ? nullptr : &*route;
}

Router::Match Router::Find(const std::string& path, const std::string& method, ViewPtr& view) const {
    const Entry* route = findPath(path);
    if (!route) return Match::NoPath;
    // Methods are compared as exact strings, so "get" does not match a route that lists "GET".
    if (std::find(route->methods.begin(), route->methods.end(), method) == route->methods.end())
        return Match::NoMethod;
    view = route->view;
    return Match::Found;
}

Strings Router::Methods(const std::string& path) const {
    const Entry* route = findPath(path);
    return route ? route->methods : Strings{};
}

}  // namespace webcc
