#pragma once

#include <map>
#include <memory>
#include <string>

// Tunables of one orientation, from a flat JSON object of key to number.
class ParamStore {
public:
    using Ptr = std::shared_ptr<ParamStore>;

    // The value of `key`, or `def` when the store does not hold it.
    double fetch_single(const std::string& key, double def) const;
    bool contains(const std::string& key) const { return values_.count(key) != 0; }

    // Parses the file's text; false on malformed input (nothing kept).
    bool load_text(const std::string& text, std::string& error);

private:
    std::map<std::string, double> values_;
};

// The first call for an orientation loads its store from `path`; a missing or
// unreadable file logs an ERROR and gives an empty store. Later calls return
// the loaded store.
ParamStore::Ptr singleton_ParamStore(const std::string& path, bool encrypt, int secretId, bool landscape);
// The store of an orientation (empty when never loaded).
ParamStore::Ptr singleton_ParamStore(bool landscape);
