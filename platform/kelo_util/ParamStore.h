#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

// Tunables of one orientation, from a flat JSON object of key to number or
// array of numbers.
class ParamStore {
public:
    using Ptr = std::shared_ptr<ParamStore>;

    // The value of `key`, or `def` when the store does not hold it.
    double fetch_single(const std::string& key, double def) const;
    // All values of `key` in stored order: an array's elements, a single
    // value as one element, nothing for a missing key.
    std::vector<double> fetch_multi(const std::string& key) const;
    bool contains(const std::string& key) const { return values_.count(key) != 0; }

    // Parses the file's text; false on malformed input (nothing kept).
    bool load_text(const std::string& text, std::string& error);

private:
    // A scalar is stored as one value; fetch_single reads the first of an array.
    std::map<std::string, std::vector<double>> values_;
};

// The first call for an orientation loads its store from `path`; a missing or
// unreadable file logs an ERROR and gives an empty store. Later calls return
// the loaded store.
ParamStore::Ptr singleton_ParamStore(const std::string& path, bool encrypt, int secretId, bool landscape);
// The store of an orientation (empty when never loaded).
ParamStore::Ptr singleton_ParamStore(bool landscape);
