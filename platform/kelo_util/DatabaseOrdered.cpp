/*
 * Answers lookups from the inserted keys first and otherwise from the view below. subkeys merges
 * the names from both into one sorted list with no repeats.
 */
#include "kelo_util/DatabaseOrdered.h"

#include <algorithm>

void DatabaseOrdered::insert(const std::string& key, const std::string& value, bool append) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto& values = inserted_[key];
    if (!append) values.clear();
    values.push_back(value);
}

std::vector<std::string> DatabaseOrdered::select_multi(const std::string& key, bool flag,
                                                       const std::vector<std::string>& def) const {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto it = inserted_.find(key);
        if (it != inserted_.end()) return it->second;
    }
    // The lock is already released here, so the overlay's mutex is never held while the view below
    // is asked.
    return below_ ? below_->select_multi_local(key, flag, def) : def;
}

std::vector<std::string> DatabaseOrdered::subkeys(const std::string& key, bool flag) const {
    std::vector<std::string> out = below_ ? below_->subkeys(key, flag) : std::vector<std::string>{};
    const std::string prefix = key.empty() ? key : key + "/";
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& entry : inserted_) {
        const std::string& k = entry.first;
        // Skips keys outside the prefix and the key equal to the prefix itself, such as an
        // inserted "k/" when listing under "k".
        if (k.compare(0, prefix.size(), prefix) != 0 || k.size() == prefix.size()) continue;
        // For a last segment, find returns npos, and npos minus the prefix length still reaches
        // past the end, so substr takes the rest: under "k", "k/b/c" gives "b" and "k/a" gives
        // "a".
        out.push_back(k.substr(prefix.size(), k.find('/', prefix.size()) - prefix.size()));
    }
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}
