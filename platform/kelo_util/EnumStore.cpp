/*
 * Keeps named unsigned 64-bit values for each enumeration type, looks them up by value or by name,
 * and decodes bit sets into named single bits. load_text builds a complete new map and swaps it in
 * only after every entry passes its checks, so a failed parse leaves the earlier contents
 * untouched. The process-wide store is created under a mutex by whichever accessor runs first, and
 * only the path accessor that creates it reads a file.
 */
#include "kelo_util/EnumStore.h"

#include <glog/logging.h>

#include <mutex>
#include <nlohmann/json.hpp>

#include "kelo_core/Helper.h"
#include "kelo_util/JsonDepth.h"

void EnumBase::add(const std::string& name, uint64_t value) {
    // A repeated name or value overwrites only its own map's entry: after add("A", 1) and add("B",
    // 1), value 1 names "B" while "A" still gives 1.
    names_[value] = name;
    values_[name] = value;
}

std::string EnumBase::convert(uint64_t value, const std::string& def) const {
    const auto it = names_.find(value);
    return it == names_.end() ? def : it->second;
}

uint64_t EnumBase::convert(const std::string& name, uint64_t def) const {
    const auto it = values_.find(name);
    return it == values_.end() ? def : it->second;
}

std::vector<uint64_t> EnumBase::resolve(uint64_t bits) const {
    std::vector<uint64_t> out;
    // Tests all 64 bit positions; with names only for 2 and 8, bits 14 gives {2, 8}.
    for (int b = 0; b < 64; ++b) {
        const uint64_t bit = uint64_t{1} << b;
        if ((bits & bit) && names_.count(bit)) out.push_back(bit);
    }
    return out;
}

std::string EnumBase::print(uint64_t bits, const std::string& empty) const {
    std::string out;
    for (uint64_t bit : resolve(bits)) {
        if (!out.empty()) out += "|";
        // Cannot throw: resolve returns only bits that have a name.
        out += names_.at(bit);
    }
    return out.empty() ? empty : out;
}

bool EnumStore::has(const std::string& type) const {
    return _mapType2EnumBase.count(type) != 0;
}

const EnumBase& EnumStore::get(const std::string& type) const {
    const auto it = _mapType2EnumBase.find(type);
    // The CHECK aborts on an unknown type, so `it` is never end when dereferenced below.
    CHECK(_mapType2EnumBase.find(type) != _mapType2EnumBase.end()) << type;
    return it->second;
}

std::string EnumStore::convert(const std::string& type, uint64_t value, const std::string& def) const {
    return get(type).convert(value, def);
}

bool EnumStore::load_text(const std::string& text, std::string& error) {
    nlohmann::json doc;
    if (!jsondepth::parse(text, doc, error)) return false;
    if (!doc.is_object()) {
        error = "not a JSON object";
        return false;
    }
    std::map<std::string, EnumBase> loaded;
    for (const auto& [type, entries] : doc.items()) {
        if (!entries.is_object()) {
            error = "enumeration " + type + " is not an object";
            return false;
        }
        EnumBase& e = loaded[type];
        for (const auto& [name, value] : entries.items()) {
            // Negative numbers and fractions are rejected, as well as strings.
            if (!value.is_number_unsigned()) {
                error = "value of " + type + "/" + name + " is not an unsigned integer";
                return false;
            }
            e.add(name, value.get<uint64_t>());
        }
    }
    // Types missing from the new text are gone after the swap.
    _mapType2EnumBase.swap(loaded);
    loaded_ = true;
    return true;
}

namespace {
std::mutex g_enumMutex;
EnumStore::Ptr g_enumStore;
}  // namespace

EnumStore::Ptr singleton_EnumStore(const std::string& path, bool, int) {
    std::lock_guard<std::mutex> lock(g_enumMutex);
    // An existing store is returned as is; this call's path is then never read.
    if (g_enumStore) return g_enumStore;
    g_enumStore = std::make_shared<EnumStore>();
    std::string error;
    if (!helper::path_exists(path)) {
        LOG(ERROR) << "enum file not found: " << path;
    } else if (std::string text; !filebuffer::read_regular(path, text, error)) {
        LOG(ERROR) << "enum file " << path << " cannot be read: " << error;
    } else if (!g_enumStore->load_text(text, error)) {
        LOG(ERROR) << "enum file " << path << " is invalid: " << error;
    }
    return g_enumStore;
}

EnumStore::Ptr singleton_EnumStore() {
    std::lock_guard<std::mutex> lock(g_enumMutex);
    if (!g_enumStore) g_enumStore = std::make_shared<EnumStore>();
    return g_enumStore;
}
