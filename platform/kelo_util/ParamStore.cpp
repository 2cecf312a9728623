/*
 * Parses a flat JSON object into a map from key to a list of numbers, and keeps one store per
 * orientation in two process-wide slots. load_text builds the new map aside and swaps it in only
 * when every value converts, so a bad document leaves earlier values intact. Once a slot holds a
 * store, both singleton_ParamStore overloads return that same object and the path overload no
 * longer reads its file.
 */
#include "kelo_util/ParamStore.h"

#include <glog/logging.h>

#include <mutex>
#include <nlohmann/json.hpp>

#include "kelo_core/Helper.h"
#include "kelo_util/JsonDepth.h"

double ParamStore::fetch_single(const std::string& key, double def) const {
    const auto it = values_.find(key);
    // An empty array counts as absent: key "k": [] gives `def`.
    return it == values_.end() || it->second.empty() ? def : it->second.front();
}

std::vector<double> ParamStore::fetch_multi(const std::string& key) const {
    const auto it = values_.find(key);
    return it == values_.end() ? std::vector<double>() : it->second;
}

bool ParamStore::load_text(const std::string& text, std::string& error) {
    nlohmann::json doc;
    if (!jsondepth::parse(text, doc, error)) return false;
    if (!doc.is_object()) {
        error = "not a JSON object";
        return false;
    }
    std::map<std::string, std::vector<double>> loaded;
    // Booleans count as numbers (true 1.0, false 0.0); strings, null and objects fail the whole
    // load.
    const auto number = [](const nlohmann::json& v, double& out) {
        if (v.is_boolean()) {
            out = v.get<bool>() ? 1.0 : 0.0;
        } else if (v.is_number()) {
            out = v.get<double>();
        } else {
            return false;
        }
        return true;
    };
    for (const auto& [key, value] : doc.items()) {
        // The entry is created before its values, so an empty array still stores the key:
        // contains() is true while fetch_single gives the default.
        std::vector<double>& values = loaded[key];
        double v = 0;
        if (value.is_array()) {
            for (const auto& element : value) {
                if (!number(element, v)) {
                    error = "element of " + key + " is not a number";
                    return false;
                }
                values.push_back(v);
            }
        } else if (number(value, v)) {
            values.push_back(v);
        } else {
            error = "value of " + key + " is not a number";
            return false;
        }
    }
    // Reached only when every key converted, which is what keeps a failed load from changing the
    // store.
    values_.swap(loaded);
    return true;
}

namespace {
std::mutex g_storeMutex;
ParamStore::Ptr g_stores[2];
ParamStore::Ptr& slot(bool landscape) {
    // Landscape lives in slot 0, the other orientation in slot 1.
    return g_stores[landscape ? 0 : 1];
}
}  // namespace

ParamStore::Ptr singleton_ParamStore(const std::string& path, bool, int, bool landscape) {
    std::lock_guard<std::mutex> lock(g_storeMutex);
    ParamStore::Ptr& store = slot(landscape);
    if (store) return store;
    // The store is kept in the slot before the file is read, so a failed load leaves an empty
    // store there and later calls never retry the file.
    store = std::make_shared<ParamStore>();
    std::string error;
    if (!helper::path_exists(path)) {
        LOG(ERROR) << "parameter store not found: " << path;
    } else if (std::string text; !filebuffer::read_regular(path, text, error)) {
        LOG(ERROR) << "parameter store " << path << " cannot be read: " << error;
    } else if (!store->load_text(text, error)) {
        LOG(ERROR) << "parameter store " << path << " is invalid: " << error;
    }
    return store;
}

ParamStore::Ptr singleton_ParamStore(bool landscape) {
    std::lock_guard<std::mutex> lock(g_storeMutex);
    ParamStore::Ptr& store = slot(landscape);
    if (!store) store = std::make_shared<ParamStore>();
    return store;
}
