// The settings viewer run again and again beside the real vordad while option
// changes stream in over HTTP: after every run, the file the service would
// load on its next start holds the last change it acknowledged, and a
// restarted service does load it.
#include <google/protobuf/util/json_util.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "ServiceOnLink.h"
#include "support/HttpClient.h"
#include "tools/UsetviewRun.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kOptionRoute = "/zemrix/vexa5/ai/option";
constexpr int kRounds = 30;

class UsetviewBesideWrites : public ServiceOnLinkTest {
protected:
    void startAndListen() {
        ASSERT_NO_FATAL_FAILURE(startService());
        ASSERT_TRUE(service->waitForOutput("HTTP server listening on 127.0.0.1:", kStartMs))
            << service->output();
        port = loggedHttpPort(service->output());
        ASSERT_NE(port, 0) << service->output();
    }

    // Sets the human item's vertical offset; true when the service took it.
    bool setOffset(float offset) {
        const nlohmann::json body = {{"cmd", "ControllerSetOffsetY"}, {"offset_y", offset}};
        return httpRequest(port, "POST", kOptionRoute, body.dump()).status == 200;
    }

    // The offset in the file the service loads on its next start: the
    // binary file, else its JSON twin; nothing when neither parses.
    std::optional<float> offsetToBeLoaded() const {
        USettings::AiAllSettings all;
        const std::string binary = settingsPath();
        const bool parsed =
            fs::exists(binary)
                ? all.ParseFromString(filebuffer::read(binary))
                : google::protobuf::util::JsonStringToMessage(filebuffer::read(binary + ".json"), &all).ok();
        if (!parsed) return std::nullopt;
        const auto& settings = all.landscape().value() ? all.landscape_settings() : all.portrait_settings();
        return settings.controller_options().human_controller().offset_y();
    }

    std::uint16_t port = 0;
};

TEST_F(UsetviewBesideWrites, NoAcknowledgedChangeIsLostToTheConversion) {
    ASSERT_NO_FATAL_FAILURE(startAndListen());
    // The viewer's fixed path leads to the service's settings directory.
    const std::string appRoot = dir.path() + "/approot";
    fs::create_directories(appRoot + "/app/private");
    fs::create_directory_symlink(fs::path(settingsPath()).parent_path(), appRoot + "/app/private/ai");
    ASSERT_EQ(fs::canonical(usetviewBinaryPath(appRoot)), fs::canonical(settingsPath()));

    int value = 0;
    float acknowledged = 0.0f;
    const auto change = [&] {
        const float offset = static_cast<float>(++value % 1000) / 1000.0f;
        if (setOffset(offset)) acknowledged = offset;
    };
    change();
    ASSERT_EQ(acknowledged, 0.001f);
    int lost = 0;
    int converted = 0;
    for (int round = 0; round < kRounds; ++round) {
        auto view = startUsetview(appRoot, dir.path());
        int status = 0;
        // Changes go on while the viewer reads, converts and removes.
        while (!view->wait(0, status)) change();
        ASSERT_TRUE(WIFEXITED(status)) << view->output();
        // 1: the service replaced the file under the viewer, which kept it.
        ASSERT_LE(WEXITSTATUS(status), 1) << view->output();
        if (WEXITSTATUS(status) == 0) ++converted;
        if (offsetToBeLoaded() != acknowledged) ++lost;
    }
    EXPECT_EQ(lost, 0) << "of " << kRounds << " rounds, " << converted << " converted";

    // A restarted service loads the last acknowledged change.
    service->kill(SIGTERM);
    int status = 0;
    ASSERT_TRUE(service->wait(kStartMs, status)) << service->output();
    service = start(makeBinaryRoot());
    ASSERT_TRUE(service->waitForOutput("HTTP server listening on 127.0.0.1:", kStartMs)) << service->output();
    ASSERT_TRUE(service->waitForOutput("USettingsPB init successfully.", kStartMs)) << service->output();
    port = loggedHttpPort(service->output().substr(service->output().rfind("HTTP server listening")));
    const HttpReply reply = httpRequest(port, "GET", kOptionRoute);
    ASSERT_EQ(reply.status, 200);
    const auto options = nlohmann::json::parse(reply.body, nullptr, false);
    EXPECT_FLOAT_EQ(options["controller_option"]["human_controller"].value("offset_y", -1.0f), acknowledged)
        << reply.body;
}

}  // namespace
