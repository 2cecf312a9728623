#pragma once

#include <glog/logging.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <utility>

#include "Settings/USetings.pb.h"
#include "Settings/USettingsPB.h"
#include "kelo_core/Buffer.h"

// The options: each is the service's working copy of one sub-message of
// `USettings::AiSettings`, cached under its own lock and written back through
// the settings store.

// One value per option class; the value travels on the wire and in logs, and
// plus one it is the field number of the option's sub-message in AiSettings.
enum class OptionType : int32_t {
    Work = 0,
    Controller = 1,
    WhiteBoard = 2,
    DesktopView = 3,
    LookdownView = 4,
    HandTracking = 5,
    Face = 6,
    ReID = 7,
    Handpose = 8,
    AutoFraming = 9,
    Gimbal = 10,
};

// The option's name ("work_option", ...): its key in the JSON exports.
const char* option_type_name(OptionType type);

// A value and the lock that guards it. Readers take a copy with get(); code
// that works on members in place takes the lock itself.
template <typename T, typename Lock = std::recursive_mutex>
struct DataGuard {
    T value{};
    mutable Lock lock;

    T get() const {
        std::lock_guard<Lock> guard(lock);
        return value;
    }
    void set(T v) {
        std::lock_guard<Lock> guard(lock);
        value = std::move(v);
    }
};

// What every option shares. The base behaviour is that of an option without
// data: nothing to load, store or encode.
class OptionBase {
public:
    using Ptr = std::shared_ptr<OptionBase>;

    // Logs the option's init line.
    OptionBase(OptionType type, std::string name);
    virtual ~OptionBase() = default;
    OptionBase(const OptionBase&) = delete;
    OptionBase& operator=(const OptionBase&) = delete;

    virtual OptionType type() const { return type_; }
    virtual std::string name() const { return name_; }
    // The length of the binary form.
    virtual int serialize_size() const { return 0; }
    // Writes the binary form into `out` (room for `size` bytes, at least
    // serialize_size: less is a broken contract); returns the bytes written.
    virtual int serialize_as_bytes(uint8_t* /*out*/, int /*size*/) const { return 0; }
    // Reads the binary form from `in` (`size` bytes available, at least
    // serialize_size), caches and persists it; returns the bytes used.
    virtual int parse_from_bytes(const uint8_t* /*in*/, int /*size*/) { return 0; }
    // Reads the option from the current orientation's settings, writing back
    // the defaults of whatever is missing.
    virtual void load() {}
    // Writes the cached data into the current orientation's settings (sync)
    // or into both orientations' (sync_both), and the settings file.
    virtual void sync() {}
    virtual void sync_both() {}
    // Writes the factory values of an orientation into `settings`.
    virtual void set_pb_def_val(USettings::AiSettings& /*settings*/, bool /*landscape*/) {}
    // The bare binary form in a new buffer of exactly serialize_size bytes.
    virtual Buffer::Ptr serialize() const;
    virtual nlohmann::json to_json() const { return nullptr; }

private:
    const OptionType type_;
    const std::string name_;
};

// A new option object of the type's class, not tied to any registry; a value
// outside 0 to 10 is a broken contract (fatal).
OptionBase::Ptr produceOption(OptionType type);
// Every option type, 0 to 10.
std::set<OptionType> getAllOptionTypes();

// "(landscape=1)" or "(landscape=0)": the suffix of most presence-test lines.
std::string landscape_suffix(bool landscape);

// The pattern every option with data follows: load with defaults and
// write-back, set with persist to one or both orientations, sync through the
// settings store. The class supplies its defaults, how its data is read from
// and written to its sub-message, and its binary and JSON forms.
//
// Lock order: the option's lock is held only while its data is copied in or
// out and never while the store is called; the store's writers may take it
// inside their callbacks (store writer lock first, option lock second).
// Reads one stored wrapper field: takes its value when present, else logs
// the field's presence test (followed by `suffix`) and clears `complete`.
// The options' loads call it once per field.
inline auto presenceTaker(bool& complete, std::string suffix = "") {
    return [&complete, suffix = std::move(suffix)](bool has, const char* text, auto value, auto& field) {
        if (has) {
            field = value;
            return;
        }
        LOG(WARNING) << text << suffix;
        complete = false;
    };
}

