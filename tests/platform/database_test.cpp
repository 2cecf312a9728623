#include <gtest/gtest.h>

#include "kelo_util/Database.h"
#include "kelo_util/ParamCfg.h"
#include "support/TempDir.h"

namespace {

std::vector<std::string> values(const Database& db, const std::string& key) {
    return db.select_multi(key, false, {"<absent>"});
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
