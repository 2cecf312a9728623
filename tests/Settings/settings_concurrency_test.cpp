// Several threads change different options of one store at once; every last
// change must reach the file. Run under TSan as well.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "Settings/SettingsFiles.h"
#include "Settings/SingleSwitchOptions.h"

namespace {

// Enough rounds that writers overlap many times, few enough for a sanitizer
// build with one fsync per write.
constexpr int kRounds = 40;

TEST_F(SettingsTest, ConcurrentChangesOfDifferentOptionsAllReachTheFile) {
    const auto store = makeStore();
    const auto work = std::make_shared<AiWorkOption>(store);
    const auto whiteboard = std::make_shared<AiWhiteBoardOption>(store);
    const auto lookdown = std::make_shared<AiLookdownOption>(store);
    const auto face = std::make_shared<AiFaceOption>(store);
    const auto reid = std::make_shared<AiReIDOption>(store);
    for (const std::shared_ptr<OptionBase>& option :
         std::vector<std::shared_ptr<OptionBase>>{work, whiteboard, lookdown, face, reid}) {
        option->load();
    }

    // Each writer ends on a value that differs from the factory value; the
    // first two persist to the current orientation, the others to both.
    const std::vector<std::function<void(int)>> writers = {
        [&](int round) { work->set({round + 1}, true, false); },
        [&](int round) { whiteboard->set({round % 2 == 0}, true, false); },  // ends false
        [&](int round) { lookdown->set({round % 2 == 1}, true, true); },     // ends true
        [&](int round) { face->set({round % 2 == 1}, true, true); },         // ends true
        [&](int round) {
            // Also readers of the store and of the other options while writing.
            reid->set({round % 2 == 0}, true, true);  // ends false
            store->fetch([](const USettings::AiSettings&, bool) {});
            (void)work->get();
        },
    };
    std::vector<std::thread> threads;
    for (const auto& write : writers) {
        threads.emplace_back([&write] {
            for (int round = 0; round < kRounds; ++round) write(round);
        });
    }
    for (auto& t : threads) t.join();
    static_assert(kRounds % 2 == 0, "the last round is odd, which the end values below assume");

    const auto all = readSettingsFile(path());
    const auto& current = all.landscape_settings();
    EXPECT_EQ(current.work_options().work_mode().value(), kRounds);
    EXPECT_FALSE(current.whiteboard_options().drc_enable().value());
    for (const auto* s : {&all.landscape_settings(), &all.portrait_settings()}) {
        EXPECT_TRUE(s->lookdown_view_options().hp_tracking_enable().value());
        EXPECT_TRUE(s->face_options().master_enable().value());
        EXPECT_FALSE(s->reid_options().enable().value());
    }
    // The ones persisted to the current orientation only left portrait alone.
    EXPECT_EQ(all.portrait_settings().work_options().work_mode().value(), 0);
    EXPECT_TRUE(all.portrait_settings().whiteboard_options().drc_enable().value());
    // The store and the file agree.
    EXPECT_TRUE(sameSettings(store->copy(), all));
}

}  // namespace
