#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "Settings/USetings.pb.h"

// The one owner of the user's stored AI settings while the service runs: the
// whole settings message in memory, a landscape and a portrait copy, and the
// settings file it loads at start-up and rewrites after every change.
//
// The file is the protobuf binary encoding of `USettings::AiAllSettings`; its
// JSON twin (the same path plus ".json") is read only when the binary file is
// missing, and never written. Writes replace the file atomically (temporary
// file, fsync, rename under the lock `<file>.lock` that the settings viewer
// also takes, fsync of the directory), so a crash or a power cut
// leaves either the old or the new file whole. A file, binary or twin, of more
// than settingsfile::kMaxBytes is refused unread and set aside like one that
// does not parse.
//
// Locks: `mutex_` guards the message and is held only while it is copied out
// or in. Every writer (update, update_both, reset, the orientation switch and
// the file write) holds `writer_` from its copy-out to the end of its file
// write, so two writers never lose each other's change. A writer's callback
// may take an option's lock; no option holds its lock while it calls the
// store, so the order is always store writer first, option second. A
// callback must not call the store's writers: it would wait for itself.
class USettingsPB {
public:
    using Reader = std::function<void(const USettings::AiSettings& settings, bool landscape)>;
    using Writer = std::function<void(USettings::AiSettings& settings)>;

    // The process-wide store on the settings file that the configuration
    // names (see usettings_path), made on first use.
    static std::shared_ptr<USettingsPB> Instance();
    // True once Instance() has made the process-wide store (start-up makes it
    // before the devices); never makes it.
    static bool made();

    // A store on the binary settings file at `path`: loads it (or its JSON
    // twin) or writes the factory settings there.
    explicit USettingsPB(std::string path);
    USettingsPB(const USettingsPB&) = delete;
    USettingsPB& operator=(const USettingsPB&) = delete;

    const std::string& binary_path() const { return path_; }
    std::string json_path() const { return path_ + kJsonSuffix; }

    // Reads the settings file (binary, else JSON twin) into `settings`; true
    // when a file was found and parsed.
    bool load(USettings::AiAllSettings& settings) const;

    // Writes the settings file; writers pass true (the binary file, the only
    // one the service writes). With false it does nothing.
    void snapshot(bool binary);

    // Replaces both orientations' settings with every option's factory
    // values and sets the orientation in use; `alsoBoot` also sets the
    // start-up orientation and writes the file, otherwise the file receives
    // the reset settings with the next write.
    void reset(bool landscape, bool alsoBoot);

    // Calls `fn` once with a copy of the current orientation's settings (empty
    // when absent) and the orientation (true landscape).
    void fetch(const Reader& fn) const;

    // Calls `fn` with the current orientation's settings for changing, keeps
    // the result and writes the file.
    void update(const Writer& fn);

    // As update, with the landscape settings and then the portrait settings.
    void update_both(const Writer& fn);

    // Sets the orientation in use and, with `alsoBoot`, the start-up
    // orientation to the same value; writes the file even when nothing changed.
    void set_landscale_or_portrait(bool landscape, bool alsoBoot);

    // Held by every option change from its change of the option's cache to
    // its write, and by the registry's orientation switch from the store's
    // switch to its last reload, so that a change lands wholly in one
    // orientation, the same in the store and in the cache. Recursive: a
    // reload's write-back runs inside the switch. Taken before any other lock.
    std::recursive_mutex& edit_gate() const { return gate_; }
    // A copy of the whole stored message, taken under the lock.
    USettings::AiAllSettings copy() const;
    // The orientation in use (absent reads as portrait).
    bool landscape() const;

    static constexpr const char* kJsonSuffix = ".json";
    // An unreadable settings file is kept under its own name plus this.
    static constexpr const char* kBadSuffix = ".bad";
    // The file being written, beside the settings file until it is renamed over it.
    static constexpr const char* kTempSuffix = ".tmp";

private:
    enum class LoadResult { Loaded, NotFound, Empty, Unparsable };

    void init();
    LoadResult load_file(USettings::AiAllSettings& settings, std::string& chosen) const;
    void keep_bad_file(const std::string& path);
    void store(const USettings::AiAllSettings& settings);
    // The file write; the caller holds writer_.
    void write_file();
    // Renames the written `temp` over the settings file, under the lock it
    // shares with the settings viewer; false, with an ERROR line, on failure.
    bool replace_file(const std::string& temp) const;

    mutable std::recursive_mutex gate_;   // see edit_gate
    mutable std::recursive_mutex mutex_;  // guards settings_
    USettings::AiAllSettings settings_;
    std::mutex writer_;  // one writer at a time, from copy-out to file write
    const std::string path_;
    // False when an unreadable file could not be set aside: replacing it
    // would lose it, so this run keeps its changes in memory only.
    bool writable_ = true;
};

// The settings file's path: the user-data root, "/" and `relative` (the value
// of "userSettingPB/relativePath"). A relative path that is empty or leads
// out of the root ("..") is a fatal configuration error naming the key.
std::string usettings_path(const std::string& userdataRoot, const std::string& relative);

constexpr const char* kUserSettingPathKey = "userSettingPB/relativePath";