template <typename Data>
class Option : public OptionBase {
public:
    using stData = Data;

    // The cached data and its lock.
    DataGuard<stData> data;

    stData get() const { return data.get(); }

    // The factory data of the landscape (true) or portrait (false) settings.
    virtual stData default_val(bool landscape) const = 0;

    // Replaces the cached data; with `persist` also writes it into the
    // settings, of both orientations when `both`, and the settings file.
    void set(const stData& value, bool persist, bool both) {
        const auto gate = edit_gate();
        data.set(value);
        if (!persist) return;
        if (both) {
            sync_both();
        } else {
            sync();
        }
    }

    // One step: copies the cached data, lets `change` edit the copy and
    // stores it as set() does, all under the edit gate that every change of
    // an option takes first, so a change another thread makes meanwhile (the
    // HTTP interface, a command) is neither lost nor half taken.
    template <typename Change>
    void update(Change&& change, bool persist, bool both) {
        const auto gate = edit_gate();
        stData copy = data.get();
        change(copy);
        set(copy, persist, both);
    }

    // Lets `change` edit the cached data in place under its lock, then
    // writes it into the current orientation's settings (sync), both under
    // the edit gate: for an option whose data is one field, where a whole
    // copy buys nothing.
    template <typename Change>
    void change_and_sync(Change&& change) {
        const auto gate = edit_gate();
        {
            std::lock_guard<std::recursive_mutex> lock(data.lock);
            change(data.value);
        }
        sync();
    }

    void load() override {
        const auto gate = edit_gate();
        stData loaded{};
        bool complete = true;
        store()->fetch([&](const USettings::AiSettings& settings, bool landscape) {
            LOG(WARNING) << fetchText_ << (landscape ? "landscape" : "portrait");
            loaded = default_val(landscape);
            complete = read_from(settings, landscape, loaded);
        });
        data.set(loaded);
        // Complete the stored settings, so that the file holds every default in use.
        if (!complete) sync();
    }

    void sync() override {
        store()->update([this](USettings::AiSettings& settings) { write_to(data.get(), settings); });
    }

    void sync_both() override {
        store()->update_both([this](USettings::AiSettings& settings) { write_to(data.get(), settings); });
    }

    void set_pb_def_val(USettings::AiSettings& settings, bool landscape) override {
        write_to(default_val(landscape), settings);
    }

protected:
    // `store` null: the process-wide store, looked up when first needed, so
    // that objects made only for their defaults (produceOption) never make it.
    Option(OptionType type, std::string name, std::string fetchText, std::shared_ptr<USettingsPB> store)
        : OptionBase(type, std::move(name)), fetchText_(std::move(fetchText)), store_(std::move(store)) {}

    // Overwrites the fields of `out` (which holds the defaults) that
    // `settings` has; logs each failed presence test and returns false when
    // anything was missing.
    virtual bool read_from(const USettings::AiSettings& settings, bool landscape, stData& out) const = 0;
    // Writes every field of `value` into the option's sub-message of
    // `settings`, creating the sub-message and its wrappers when absent.
    virtual void write_to(const stData& value, USettings::AiSettings& settings) const = 0;

    std::shared_ptr<USettingsPB> store() const { return store_ ? store_ : USettingsPB::Instance(); }
    // Held by every change from its change of the cache to its write (see
    // USettingsPB::edit_gate).
    std::unique_lock<std::recursive_mutex> edit_gate() const {
        return std::unique_lock<std::recursive_mutex>(store()->edit_gate());
    }

private:
    const std::string fetchText_;  // "fetch ... option for ", followed by the orientation
    const std::shared_ptr<USettingsPB> store_;
};
