#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

// One enumeration: names of unsigned 64-bit values. Resource, task and
// detector kinds are bit values, so a set of them is their union.
class EnumBase {
public:
    void add(const std::string& name, uint64_t value);

    // The name of `value`, or `def` when it has none.
    std::string convert(uint64_t value, const std::string& def) const;
    // The value of `name`, or `def` when unknown.
    uint64_t convert(const std::string& name, uint64_t def) const;
    // The single bits of `bits` that have a name, in ascending order.
    std::vector<uint64_t> resolve(uint64_t bits) const;
    // The names of the bits of `bits` joined by "|"; `empty` when none.
    std::string print(uint64_t bits, const std::string& empty) const;

private:
    std::map<uint64_t, std::string> names_;
    std::map<std::string, uint64_t> values_;
};

// Enumerations by type name ("RESOURCE", "NETWORK", "TASK", ...), loaded from
// a JSON file {"TYPE": {"NAME": value, ...}, ...}.
class EnumStore {
public:
    using Ptr = std::shared_ptr<EnumStore>;

    bool has(const std::string& type) const;
    // Fatal when `type` is not in the store.
    const EnumBase& get(const std::string& type) const;
    std::string convert(const std::string& type, uint64_t value, const std::string& def) const;

    // Parses the file's text. Returns false on malformed input (nothing kept).
    bool load_text(const std::string& text, std::string& error);
    // Whether a file was read into the store.
    bool loaded() const { return loaded_; }

private:
    bool loaded_ = false;
    std::map<std::string, EnumBase> _mapType2EnumBase;
};

// First call with a path loads the store from that file (a missing or invalid
// file logs an ERROR and gives an empty store); later calls, and the call
// without arguments, return the one store.
EnumStore::Ptr singleton_EnumStore(const std::string& path, bool encrypt, int secretId);
EnumStore::Ptr singleton_EnumStore();
