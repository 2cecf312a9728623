/*
 * Implements configuration views over a database: each lookup prepends the view's prefix to the
 * key and asks the database, and a view built without a database gets an EmptyDatabase whose
 * select_multi hands back the caller's default. Typed lookups convert the stored strings with
 * boost::lexical_cast, and any failed conversion is fatal. One process-wide view, guarded by
 * g_cfgMutex, starts over an empty database and is replaced whole when init_ParamCfg loads a file.
 * Pointers taken from singleton_ParamCfg before that replacement keep the old database.
 */
#include "kelo_util/ParamCfg.h"

#include <glog/logging.h>

#include <boost/lexical_cast.hpp>
#include <mutex>

#include "kelo_core/Helper.h"

namespace {

// Only select_multi is overridden: it returns `def`, so every value lookup through this database
// yields the caller's default.
class EmptyDatabase : public Database {
public:
    std::vector<std::string> select_multi(const std::string&, bool,
                                          const std::vector<std::string>& def) const override {
        return def;
    }
};

std::mutex g_cfgMutex;
// A function-local static, so the empty view exists before first use; it is returned by reference
// so init_ParamCfg can replace it, and callers must hold g_cfgMutex.
ParamCfg::Ptr& sharedCfg() {
    static ParamCfg::Ptr cfg = std::make_shared<ParamCfg>(std::make_shared<EmptyDatabase>(), "");
    return cfg;
}

std::string joinValues(const std::vector<std::string>& value) {
    return helper::print_seq(value.begin(), value.end(), ", ");
}

}  // namespace

// A null database is swapped for an EmptyDatabase, so underlying() is never null for lookups.
ParamCfg::ParamCfg(Database::Ptr db, std::string prefix)
    : db_(db ? std::move(db) : std::make_shared<EmptyDatabase>()), prefix_(std::move(prefix)) {}

std::vector<std::string> ParamCfg::subkeys(const std::string& key, bool flag) const {
    return underlying()->subkeys(prefix_ + key, flag);
}

void ParamCfg::rebind(Database::Ptr db) {
    db_ = db ? std::move(db) : std::make_shared<EmptyDatabase>();
}

DatabaseJsonMem::DatabaseJsonMem() : ParamCfg(nullptr, "") {}

bool DatabaseJsonMem::load(const std::string& path, bool encrypted, int keyId) {
    Database::Ptr db = produce_DatabaseJson(path, encrypted, keyId);
    if (!db) return false;
    rebind(std::move(db));
    return true;
}

std::vector<std::string> ParamCfg::select_multi_local(const std::string& key, bool flag,
                                                      const std::vector<std::string>& def) const {
    return underlying()->select_multi(prefix_ + key, flag, def);
}

std::vector<std::string> ParamCfg::single_value(const std::string& key, bool exactOneValue) const {
    // An empty default means an absent key gives zero values; e.g. a key holding "a" and "b" with
    // exactOneValue true stops the process with "key: a, b".
    const std::vector<std::string> value = select_multi_local(key, false, {});
    // The spacing of the condition is part of the fatal text operators know.
    // clang-format off
    CHECK(! (exactOneValue && value.size() != 1)) << key << ": " << joinValues(value);
    // clang-format on
    return value;
}

std::string ParamCfg::select_single(const std::string& key, bool exactOneValue,
                                    const std::string& def) const {
    const std::vector<std::string> value = single_value(key, exactOneValue);
    // Without exactOneValue, both zero and several values fall back to `def`.
    return value.size() == 1 ? value.front() : def;
}

template <typename T>
T ParamCfg::select_single(const std::string& key, bool exactOneValue,
                          const std::common_type_t<T>& def) const {
    const std::vector<std::string> value = single_value(key, exactOneValue);
    // Only a single value is converted; zero or several give `def`.
    if (value.size() != 1) return def;
    try {
        return boost::lexical_cast<T>(value.front());
    } catch (const boost::bad_lexical_cast& e) {
        LOG(FATAL) << key << " -> " << joinValues(value) << ": " << e.what();
    }
    // Keeps every path returning a value; LOG(FATAL) aborts before it is reached.
    return def;
}

// These instantiations back the extern declarations in the header, so other files link against
// them instead of instantiating.
template int ParamCfg::select_single<int>(const std::string&, bool, const int&) const;
template bool ParamCfg::select_single<bool>(const std::string&, bool, const bool&) const;
template float ParamCfg::select_single<float>(const std::string&, bool, const float&) const;
template unsigned int ParamCfg::select_single<unsigned int>(const std::string&, bool,
                                                            const unsigned int&) const;

template <typename T>
std::vector<T> ParamCfg::select_multi(const std::string& key, bool flag, const std::vector<T>& def) const {
    const std::vector<std::string> value = select_multi_local(key, flag, {});
    // `def` is used only when the key holds nothing; stored values are never merged with it.
    if (value.empty()) return def;
    std::vector<T> out;
    out.reserve(value.size());
    for (const std::string& v : value) {
        try {
            out.push_back(boost::lexical_cast<T>(v));
        } catch (const boost::bad_lexical_cast& e) {
            LOG(FATAL) << key << " -> " << joinValues(value) << ": " << e.what();
        }
    }
    return out;
}

template std::vector<float> ParamCfg::select_multi<float>(const std::string&, bool,
                                                          const std::vector<float>&) const;

ParamCfg::Ptr ParamCfg::view(const std::string& prefix) const {
    // The new view shares this view's database pointer; prefix "a/" viewed with "b/" reads keys
    // under "a/b/".
    return std::make_shared<ParamCfg>(db_, prefix_ + prefix);
}

bool init_ParamCfg(const std::string& path, bool encrypted, int keyId) {
    const DatabaseProducer produce = find_DatabaseProducer("json");
    if (!produce) {
        LOG(ERROR) << "no \"json\" database producer registered";
        return false;
    }
    Database::Ptr db = produce(path, encrypted, keyId);
    if (!db) return false;
    // The lock covers only the swap, so reading the file does not block singleton_ParamCfg
    // callers.
    std::lock_guard<std::mutex> lock(g_cfgMutex);
    sharedCfg() = std::make_shared<ParamCfg>(std::move(db), "");
    return true;
}

ParamCfg::Ptr singleton_ParamCfg() {
    // Returns a copy of the pointer under the lock, so the caller's view stays alive across a
    // later init_ParamCfg.
    std::lock_guard<std::mutex> lock(g_cfgMutex);
    return sharedCfg();
}
