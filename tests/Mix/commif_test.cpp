/*
 * Tests the commif facade over the shared target group and settings: accepting alive updates,
 * clearing targets by id, the blocking fetch, factory reset, and the result-code and
 * directory-prefix texts. Each Facade test starts from a fresh target environment with the group
 * cleared, and clears it again afterwards.
 */
#include <gtest/gtest.h>

#include <string>

#include "Mix/commif.h"
#include "Settings/AiOptions.h"
#include "Settings/RestingDevices.h"
#include "UserInfo/TargetTestEnv.h"
#include "kelo_util/FrameReader.h"
#include "kelo_util/ParamCfg.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

namespace {

class Facade : public ::testing::Test {
protected:
    void SetUp() override {
        init_target_env();
        commif::clear();
    }
    void TearDown() override { commif::clear(); }

    static void add() {
        // Each call stores one point human target, so two calls leave two entries with distinct
        // ids.
        singleton_TargetGroup()->store_roi(BoundBox<float>(0.1f, 0.1f, 0.5f, 0.9f), false, POINT, HUMAN, "");
    }
};

TEST_F(Facade, MapUpdateCountsTheAcceptedEntries) {
    add();
    add();
    auto snapshot = commif::fetch_targetprop(targetupdater::kController);
    ASSERT_EQ(snapshot.size(), 2u);
    for (auto& entry : snapshot) entry.second.alive->alive = false;
    // Entry 1 is accepted once here, so offering it again below is refused.
    ASSERT_TRUE(commif::update_alive(snapshot.at(1)));  // offered once already: refused below

    TargetProperty missing = snapshot.at(0);
    // XOR with 1 flips the lowest bit, giving an id that differs from entry 0's; for example 4
    // becomes 5.
    missing.id = snapshot.at(0).id ^ 1u;
    const TargetSnapshot offer{{0, snapshot.at(0)}, {1, snapshot.at(1)}, {2, missing}};
    LogCapture log;
    // Of the three offered entries only entry 0 is accepted, and exactly one error line with the
    // refusal text is logged; an empty snapshot accepts 0.
    EXPECT_EQ(commif::update_alive(offer), 1);
    EXPECT_EQ(log.find("不可接受", google::GLOG_ERROR).size(), 1u);
    EXPECT_EQ(commif::update_alive(TargetSnapshot{}), 0);
    // Entry 0 was accepted with alive set to false, so a reader now sees it as not alive.
    EXPECT_FALSE(commif::fetch_targetprop(targetupdater::kReader).at(0).alive->alive);
}

TEST_F(Facade, ClearsByIds) {
    add();
    add();
    add();
    const auto snapshot = commif::fetch_targetprop(targetupdater::kReader);
    // An empty id list removes nothing.
    commif::clear(std::vector<uint32_t>{});
    EXPECT_EQ(commif::target_num(), 3u);
    commif::clear(std::vector<uint32_t>{snapshot.at(0).id, snapshot.at(2).id});
    const auto left = commif::fetch_targetprop(targetupdater::kReader);
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left.at(0).id, snapshot.at(1).id);
    commif::clear(snapshot.at(1).id);
    EXPECT_EQ(commif::target_num(), 0u);
}

TEST_F(Facade, BlockingFetchReturnsOnceATargetExists) {
    add();
    EXPECT_EQ(commif::fetch_targetprop_block(targetupdater::kReader).size(), 1u);
}

TEST_F(Facade, FactoryResetLeavesTheTargets) {
    install_resting_devices();
    add();
    // factory_reset leaves the target group alone, so the target added before it remains.
    commif::factory_reset();
    EXPECT_EQ(commif::target_num(), 1u);
}

// The options in use follow the reset: a changed value comes back to its
// factory value in the cache, so that no later change writes it back.
TEST_F(Facade, FactoryResetReloadsTheOptions) {
    install_resting_devices();
    const auto& option = AiOptions::Instance().handpose_option;
    auto changed = option->get();
    changed.handpose_zoom_ratio = 3.5f;
    option->set(changed, true, false);
    singleton_FrameReader()->set_view_mode(false);
    commif::factory_reset();
    // After the reset the cached option equals its factory default, and both the options and the
    // frame reader are back in landscape, though view mode was switched off before.
    EXPECT_EQ(option->get().handpose_zoom_ratio, option->default_val(true).handpose_zoom_ratio);
    EXPECT_TRUE(AiOptions::Instance().is_landscape());
    EXPECT_TRUE(singleton_FrameReader()->is_landscape());
}

TEST(UserInfoTexts, ResultCodes) {
    const std::pair<int, std::string> cases[] = {
        {0, "成功"},
        {106, "照片不能按照jpeg格式解析"},
        {113, "文件不能读取(可能不存在,可能权限有误)"},
        {99, "UnknownErrorCode(99)"},
        {-5, "UnknownErrorCode(-5)"},
    };
    // Codes with no text, negative ones included, render as UnknownErrorCode(n).
    for (const auto& [code, text] : cases) EXPECT_EQ(commif::userinfo::print(code), text) << code;
    // Codes 106 and 103 share one text.
    EXPECT_EQ(commif::userinfo::print(106), commif::userinfo::print(103));
}

TEST(UserInfoTexts, DirectoryPrefixesAreReadOnce) {
    const std::string config = init_target_env();
    EXPECT_EQ(commif::userinfo::jsonDirPrefix(), "/data/users/json/");
    TempDir dir;
    ASSERT_TRUE(init_ParamCfg(dir.write("other.json", R"({"userDatabase": {"jsonDirPrefix": "/elsewhere/",
        "jpegDirPrefix": "/elsewhere/"}})"),
                              false, 0));
    // jsonDirPrefix was read before the config changed and keeps its first value; jpegDirPrefix is
    // read for the first time only now, so it takes the new config's.
    EXPECT_EQ(commif::userinfo::jsonDirPrefix(), "/data/users/json/");
    EXPECT_EQ(commif::userinfo::jpegDirPrefix(), "/elsewhere/");  // first read now
    // Restores the original config so later tests see it.
    ASSERT_TRUE(init_ParamCfg(config, false, 0));
}

}  // namespace
