#include "kelo_util/Database.h"

#include <glog/logging.h>

#include <algorithm>
#include <mutex>
#include <nlohmann/json.hpp>

#include "kelo_core/Helper.h"
#include "kelo_util/JsonDepth.h"

namespace {

// Flattens a JSON document while it is parsed, so that numbers keep the text
// they were written with. The path of the innermost open container is kept in
// one string that grows and shrinks with the nesting, so that opening a level
// costs its own key only, not a copy of the whole path.
class FlattenSax : public nlohmann::json_sax<nlohmann::json> {
public:
    explicit FlattenSax(std::map<std::string, std::vector<std::string>>& out) : out_(out) {}

    bool null() override { return value(std::string(), false); }
    bool boolean(bool v) override { return value(v ? "1" : "0"); }
    bool number_integer(number_integer_t v) override { return value(std::to_string(v)); }
    bool number_unsigned(number_unsigned_t v) override { return value(std::to_string(v)); }
    bool number_float(number_float_t, const string_t& s) override { return value(s); }
    bool string(string_t& s) override { return value(s); }
    bool binary(binary_t&) override { return false; }

    bool start_object(std::size_t) override {
        if (frames_.empty()) {
            frames_.push_back({Frame::Object, 0, 0});
            return true;
        }
        if (!roomForLevel()) return false;
        const size_t parentLength = path_.size();
        appendChildSegment();
        frames_.push_back({Frame::Object, parentLength, 0});
        return true;
    }
    bool end_object() override { return pop(); }
    bool start_array(std::size_t) override {
        if (frames_.empty()) return false;  // the top level must be an object
        if (!roomForLevel()) return false;
        const size_t parentLength = path_.size();
        appendChildSegment();
        out_[path_];  // an empty array is a key with no values
        frames_.push_back({Frame::Array, parentLength, 0});
        return true;
    }
    bool end_array() override { return pop(); }
    bool key(string_t& k) override {
        key_ = k;
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
        error_ = e.what();
        return false;
    }

    const std::string& error() const { return error_; }

private:
    struct Frame {
        enum Kind { Object, Array } kind;
        size_t parentLength;  // the length of path_ before this container's segment
        size_t index;         // the next element's index, for arrays
    };

    // Refuses a container that would open one level more than allowed.
    bool roomForLevel() {
        if (frames_.size() < static_cast<size_t>(jsondepth::kMaxNesting)) return true;
        error_ = jsondepth::tooDeepError();
        return false;
    }

    // Appends the segment of the next value or container to path_: the
    // current key in an object, the next index in an array.
    void appendChildSegment() {
        Frame& f = frames_.back();
        if (!path_.empty()) path_ += '/';
        if (f.kind == Frame::Object) {
            path_ += key_;
        } else {
            path_ += std::to_string(f.index++);
        }
    }

    bool value(const std::string& v, bool present = true) {
        if (frames_.empty()) return false;  // a bare scalar is no configuration
        Frame& f = frames_.back();
        if (f.kind == Frame::Array) {
            if (present) out_[path_].push_back(v);
            ++f.index;
            return true;
        }
        const size_t length = path_.size();
        appendChildSegment();
        auto& slot = out_[path_];
        path_.resize(length);
        slot.clear();
        if (present) slot.push_back(v);
        return true;
    }

    bool pop() {
        path_.resize(frames_.back().parentLength);
        frames_.pop_back();
        return true;
    }

    std::map<std::string, std::vector<std::string>>& out_;
    std::vector<Frame> frames_;
    std::string path_;
    std::string key_;
    std::string error_;
};

std::mutex g_producersMutex;
std::map<std::string, DatabaseProducer>& producers() {
    static std::map<std::string, DatabaseProducer> p;
    return p;
}

}  // namespace

std::shared_ptr<DatabaseJson> DatabaseJson::parse(const std::string& text, std::string& error) {
    auto db = std::make_shared<DatabaseJson>();
    FlattenSax sax(db->entries_);
    const bool ok = nlohmann::json::sax_parse(text, &sax);
    if (!ok) {
        error = sax.error().empty() ? "the top level is not a JSON object" : sax.error();
        return nullptr;
    }
    return db;
}

std::vector<std::string> DatabaseJson::select_multi(const std::string& key, bool,
                                                    const std::vector<std::string>& def) const {
    const auto it = entries_.find(key);
    return it == entries_.end() ? def : it->second;
}

std::vector<std::string> DatabaseJson::subkeys(const std::string& key, bool) const {
    const std::string prefix = key.empty() ? key : key + "/";
    std::vector<std::string> out;
    for (auto it = entries_.lower_bound(prefix); it != entries_.end(); ++it) {
        const std::string& k = it->first;
        if (k.compare(0, prefix.size(), prefix) != 0) break;
        const size_t end = k.find('/', prefix.size());
        std::string name =
            k.substr(prefix.size(), end == std::string::npos ? std::string::npos : end - prefix.size());
        if (out.empty() || out.back() != name) out.push_back(std::move(name));
    }
    // Keys sort by their whole text, so "a/x" may follow "a-b": restore the order of the names.
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

void register_DatabaseProducer(const std::string& name, DatabaseProducer producer) {
    std::lock_guard<std::mutex> lock(g_producersMutex);
    producers()[name] = std::move(producer);
}

DatabaseProducer find_DatabaseProducer(const std::string& name) {
    std::lock_guard<std::mutex> lock(g_producersMutex);
    const auto it = producers().find(name);
    return it == producers().end() ? DatabaseProducer() : it->second;
}

Database::Ptr produce_DatabaseJsonMem(const std::string& text, bool, int) {
    std::string error;
    auto db = DatabaseJson::parse(text, error);
    if (!db) LOG(ERROR) << "configuration is not valid JSON: " << error;
    return db;
}

Database::Ptr produce_DatabaseJson(const std::string& path, bool, int) {
    if (!helper::path_exists(path)) {
        LOG(ERROR) << "configuration file not found: " << path;
        return nullptr;
    }
    std::string text;
    std::string error;
    if (!filebuffer::read_regular(path, text, error)) {
        LOG(ERROR) << "configuration file " << path << " cannot be read: " << error;
        return nullptr;
    }
    auto db = DatabaseJson::parse(text, error);
    if (!db) LOG(ERROR) << "configuration file " << path << " does not load: " << error;
    return db;
}
