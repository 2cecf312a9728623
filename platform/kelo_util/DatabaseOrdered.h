#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kelo_util/Database.h"
#include "kelo_util/ParamCfg.h"

// An overlay over a configuration view: keys inserted into it are answered
// from the overlay, every other key from the view below. A pipeline reads
// its section through one, with its name and frame step inserted by its
// worker. An inserted key hides the same key of the view below.
class DatabaseOrdered : public Database {
public:
    using Ptr = std::shared_ptr<DatabaseOrdered>;

    explicit DatabaseOrdered(ParamCfg::Ptr below) : below_(std::move(below)) {}

    // Adds `value` to the values of `key`; with `append` false the key holds
    // this one value from now on.
    void insert(const std::string& key, const std::string& value, bool append);

    std::vector<std::string> select_multi(const std::string& key, bool flag,
                                          const std::vector<std::string>& def) const override;
    std::vector<std::string> subkeys(const std::string& key, bool flag) const override;

private:
    ParamCfg::Ptr below_;
    mutable std::mutex mutex_;
    std::map<std::string, std::vector<std::string>> inserted_;
};
