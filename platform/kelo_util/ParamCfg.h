#pragma once

#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "kelo_util/Database.h"

// A view of the configuration database under a key prefix. The prefix and the
// key are joined by plain concatenation: a prefix that needs "/" carries it.
class ParamCfg : public std::enable_shared_from_this<ParamCfg> {
public:
    using Ptr = std::shared_ptr<ParamCfg>;

    ParamCfg(Database::Ptr db, std::string prefix);
    // The names one level below prefix + key, as the database gives them
    // (Database::subkeys); `flag` is handed through.
    virtual std::vector<std::string> subkeys(const std::string& key, bool flag) const;
    virtual ~ParamCfg() = default;

    virtual Database::Ptr underlying() const { return db_; }
    const std::string& prefix() const { return prefix_; }

    // All values of prefix + key, or `def` when absent.
    virtual std::vector<std::string> select_multi_local(const std::string& key, bool flag,
                                                        const std::vector<std::string>& def) const;

    // One value. With `exactOneValue`, anything but exactly one value is a
    // fatal check naming the key and its values; without it, the default.
    std::string select_single(const std::string& key, bool exactOneValue, const std::string& def) const;

    // As above, converted with Boost lexical_cast; a failed conversion is
    // fatal. Instantiated for int, bool, float and unsigned int. The default's
    // type does not take part in deduction: call as select_single<int>(...).
    template <typename T>
    T select_single(const std::string& key, bool exactOneValue, const std::common_type_t<T>& def) const;

    // All values of the key converted with Boost lexical_cast, or a copy of
    // `def` when the key holds none; a value that does not convert is fatal
    // (key, " -> ", the values, ": ", the conversion error). `flag` is handed
    // to the database. Instantiated for float.
    template <typename T>
    std::vector<T> select_multi(const std::string& key, bool flag, const std::vector<T>& def) const;

    // A view whose prefix is this view's prefix followed by `prefix`.
    Ptr view(const std::string& prefix) const;

protected:
    // Puts the view over another database (for views that load their own).
    void rebind(Database::Ptr db);

private:
    // The values of `key`; with `exactOneValue`, a fatal check unless there is exactly one.
    std::vector<std::string> single_value(const std::string& key, bool exactOneValue) const;

    Database::Ptr db_;
    std::string prefix_;
};

extern template int ParamCfg::select_single<int>(const std::string&, bool, const int&) const;
extern template bool ParamCfg::select_single<bool>(const std::string&, bool, const bool&) const;
extern template float ParamCfg::select_single<float>(const std::string&, bool, const float&) const;
extern template std::vector<float> ParamCfg::select_multi<float>(const std::string&, bool,
                                                                 const std::vector<float>&) const;
extern template unsigned int ParamCfg::select_single<unsigned int>(const std::string&, bool,
                                                                   const unsigned int&) const;

// A view over a parameter file of its own, loaded after construction: empty
// (no keys) until load() succeeds.
class DatabaseJsonMem : public ParamCfg {
public:
    DatabaseJsonMem();
    // Reads the JSON file at `path` (enciphered files hold the same JSON: the
    // stand-in has no cipher, so `encrypted` and `keyId` are not used). A
    // file that is missing or does not parse logs an ERROR naming it and
    // returns false; the view then stays empty.
    bool load(const std::string& path, bool encrypted, int keyId);
};

// Loads the main configuration with the "json" producer and makes it the
// shared view. Returns false (and logs) when the producer is missing or the
// file cannot be read; the shared view then stays as it was.
bool init_ParamCfg(const std::string& path, bool encrypted, int keyId);

// The shared configuration view (empty until init_ParamCfg succeeds).
ParamCfg::Ptr singleton_ParamCfg();
