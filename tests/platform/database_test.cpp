#include <gtest/gtest.h>

#include "kelo_util/Database.h"
#include "kelo_util/ParamCfg.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

namespace {

std::vector<std::string> values(const Database& db, const std::string& key) {
    return db.select_multi(key, false, {"<absent>"});
}

std::string repeat(const std::string& text, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += text;
    return out;
}

// `levels` objects, one inside the other, the innermost holding "a": 1; the
// flattened key is "a/a/.../a" with `levels` segments.
std::string nestedObjects(int levels) {
    return repeat(R"({"a":)", levels) + "1" + repeat("}", levels);
}

// The top-level object holding "a": `levels - 1` arrays one inside the
// other, the innermost holding 1; the flattened key is "a/0/.../0".
std::string nestedArrays(int levels) {
    return R"({"a":)" + repeat("[", levels - 1) + "1" + repeat("]", levels - 1) + "}";
}

}  // namespace

TEST(DatabaseJson, FlattensNestedObjectsAndArrays) {
    std::string error;
    const auto db = DatabaseJson::parse(R"({
        "HttpServer": {"port": 8080, "enable": true, "host": "127.0.0.1"},
        "ratio": 1.50, "big": 1e3, "off": false, "list": [1, "two", 3.0],
        "empty": [], "nothing": null,
        "deep": {"a": {"b": {"c": "x"}}},
        "objs": [{"name": "n0"}, {"name": "n1"}]
    })",
                                        error);
    ASSERT_TRUE(db) << error;
    struct Case {
        const char* key;
        std::vector<std::string> expected;
    };
    const Case kCases[] = {
        {"HttpServer/port", {"8080"}},
        {"HttpServer/enable", {"1"}},
        {"HttpServer/host", {"127.0.0.1"}},
        {"ratio", {"1.50"}},  // numbers keep the text they were written with
        {"big", {"1e3"}},
        {"off", {"0"}},
        {"list", {"1", "two", "3.0"}},
        {"empty", {}},
        {"nothing", {}},
        {"deep/a/b/c", {"x"}},
        {"objs/0/name", {"n0"}},
        {"objs/1/name", {"n1"}},
        {"HttpServer", {"<absent>"}},
        {"missing", {"<absent>"}},
    };
    for (const auto& c : kCases) EXPECT_EQ(values(*db, c.key), c.expected) << c.key;
}

TEST(DatabaseJson, RefusesMalformedDocuments) {
    for (const char* bad : {"", "{", "[1, 2]", "42", "{\"a\": }", "{\"a\": 1} trailing"}) {
        std::string error;
        EXPECT_FALSE(DatabaseJson::parse(bad, error)) << bad;
        EXPECT_FALSE(error.empty()) << bad;
    }
}

TEST(DatabaseProducers, JsonFileAndMemory) {
    register_DatabaseProducer("json", produce_DatabaseJson);
    register_DatabaseProducer("jsonmem", produce_DatabaseJsonMem);

    const auto mem = find_DatabaseProducer("jsonmem")("{\"k\": 7}", false, 0);
    ASSERT_TRUE(mem);
    EXPECT_EQ(values(*mem, "k"), std::vector<std::string>{"7"});

    TempDir dir;
    // An enciphered file holds the same JSON in the stand-in.
    const std::string ep = dir.write("config/common/default.ep", "{\"A\": {\"b\": \"c\"}}");
    ASSERT_TRUE(init_ParamCfg(ep, true, 1));
    EXPECT_EQ(singleton_ParamCfg()->select_single("A/b", true, ""), "c");

    EXPECT_FALSE(find_DatabaseProducer("json")(dir.path() + "/missing.json", false, 0));
    EXPECT_FALSE(init_ParamCfg(dir.write("bad.json", "{oops"), false, 0));
    // A failed load keeps the configuration that was there.
    EXPECT_EQ(singleton_ParamCfg()->select_single("A/b", true, ""), "c");
}

TEST(DatabaseJson, NestingDeeperThan64LevelsIsRefused) {
    struct Case {
        const char* name;
        std::string text;
        std::string key;  // the innermost value's key; empty when the text must be refused
        size_t keys;      // every array is a key of its own
    };
    const Case kCases[] = {
        {"64 objects", nestedObjects(64), "a" + repeat("/a", 63), 1},
        {"65 objects", nestedObjects(65), "", 0},
        {"object and 63 arrays", nestedArrays(64), "a" + repeat("/0", 62), 63},
        {"object and 64 arrays", nestedArrays(65), "", 0},
        // The file that used to take half a gigabyte to flatten.
        {"20000 objects", nestedObjects(20000), "", 0},
    };
    for (const auto& c : kCases) {
        std::string error;
        const auto db = DatabaseJson::parse(c.text, error);
        if (c.key.empty()) {
            EXPECT_FALSE(db) << c.name;
            EXPECT_EQ(error, "nesting deeper than 64 levels") << c.name;
        } else {
            ASSERT_TRUE(db) << c.name << ": " << error;
            EXPECT_EQ(values(*db, c.key), std::vector<std::string>{"1"}) << c.name;
            EXPECT_EQ(db->entries().size(), c.keys) << c.name;
        }
    }

    // A file that nests too deep does not load, and the log says why.
    TempDir dir;
    const std::string path = dir.write("deep.json", nestedObjects(65));
    LogCapture log;
    EXPECT_FALSE(produce_DatabaseJson(path, false, 0));
    EXPECT_TRUE(log.contains(path + " does not load: nesting deeper than 64 levels", google::GLOG_ERROR));
}

TEST(DatabaseJson, PathsUnwindAfterDeepContainers) {
    std::string error;
    const auto db = DatabaseJson::parse(
        R"({"a": {"b": {"c": [1, {"d": [[2], [3, 4]]}]}, "e": 5}, "f": [[6], {"g": 7}], "h": 8})", error);
    ASSERT_TRUE(db) << error;
    const std::map<std::string, std::vector<std::string>> expected = {
        {"a/b/c", {"1"}}, {"a/b/c/1/d", {}}, {"a/b/c/1/d/0", {"2"}}, {"a/b/c/1/d/1", {"3", "4"}},
        {"a/e", {"5"}},   {"f", {}},         {"f/0", {"6"}},         {"f/1/g", {"7"}},
        {"h", {"8"}},
    };
    EXPECT_EQ(db->entries(), expected);
}
