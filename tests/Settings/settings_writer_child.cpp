// Rewrites the settings file given as its argument in a loop until it is
// killed, printing "written N" once write N is complete. The crash test
// kills it at random points of its writes.
#include <glog/logging.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "Settings/USettingsPB.h"

namespace {

// A preset this large makes every write long enough for a kill to land
// inside it, not only between writes.
constexpr size_t kBulkBytes = 256 * 1024;

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <settings file>\n", argv[0]);
        return 2;
    }
    // Only failures: a line per write would flood the output the test polls.
    FLAGS_minloglevel = google::GLOG_ERROR;
    FLAGS_logtostderr = true;
    google::InitGoogleLogging(argv[0]);

    auto store = std::make_shared<USettingsPB>(argv[1]);
    store->update([](USettings::AiSettings& s) {
        auto& presets = *s.mutable_gimbal_options()->mutable_preset_views();
        if (presets.empty()) presets.Add()->set_actions(std::string(kBulkBytes, 'x'));
    });
    for (int32_t n = 1;; ++n) {
        store->update([n](USettings::AiSettings& s) {
            s.mutable_work_options()->mutable_work_mode()->set_value(n);
            s.mutable_gimbal_options()->mutable_preset_views(0)->set_id(n);
        });
        std::printf("written %d\n", n);
        std::fflush(stdout);
    }
}
