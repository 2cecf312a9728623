#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

// A configuration database: every key holds a list of texts.
class Database {
public:
    using Ptr = std::shared_ptr<Database>;

    // The names of the keys one level below `key` ("a" and "b" for keys
    // "k/a" and "k/b/c" under "k"), each once, in ascending order; none when
    // nothing lies below. `flag` as for select_multi.
    virtual std::vector<std::string> subkeys(const std::string& /*key*/, bool /*flag*/) const { return {}; }
    virtual ~Database() = default;
    // The values of `key`, or `def` when the key is absent. `flag` is kept for
    // the callers' signature and has no effect here.
    virtual std::vector<std::string> select_multi(const std::string& key, bool flag,
                                                  const std::vector<std::string>& def) const = 0;
};

// The configuration as JSON. Nested objects flatten to "/"-joined keys
// ("HttpServer/port"); a scalar is one value, an array of scalars several.
// Numbers keep their text as written, true/false become "1"/"0", strings stay
// as they are, null is no value. Objects inside arrays take their index as a
// key segment ("list/0/name").
class DatabaseJson : public Database {
public:
    // Parses `text`; on malformed JSON, a top level that is not an object, or
    // objects and arrays nested deeper than 64 levels (the top-level object is
    // level 1), returns null and puts the reason into `error`.
    static std::shared_ptr<DatabaseJson> parse(const std::string& text, std::string& error);

    std::vector<std::string> select_multi(const std::string& key, bool flag,
                                          const std::vector<std::string>& def) const override;
    std::vector<std::string> subkeys(const std::string& key, bool flag) const override;
    const std::map<std::string, std::vector<std::string>>& entries() const { return entries_; }

private:
    std::map<std::string, std::vector<std::string>> entries_;
};

// Makes a database from a source (a path or a text, by producer), whether the
// source is enciphered, and the key identifier. Returns null on failure.
using DatabaseProducer = std::function<Database::Ptr(const std::string& source, bool encrypted, int keyId)>;

void register_DatabaseProducer(const std::string& name, DatabaseProducer producer);
DatabaseProducer find_DatabaseProducer(const std::string& name);

// "json": `source` is a file path; anything but a regular file is refused at
// open. Enciphered files (".ep") hold the same JSON: the stand-in has no
// cipher, so the flag and key identifier are not used.
Database::Ptr produce_DatabaseJson(const std::string& path, bool encrypted, int keyId);
// "jsonmem": `source` is the JSON text itself.
Database::Ptr produce_DatabaseJsonMem(const std::string& text, bool encrypted, int keyId);
