#include "kelo_util/Database.h"

#include <glog/logging.h>

#include <mutex>
#include <nlohmann/json.hpp>

#include "kelo_core/Helper.h"

namespace {

// Flattens a JSON document while it is parsed, so that numbers keep the text
// they were written with.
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
            frames_.push_back({Frame::Object, std::string(), 0});
            return true;
        }
        frames_.push_back({Frame::Object, childPath(), 0});
        return true;
    }
    bool end_object() override { return pop(); }
    bool start_array(std::size_t) override {
        if (frames_.empty()) return false;  // the top level must be an object
        const std::string path = childPath();
        out_[path];  // an empty array is a key with no values
        frames_.push_back({Frame::Array, path, 0});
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
        std::string path;
        size_t index;
    };

    static std::string join(const std::string& a, const std::string& b) {
        return a.empty() ? b : a + "/" + b;
    }

    // The key the next value or container belongs to.
    std::string childPath() {
        Frame& f = frames_.back();
        if (f.kind == Frame::Object) return join(f.path, key_);
        return join(f.path, std::to_string(f.index++));
    }

    bool value(const std::string& v, bool present = true) {
        if (frames_.empty()) return false;  // a bare scalar is no configuration
        Frame& f = frames_.back();
        if (f.kind == Frame::Array) {
            if (present) out_[f.path].push_back(v);
            ++f.index;
            return true;
        }
        auto& slot = out_[join(f.path, key_)];
        slot.clear();
        if (present) slot.push_back(v);
        return true;
    }

    bool pop() {
        frames_.pop_back();
        return true;
    }

    std::map<std::string, std::vector<std::string>>& out_;
    std::vector<Frame> frames_;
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
    std::string error;
    auto db = DatabaseJson::parse(filebuffer::read(path), error);
    if (!db) LOG(ERROR) << "configuration file " << path << " is not valid JSON: " << error;
    return db;
}
