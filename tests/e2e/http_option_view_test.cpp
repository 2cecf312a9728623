// The option view of the HTTP interface, end to end: the real vordad beside
// the simulated camera and gimbal (whose state repairs the presets), asked
// over loopback with the plain HTTP client; what the view answers, what the
// options document and the settings file then hold, and what the binary
// command set reads of the same options.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "ServiceOnLink.h"
#include "support/Eventually.h"
#include "support/Hex.h"
#include "support/HttpClient.h"

namespace {

constexpr const char* kOptionRoute = "/zemrix/vexa5/ai/option";

class OptionViewTest : public ServiceOnLinkTest {
protected:
    void SetUp() override {
        // ASSERT_NO_FATAL_FAILURE ends SetUp when startService fails with a fatal assertion of its
        // own. Without it, such a failure would end only the helper, and set-up would go on
        // against a service that never started.
        ASSERT_NO_FATAL_FAILURE(startService());
        // The server listens from a thread of its own, maybe after start-up ended.
        ASSERT_TRUE(service->waitForOutput("HTTP server listening on 127.0.0.1:", kStartMs))
            << service->output();
        // The port is read back from the service's own log line, not fixed in the test. A value of
        // zero means the line could not be read, and set-up stops there, before any request is
        // sent.
        port = loggedHttpPort(service->output());
        ASSERT_NE(port, 0) << service->output();
        // Start-up's orientation switch reloads every option from the
        // settings, the gimbal option last, and the gimbal then moves to its
        // init view: a test begins once both are over.
        const std::string initMove = "Move Gimbal to Init Position.";
        // The init move is logged once the reload is over. Waiting for this line first gives the
        // search below a starting point in the output.
        ASSERT_TRUE(service->waitForOutput(initMove, kStartMs)) << service->output();
        // The search for the gimbal option fetch starts at the init-move line, so a fetch logged
        // earlier in start-up does not count. The reply is awaited until the start-up time runs
        // out.
        ASSERT_TRUE(eventually(
            [&] {
                const std::string out = service->output();
                return out.find("fetch gimbal option for ", out.find(initMove)) != std::string::npos;
            },
            kStartMs));
        // The gimbal counts as settled only when the moving check stays false through staysFalse's
        // window of 300. That whole check is retried until the start-up time runs out, so a gimbal
        // that is still creeping delays the test instead of failing it.
        ASSERT_TRUE(eventually([&] { return staysFalse([&] { return gimbalMoving(); }, 300); }, kStartMs));
    }

    // Moving means any one axis turns faster than 0.01 in magnitude. A residual velocity under
    // that threshold counts as still, so sensor noise cannot keep set-up waiting.
    bool gimbalMoving() const {
        const auto v = gimbal->velocity();
        // Each axis is compared by absolute value, so a slow turn in either direction counts the
        // same.
        return std::abs(v.yaw) > 0.01f || std::abs(v.pitch) > 0.01f || std::abs(v.roll) > 0.01f;
    }

    // Every command goes to the one route as a POST. The reply comes back whole and unchecked, so
    // each caller decides what status and body mean success.
    HttpReply post(const std::string& body) { return httpRequest(port, "POST", kOptionRoute, body); }

    // A body the view refuses and the text it answers.
    struct Refusal {
        std::string body;
        std::string answer;
    };
    // Each body is answered 400 with its text, and no option changes.
    void expectRefused(const std::vector<Refusal>& cases) {
        const nlohmann::json before = options();
        for (const auto& c : cases) {
            SCOPED_TRACE(c.body);
            const HttpReply reply = post(c.body);
            // Every refusal in this fixture's sense is a 400. Cases expecting another status use
            // post directly.
            EXPECT_EQ(reply.status, 400);
            EXPECT_EQ(reply.body, c.answer);
        }
        EXPECT_EQ(options(), before);
    }

    // Posts a command that must be taken: 200 with no body and no media type.
    void accept(const std::string& body) {
        SCOPED_TRACE(body);
        const HttpReply reply = post(body);
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.body, "");
        // has() looks at header presence only, so an empty content-type header would also fail
        // this check.
        EXPECT_FALSE(reply.has("content-type"));
    }

    // A view made from the request's defaults: the gimbal's angles, no zoom,
    // the whole picture, the actions reset.
    template <typename Angles>
    static void expectDefaultViewAt(const nlohmann::json& view, const Angles& angles) {
        // A default of 1e9 or 0.0 for a missing key makes the comparison fail instead of passing
        // by accident.
        EXPECT_NEAR(view.value("pan", 1e9), angles.yaw, 0.5);
        EXPECT_NEAR(view.value("pitch", 1e9), angles.pitch, 0.5);
        EXPECT_EQ(view.value("ratio", 0.0), 1.0);
        EXPECT_EQ(view.value("cx", 0.0), 0.5);
        EXPECT_EQ(view.value("cy", 0.0), 0.5);
        EXPECT_EQ(view.value("alpha", 0.0), 1.0);
        // -2 is the value the view's actions hold after their reset.
        EXPECT_EQ(view["actions"].value("ai_tracker_type", 0), -2);
    }

    // Each call does a fresh GET, so comparisons see the service's state at that moment.
    // allow_exceptions set to false turns an unparsable body into a discarded value instead of an
    // exception, so a broken reply fails the comparisons rather than aborting the test.
    nlohmann::json options() {
        const HttpReply reply = httpRequest(port, "GET", kOptionRoute);
        EXPECT_EQ(reply.status, 200);
        // Reading the options document is the one reply whose JSON media type is checked on every
        // use, because every test reads its state through here.
        EXPECT_EQ(reply.header("content-type"), "application/json; charset=utf-8");
        return nlohmann::json::parse(reply.body, nullptr, false);
    }

    nlohmann::json controller() { return options()["controller_option"]; }

    // A missing view_type or any name other than "Landscape" counts as portrait.
    bool landscape() { return options().value("view_type", "") == "Landscape"; }

    // The stored settings of the orientation in use, or of the other one.
    USettings::AiSettings storedSettings(bool current) {
        const auto all = settingsIn(settingsPath());
        EXPECT_TRUE(all.has_value());
        // If the file cannot be read, the failure is recorded and default settings are returned,
        // so the caller's field checks fail rather than crash.
        if (!all) return {};
        return landscape() == current ? all->landscape_settings() : all->portrait_settings();
    }

    // Zero until SetUp reads the logged port. Every request helper uses it.
    std::uint16_t port = 0;
};

// ---- the frame ----------------------------------------------------------------

TEST_F(OptionViewTest, TheFrameRefusesWhatIsNotACommand) {
    // All of these fail before any command is chosen. Bodies that are not JSON answer the parse
    // text; trailing text and comments both count as not JSON. Valid JSON that is not an object
    // with a string "cmd" naming a command exactly answers 400 with an empty body: case, leading
    // spaces and the empty name all miss.
    expectRefused({
        {"", ""},
        {"{", "data cannot be parsed by json"},
        {R"({"cmd":"ControllerSetEnabled","enable":true} x)", "data cannot be parsed by json"},
        {R"({"cmd":"ControllerSetEnabled","enable":true /* c */})", "data cannot be parsed by json"},
        {"[]", ""},
        {"5", ""},
        {"null", ""},
        {"{}", ""},
        {R"({"enable":true})", ""},
        {R"({"cmd":"controllersetenabled","enable":true})", ""},
        {R"({"cmd":"","enable":true})", ""},
        {R"({"cmd":" ControllerSetEnabled","enable":true})", ""},
        // A "cmd" that is not a string is no command either.
        {R"({"cmd":1,"enable":true})", ""},
        {R"({"cmd":["ControllerSetEnabled"],"enable":true})", ""},
    });
    // At least one of the parse failures above is logged.
    EXPECT_TRUE(service->waitForOutput("Parse Error: ", kAnswerMs));
    // Nothing got as far as a command.
    EXPECT_EQ(service->output().find("HTTP_OPTION_"), std::string::npos);
}

TEST_F(OptionViewTest, GetAnswersTheOptionsDocumentIndentedByTwo) {
    // GET is checked here without the options helper, so a failed status stops the test before the
    // body is used.
    const HttpReply reply = httpRequest(port, "GET", kOptionRoute);
    ASSERT_EQ(reply.status, 200);
    EXPECT_EQ(reply.header("content-type"), "application/json; charset=utf-8");
    const auto doc = nlohmann::json::parse(reply.body, nullptr, false);
    ASSERT_TRUE(doc.is_object()) << reply.body;
    // The raw body is compared with the parsed document dumped at indent two. This proves the
    // exact formatting, key order included, and not just the content.
    EXPECT_EQ(reply.body, doc.dump(2));
    // The document must hold at least these twelve top-level keys. Any further keys are not
    // checked.
    for (const char* key :
         {"view_type", "work_option", "controller_option", "whiteboard_option", "desktop_view_option",
          "lookdown_view_option", "hand_tracking_option", "face_option", "reid_option", "handpose_option",
          "auto_framing_option", "gimbal_option"}) {
        EXPECT_TRUE(doc.contains(key)) << key;
    }
}

// ---- the controller's fields --------------------------------------------------

// Each command changes its one field, of the human item where the field is
// an item's; the other items and the other fields keep their values.
TEST_F(OptionViewTest, EachControllerCommandChangesItsFieldOnly) {
    // shown is what the document holds after the command, which may differ from what was sent. A
    // known enum value becomes its name, an unnamed number becomes an "Unknown ... (n)" text, and
    // a string of digits is converted. logged is the value line expected in the output.
    struct Case {
        const char* body;
        const char* pointer;  // in the controller's document
        nlohmann::json shown;
        const char* logged;
    };
    // The cases run in order on one service, and each sees the state the last one left. offset_y
    // "0.1" is expected as 0.1f widened to double, because the field is held as float and read
    // back as double, so the exact decimal 0.1 would not match.
    const Case kCases[] = {
        {R"({"cmd":"ControllerSetEnabled","enable":false})", "/enable", false, "enable: false"},
        {R"({"cmd":"ControllerSetEnabled","enable":"1"})", "/enable", true, "enable: true"},
        {R"({"cmd":"ControllerSetCtroMode","ctrl_mode":1})", "/control_mode", "CONTROLLER_CTRL_MODE_REGION",
         "ctrl_mode: 1"},
        {R"({"cmd":"ControllerSetCtroMode","ctrl_mode":-3})", "/control_mode", "Unknown Ctrl Mode Type(-3)",
         "ctrl_mode: -3"},
        {R"({"cmd":"ControllerSetYTrimMode","y_trim_mode":2})", "/human_controller/y_trim_mode",
         "CONTROLLER_Y_TRIM_MODE_MOTION", "y_trim_mode: 2"},
        {R"({"cmd":"ControllerSetSpeedMode","speed_mode":4})", "/speed_mode",
         "CONTROLLER_SPEED_MODE_VERYFAST", "speed_mode: 4"},
        // No clamp: an offset far beyond what the command set allows is kept.
        {R"({"cmd":"ControllerSetOffsetX","offset_x":-0.75})", "/human_controller/offset_x", -0.75,
         "offset_x: -0.75"},
        {R"({"cmd":"ControllerSetOffsetY","offset_y":1})", "/human_controller/offset_y", 1.0, "offset_y: 1"},
        {R"({"cmd":"ControllerSetOffsetY","offset_y":"0.1"})", "/human_controller/offset_y",
         static_cast<double>(0.1f), "offset_y: 0.1"},
        {R"({"cmd":"ControllerSetAutoZoomingEnabled","enable":true})", "/human_controller/auto_zooming", true,
         "enable: true"},
        {R"({"cmd":"ControllerSetAutoZoomingScale","auto_zoom_scale":5})",
         "/human_controller/auto_zoom_scale", "AUTO_ZOOM_SCALE_BCU", "auto_zoom_scale: 5"},
        {R"({"cmd":"ControllerSetAutoZoomingSpeed","auto_zoom_speed":-7})",
         "/human_controller/auto_zoom_speed", -7, "auto_zoom_speed: -7"},
    };
    // Taken before any change, so that the items the commands must not touch can be compared byte
    // for byte at the end.
    const auto storedBefore = storedSettings(true).controller_options();
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.body);
        // The expected document is the current one with only the pointed field replaced. Equality
        // of the whole controller document then shows that no other field or item moved.
        nlohmann::json expected = controller();
        // json_pointer addresses nested fields such as /human_controller/offset_x, so one
        // assignment covers both top-level and item fields.
        expected[nlohmann::json::json_pointer(c.pointer)] = c.shown;
        accept(c.body);
        EXPECT_EQ(controller(), expected);
        // The log shows the value after conversion: the string "1" sent for enable is logged as
        // "enable: true".
        EXPECT_TRUE(service->waitForOutput(c.logged, kAnswerMs));
    }
    // The stored record is the human item's.
    const auto stored = storedSettings(true).controller_options();
    // Each field was written once, so the file must hold that single value: auto zoom on, speed -7
    // and offset_x -0.75. The last is checked as float.
    EXPECT_TRUE(stored.human_controller().auto_zoom_enable());
    EXPECT_EQ(stored.human_controller().auto_zoom_speed(), -7);
    EXPECT_FLOAT_EQ(stored.human_controller().offset_x(), -0.75f);
    // The other two items are compared as serialized bytes, so any change at all to them fails.
    EXPECT_EQ(stored.animal_controller().SerializeAsString(),
              storedBefore.animal_controller().SerializeAsString());
    EXPECT_EQ(stored.got_controller().SerializeAsString(), storedBefore.got_controller().SerializeAsString());
}

TEST_F(OptionViewTest, AnUnknownSpeedModeIsStoredForTheCurrentOrientationOnly) {
    // The other orientation's stored speed is taken first. It must differ from 9, or the last
    // check could not tell a stray write to it from no write.
    const int other = storedSettings(false).controller_options().speed_mode().value();
    ASSERT_NE(other, 9);
    accept(R"({"cmd":"ControllerSetSpeedMode","speed_mode":9})");
    EXPECT_EQ(controller().value("speed_mode", ""), "Unknown Speed Mode Type(9)");
    // The file is written after the answer, so the stored value is polled until it reads 9 or the
    // answer time runs out.
    EXPECT_TRUE(eventually(
        [&] { return storedSettings(true).controller_options().speed_mode().value() == 9; }, kAnswerMs));
    // Read only after the current orientation shows 9, so a write to both orientations would
    // already be on disk by now.
    EXPECT_EQ(storedSettings(false).controller_options().speed_mode().value(), other);

    // A float is refused by the integer reader; a string of digits is taken.
    const HttpReply refused = post(R"({"cmd":"ControllerSetCtroMode","ctrl_mode":1.5})");
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.body, "data parse error for field ctrl_mode");
    accept(R"({"cmd":"ControllerSetCtroMode","ctrl_mode":"1"})");
    EXPECT_EQ(controller().value("control_mode", ""), "CONTROLLER_CTRL_MODE_REGION");
    // Read once, without polling, directly after the accepted command. It shows that the converted
    // string reaches the file as the integer 1.
    EXPECT_EQ(storedSettings(true).controller_options().control_mode().value(), 1);
}

// A member that fails answers its text, after the command's log name, and
// stores nothing.
TEST_F(OptionViewTest, AMemberThatFailsAnswers400AndStoresNothing) {
    // Three kinds of failure answer three texts. A member that is absent, with the name matched
    // exactly, gives "<name> not found". A wrong JSON type gives "data parse error for field
    // <name>". A string that does not convert gives "cannot convert <text>", quoting the text as
    // sent. A member of another command counts as absent.
    expectRefused({
        {R"({"cmd":"ControllerSetEnabled"})", "enable not found"},
        {R"({"cmd":"ControllerSetEnabled","Enable":true})", "enable not found"},
        {R"({"cmd":"ControllerSetEnabled","enable":null})", "data parse error for field enable"},
        {R"({"cmd":"ControllerSetEnabled","enable":1})", "data parse error for field enable"},
        {R"({"cmd":"ControllerSetEnabled","enable":"yes please"})", "cannot convert yes please"},
        {R"({"cmd":"ControllerSetCtroMode","ctrl_mode":true})", "data parse error for field ctrl_mode"},
        {R"({"cmd":"ControllerSetCtroMode","ctrl_mode":"x1"})", "cannot convert x1"},
        {R"({"cmd":"ControllerSetYTrimMode","ctrl_mode":1})", "y_trim_mode not found"},
        {R"({"cmd":"ControllerSetSpeedMode","speed_mode":[2]})", "data parse error for field speed_mode"},
        {R"({"cmd":"ControllerSetOffsetX","offset_x":"abc"})", "cannot convert abc"},
        {R"({"cmd":"ControllerSetOffsetX","offset_x":false})", "data parse error for field offset_x"},
        {R"({"cmd":"ControllerSetOffsetY","offset_y":{}})", "data parse error for field offset_y"},
        {R"({"cmd":"ControllerSetAutoZoomingEnabled","auto_zooming":true})", "enable not found"},
        {R"({"cmd":"ControllerSetAutoZoomingScale","auto_zoom_scale":2.0})",
         "data parse error for field auto_zoom_scale"},
        {R"({"cmd":"ControllerSetAutoZoomingSpeed","auto_zoom_speed":null})",
         "data parse error for field auto_zoom_speed"},
    });
    // The command's log name comes out before its member is read, so the first and last commands
    // are logged even though every case failed.
    const std::string out = service->output();
    EXPECT_NE(out.find("HTTP_OPTION_CONTROLLER_SET_ENABLED"), std::string::npos);
    EXPECT_NE(out.find("HTTP_OPTION_CONTROLLER_SET_AUTO_ZOOMING_SPEED"), std::string::npos);
    // No command got as far as its value line.
    for (const char* label : {"enable: ", "ctrl_mode: ", "offset_x: ", "auto_zoom_speed: "})
        EXPECT_EQ(out.find(label), std::string::npos) << label;
}

TEST_F(OptionViewTest, ExtraMembersAreIgnored) {
    // The expected value flips the current switch. The body flips the same value read by a second
    // GET; nothing changes between the two reads, so both agree.
    nlohmann::json expected = controller();
    expected["enable"] = !expected.value("enable", false);
    // offset_x, ctrl_mode and id are each valid members of other commands. None of them may be
    // applied by this command, which the whole-document comparison shows.
    accept(nlohmann::json{
        {"cmd", "ControllerSetEnabled"},
        {"enable", !controller().value("enable", false)},
        {"offset_x", 3},
        {"ctrl_mode", 1},
        {"id",
         4}}.dump());
    EXPECT_EQ(controller(), expected);
}

// The HTTP interface and the command set change the same record at once,
// each another field: neither change is lost.
TEST_F(OptionViewTest, AnHttpWriterAndACommandWriterBothKeepTheirLastValue) {
    // The HTTP thread sends offsets 1 to 40 in order, so its last write is 40. The main thread
    // sends 40 binary speed commands, cycling through 0 to 5, then a final 3. The known end values
    // are therefore offset 40 and speed 3, shown as FAST.
    constexpr int kRounds = 40;
    constexpr int kSetSpeedMode = 37;
    // The thread only counts failures in an atomic, and the count is checked on the main thread
    // after join. All gtest assertions stay on the main thread.
    std::atomic<int> httpFailures{0};
    std::thread http([&] {
        for (int i = 1; i <= kRounds; ++i) {
            const HttpReply reply =
                post(R"({"cmd":"ControllerSetOffsetX","offset_x":)" + std::to_string(i) + "}");
            if (reply.status != 200) ++httpFailures;
        }
    });
    for (int i = 0; i < kRounds; ++i) {
        // The payload is one byte holding i % 6. Code 0 is what each answer must carry.
        const auto answer = ask(fromApp(kSetSpeedMode, std::string(1, static_cast<char>(i % 6))));
        EXPECT_EQ(answer.code, 0);
    }
    // Sets speed 3 as the last command-set write. Its answer is not checked; the document and file
    // checks below show that it was applied.
    ask(fromApp(kSetSpeedMode, std::string(1, '\x03')));
    // Join waits for the HTTP thread's last post, so both writers have finished before anything is
    // read.
    http.join();
    EXPECT_EQ(httpFailures.load(), 0);
    const auto doc = controller();
    EXPECT_EQ(doc.value("speed_mode", ""), "CONTROLLER_SPEED_MODE_FAST");
    // The offset read back as a double must equal the integer 40 exactly, so neither writer's last
    // change was lost to the other.
    EXPECT_EQ(doc["human_controller"].value("offset_x", 0.0), kRounds);
    const auto stored = storedSettings(true).controller_options();
    EXPECT_EQ(stored.speed_mode().value(), 3);
    // The file must hold both writers' last values too, not only the service's memory.
    EXPECT_FLOAT_EQ(stored.human_controller().offset_x(), kRounds);
}

// ---- region views -------------------------------------------------------------

TEST_F(OptionViewTest, RegionViewsAreListedAddedAndNamedInBase64) {
    // Unlike accept, an empty list still answers 200 with a JSON body: an empty "id" array,
    // indented by two.
    const HttpReply empty = post(R"({"cmd":"ControllerRegionViewListId"})");
    EXPECT_EQ(empty.status, 200);
    EXPECT_EQ(empty.header("content-type"), "application/json; charset=utf-8");
    EXPECT_EQ(empty.body, "{\n  \"id\": []\n}");
    const HttpReply none = post(R"({"cmd":"ControllerRegionViewGetAllPresets"})");
    EXPECT_EQ(none.status, 200);
    EXPECT_EQ(none.body, "{\n  \"presets\": []\n}");

    // The name sent here as plain text is answered Base64-encoded, both by GetPresetName and
    // inside GetPreset.
    accept(
        R"({"cmd":"ControllerRegionViewAddPreset","id":7,"name":"abc","pan":10,"pitch":5,"roll":0,"ratio":1})");
    const HttpReply name = post(R"({"cmd":"ControllerRegionViewGetPresetName","id":7})");
    EXPECT_EQ(name.status, 200);
    // The name reply is bare Base64 text, not a quoted JSON string, although its media type says
    // JSON.
    EXPECT_EQ(name.body, "YWJj");
    EXPECT_EQ(name.header("content-type"), "application/json; charset=utf-8");

    // The id is sent as the string "7". Integer members take a string of digits, as elsewhere.
    const HttpReply got = post(R"({"cmd":"ControllerRegionViewGetPreset","id":"7"})");
    EXPECT_EQ(got.status, 200);
    EXPECT_EQ(got.header("content-type"), "application/json; charset=utf-8");
    // Keys in order, two spaces of indent, the ratio's centred window.
    EXPECT_EQ(got.body,
              "{\n  \"alpha\": 1.0,\n  \"base_pitch\": 0.0,\n  \"cx\": 0.5,\n  \"cy\": 0.5,\n"
              "  \"gimbal_degree_as_euler\": false,\n  \"id\": 7,\n  \"name\": \"YWJj\",\n  \"pan\": 10.0,\n"
              "  \"pitch\": 5.0,\n  \"ratio\": 1.0,\n  \"roll\": 0.0\n}");

    // Only an id: the name is the id's text, the angles the gimbal's.
    const auto angles = gimbal->angles();
    accept(R"({"cmd":"ControllerRegionViewAddPreset","id":-12})");
    const HttpReply bare = post(R"({"cmd":"ControllerRegionViewGetPreset","id":-12})");
    ASSERT_EQ(bare.status, 200);
    const auto view = nlohmann::json::parse(bare.body);
    // The name is the Base64 of the id's text, including its minus sign.
    EXPECT_EQ(view.value("name", ""), "LTEy");
    EXPECT_NEAR(view.value("pan", 1e9), angles.yaw, 0.5);
    EXPECT_NEAR(view.value("pitch", 1e9), angles.pitch, 0.5);
    EXPECT_EQ(view.value("ratio", 0.0), 1.0);
    EXPECT_EQ(view.value("cx", 0.0), 0.5);
    EXPECT_EQ(view.value("alpha", 0.0), 1.0);

    // GetAllPresets lists views in the order they were added. The first is the named one, and the
    // second equals what GetPreset returned for -12.
    const HttpReply all = post(R"({"cmd":"ControllerRegionViewGetAllPresets"})");
    ASSERT_EQ(all.status, 200);
    const auto presets = nlohmann::json::parse(all.body).at("presets");
    ASSERT_EQ(presets.size(), 2u);
    EXPECT_EQ(presets[0].value("name", ""), "YWJj");
    EXPECT_EQ(presets[1], view);
    // The options document shows the same views.
    EXPECT_EQ(controller()["human_controller"]["untracked_views"].size(), 2u);
}

// The list keeps its order: an add of an existing id keeps its place, a
// remove closes the gap; what is not there is answered "id not exists.",
// except by update.
TEST_F(OptionViewTest, RegionViewListKeepsItsOrder) {
    // Three views holding only an id each, added in order 1, 2, 3, as the starting list.
    for (int id : {1, 2, 3})
        accept(R"({"cmd":"ControllerRegionViewAddPreset","id":)" + std::to_string(id) + "}");
    // Every call re-reads the list through the command interface and expects a 200.
    const auto ids = [&] {
        const HttpReply reply = post(R"({"cmd":"ControllerRegionViewListId"})");
        EXPECT_EQ(reply.status, 200);
        return nlohmann::json::parse(reply.body).at("id").get<std::vector<int>>();
    };
    // Reads one view's pan, with 1e9 returned if the key is missing. It is used only on ids that
    // exist, since an error body is not JSON and would not parse.
    const auto panOf = [&](int id) {
        const HttpReply reply =
            post(R"({"cmd":"ControllerRegionViewGetPreset","id":)" + std::to_string(id) + "}");
        return nlohmann::json::parse(reply.body).value("pan", 1e9);
    };
    // Adding id 2 again replaces that view in place. The list order stays 1, 2, 3, and only id 2's
    // pan changes, to -20.
    accept(R"({"cmd":"ControllerRegionViewAddPreset","id":2,"pan":-20})");
    EXPECT_EQ(ids(), (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(panOf(2), -20.0);
    accept(R"({"cmd":"ControllerRegionViewUpdatePreset","id":3,"pan":30.5})");
    EXPECT_EQ(panOf(3), 30.5);
    // A non-ASCII name is taken, and the name reader answers its bytes in Base64.
    accept(R"({"cmd":"ControllerRegionViewRenamePreset","id":3,"name":"é"})");
    EXPECT_EQ(post(R"({"cmd":"ControllerRegionViewGetPresetName","id":3})").body, "w6k=");
    // Removing the middle id closes the gap, so the list becomes 1, 3.
    accept(R"({"cmd":"ControllerRegionViewRemovePreset","id":2})");
    EXPECT_EQ(ids(), (std::vector<int>{1, 3}));

    struct Case {
        const char* body;
        int status;
        const char* answer;
    };
    // Update of a missing id answers 200 with no body, while the other readers and writers answer
    // "id not exists.". In the two "abc" cases, pan's error is answered whether pan comes before
    // or after the other member in the body. This shows members are read in a fixed order, pan
    // before pitch and cx, not in the body's order.
    const Case kCases[] = {
        {R"({"cmd":"ControllerRegionViewRemovePreset","id":2})", 400, "id not exists."},
        {R"({"cmd":"ControllerRegionViewGetPreset","id":2})", 400, "id not exists."},
        {R"({"cmd":"ControllerRegionViewGetPresetName","id":2})", 400, "id not exists."},
        {R"({"cmd":"ControllerRegionViewRenamePreset","id":2,"name":"x"})", 400, "id not exists."},
        {R"({"cmd":"ControllerRegionViewUpdatePreset","id":2,"pan":1})", 200, ""},
        // Member failures: the first failing member decides, nothing is stored.
        {R"({"cmd":"ControllerRegionViewAddPreset","pan":1})", 400, "id not found"},
        {R"({"cmd":"ControllerRegionViewAddPreset","id":7.5})", 400, "data parse error for field id"},
        {R"({"cmd":"ControllerRegionViewAddPreset","id":true})", 400, "data parse error for field id"},
        {R"({"cmd":"ControllerRegionViewAddPreset","id":8,"gimbal_degree_as_euler":1})", 400,
         "data parse error for field gimbal_degree_as_euler"},
        {R"({"cmd":"ControllerRegionViewAddPreset","id":8,"pan":"abc","pitch":null})", 400,
         "cannot convert abc"},
        {R"({"cmd":"ControllerRegionViewAddPreset","id":8,"cx":null,"pan":"abc"})", 400,
         "cannot convert abc"},
        {R"({"cmd":"ControllerRegionViewAddPreset","id":8,"base_pitch":[]})", 400,
         "data parse error for field base_pitch"},
        {R"({"cmd":"ControllerRegionViewAddPreset","id":8,"name":5})", 400,
         "data parse error for field name"},
        {R"({"cmd":"ControllerRegionViewUpdatePreset","id":1,"alpha":{}})", 400,
         "data parse error for field alpha"},
        {R"({"cmd":"ControllerRegionViewRenamePreset","id":1})", 400, "name not found"},
        {R"({"cmd":"ControllerRegionViewRenamePreset","id":1,"name":null})", 400,
         "data parse error for field name"},
        {R"({"cmd":"ControllerRegionViewRemovePreset"})", 400, "id not found"},
        {R"({"cmd":"ControllerRegionViewGetPreset","id":"x"})", 400, "cannot convert x"},
    };
    // One snapshot covers every case. It shows that the update of the missing id 2, although
    // answered 200, changed nothing.
    const nlohmann::json before = options();
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.body);
        const HttpReply reply = post(c.body);
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.body, c.answer);
    }
    EXPECT_EQ(options(), before);
    // The list is still 1, 3: the update did not add the missing id.
    EXPECT_EQ(ids(), (std::vector<int>{1, 3}));
}

// ---- bounds on stored views --------------------------------------------------

// The first `length` bytes of "abcabc...": 255 of them are "YWJj" 85 times in Base64.
std::string nameOf(size_t length) {
    // Repeats "abc" until long enough, then cuts to length. For 256 that is 86 repetitions, 258
    // bytes, cut to 256. Because 255 is a multiple of 3, a 255-byte name is exactly 85 whole
    // repetitions, which the Base64 check at the end relies on.
    std::string name;
    while (name.size() < length) name += "abc";
    return name.substr(0, length);
}

// Each list of stored views takes 255 views; a 256th is refused and nothing
// is stored, while a view already there can still be replaced.
TEST_F(OptionViewTest, EachListOfStoredViewsStopsAt255) {
    // add is the command name, full is the refusal text for that list, and size re-reads the
    // list's length from the options document on every call.
    struct List {
        const char* add;
        const char* full;
        std::function<size_t()> size;
    };
    const List lists[] = {
        {"ControllerRegionViewAddPreset", "region view list full.",
         [&] { return controller()["human_controller"]["untracked_views"].size(); }},
        {"GimbalAddPreset", "preset list full.",
         [&] { return options()["gimbal_option"]["preset_views"].size(); }},
    };
    for (const auto& list : lists) {
        SCOPED_TRACE(list.add);
        const auto add = [&](int id) {
            return std::string(R"({"cmd":")") + list.add + R"(","id":)" + std::to_string(id) + "}";
        };
        // Ids 1 to 255 fill the list, one accepted add each.
        for (int id = 1; id <= 255; ++id) accept(add(id));
        ASSERT_EQ(list.size(), 255u);
        // The 256th add answers the list's own full text and changes nothing, as expectRefused
        // checks.
        expectRefused({{add(256), list.full}});
        // Re-adding id 255 with a pan is accepted at full size, because it replaces a view rather
        // than adding one. The size stays 255.
        accept(std::string(R"({"cmd":")") + list.add + R"(","id":255,"pan":5})");
        EXPECT_EQ(list.size(), 255u);
    }
    // After both loops the file holds 255 views in each list. The region list sits under the human
    // controller item, the presets under the gimbal options.
    const auto stored = storedSettings(true);
    EXPECT_EQ(stored.controller_options().human_controller().untracked_views_size(), 255);
    EXPECT_EQ(stored.gimbal_options().preset_views_size(), 255);
}

// Every command that reads a name takes one of 255 bytes and refuses a longer
// one with 400, storing nothing, whether or not the id is there.
TEST_F(OptionViewTest, ANameOfMoreThan255BytesIsRefused) {
    // Each list gets a view with id 1, so updates and renames have a target. Id 9 has none, yet
    // its long rename answers "name too long." rather than "id not exists.", so the length is
    // checked before the id.
    accept(R"({"cmd":"ControllerRegionViewAddPreset","id":1})");
    accept(R"({"cmd":"GimbalAddPreset","id":1})");
    struct Case {
        const char* cmd;
        int id;
        size_t length;
        int status;
    };
    // 256 bytes are refused and 255 accepted, for every command that reads a name. The 700 KiB
    // name is refused with the same answer as one byte over the bound.
    const Case kCases[] = {
        {"ControllerRegionViewAddPreset", 2, 256, 400},
        {"ControllerRegionViewUpdatePreset", 1, 256, 400},
        {"ControllerRegionViewRenamePreset", 1, 256, 400},
        {"ControllerRegionViewRenamePreset", 9, 256, 400},
        {"GimbalAddPreset", 2, 256, 400},
        {"GimbalUpdatePreset", 1, 256, 400},
        {"GimbalRenamePreset", 1, 256, 400},
        {"GimbalRenamePreset", 1, 700 * 1024, 400},
        {"ControllerRegionViewAddPreset", 2, 255, 200},
        {"ControllerRegionViewRenamePreset", 1, 255, 200},
        {"GimbalAddPreset", 2, 255, 200},
        {"GimbalRenamePreset", 1, 255, 200},
    };
    for (const auto& c : kCases) {
        const std::string body = std::string(R"({"cmd":")") + c.cmd + R"(","id":)" + std::to_string(c.id) +
                                 R"(,"name":")" + nameOf(c.length) + "\"}";
        SCOPED_TRACE(std::string(c.cmd) + " " + std::to_string(c.length));
        // A snapshot is taken before each case. It is compared only on refusals; accepted cases
        // skip the checks after the status.
        const nlohmann::json before = options();
        const HttpReply reply = post(body);
        EXPECT_EQ(reply.status, c.status);
        if (c.status == 200) continue;
        EXPECT_EQ(reply.body, "name too long.");
        EXPECT_EQ(options(), before);
    }
    // 85 copies of the Base64 of one "abc": the encoding of a 255-byte name from nameOf.
    std::string longest;
    for (int i = 0; i < 85; ++i) longest += "YWJj";
    // Each list now holds id 1, renamed with 255 bytes, and id 2, added with 255 bytes, so both
    // views carry the longest name.
    for (const auto& views :
         {controller()["human_controller"]["untracked_views"], options()["gimbal_option"]["preset_views"]}) {
        ASSERT_EQ(views.size(), 2u);
        for (const auto& view : views) EXPECT_EQ(view.value("name", ""), longest);
    }
}

// ---- the feature options ------------------------------------------------------

// Every command changes its own option field, read from its own member: the
// re-identification and hand-pose switches read "enable", the face switch
// "master_enable". A switch is turned to the other side of what it was.
TEST_F(OptionViewTest, EachFeatureCommandChangesItsOwnField) {
    // sent is the value posted. Null marks a switch, for which the test sends the opposite of the
    // current boolean. shown is what the document shows, with null meaning the value sent.
    struct Case {
        const char* cmd;
        const char* member;
        const char* pointer;  // in the options document
        nlohmann::json sent;  // null: the opposite of the switch's value
        nlohmann::json shown;
        const char* logged;
    };
    // Number members take strings and exponents: "-12" shows as -12.0, and 1e3 shows as 1000.0 and
    // logs as "1000". Negative speeds and reset times are kept as sent.
    const Case kCases[] = {
        {"WhiteBoardSetDrcEnabled", "drc_enabled", "/whiteboard_option/drc_enable", nullptr, nullptr,
         "drc_enabled: "},
        {"DesktopViewSetDrcEnabled", "drc_enabled", "/desktop_view_option/drc_enable", nullptr, nullptr,
         "drc_enabled: "},
        {"LookdownViewSetHandTrackingEnabled", "hand_tracking_enabled",
         "/lookdown_view_option/hand_tracking_enable", nullptr, nullptr, "hand_tracking_enabled: "},
        // No ordering: a minimum above its maximum is kept.
        {"HandTrackingSetPanLimitMin", "pan_limit_min", "/hand_tracking_option/pan_limit_min", 50, 50.0,
         "pan_limit_min: 50"},
        {"HandTrackingSetPanLimitMax", "pan_limit_max", "/hand_tracking_option/pan_limit_max", -60.5, -60.5,
         "pan_limit_max: -60.5"},
        {"HandTrackingSetPitchLimitMin", "pitch_limit_min", "/hand_tracking_option/pitch_limit_min", "-12",
         -12.0, "pitch_limit_min: -12"},
        {"HandTrackingSetPitchLimitMax", "pitch_limit_max", "/hand_tracking_option/pitch_limit_max", 1e3,
         1000.0, "pitch_limit_max: 1000"},
        {"HandTrackingSetLeftOrRightHand", "left_or_right", "/hand_tracking_option/left_hand", nullptr,
         nullptr, "left_or_right: "},
        {"HandTrackingSetTrackingSpeed", "tracking_speed", "/hand_tracking_option/tracking_speed", -2, -2,
         "tracking_speed: -2"},
        {"HandTrackingSetPanEnabled", "pan_enable", "/hand_tracking_option/pan_enable", nullptr, nullptr,
         "pan_enable: "},
        {"HandTrackingSetPitchEnabled", "pitch_enable", "/hand_tracking_option/pitch_enable", nullptr,
         nullptr, "pitch_enable: "},
        {"HandTrackingSetSecondsForReset", "seconds_for_reset",
         "/hand_tracking_option/outside_seconds_for_reset", 7.25, 7.25, "seconds_for_reset: 7.25"},
        {"FaceSetMasterEnabled", "master_enable", "/face_option/master_enable", nullptr, nullptr,
         "master_enable: "},
        {"ReIDSetEnabled", "enable", "/reid_option/enable", nullptr, nullptr, "enable: "},
        {"HandposeSetEnabled", "enable", "/handpose_option/enable", nullptr, nullptr, "enable: "},
        {"HandposeSetTargetSelEnabled", "enable", "/handpose_option/enable_target_selection", nullptr,
         nullptr, "enable: "},
        {"HandposeSetZoomEnabled", "enable", "/handpose_option/enable_zoom", nullptr, nullptr, "enable: "},
        {"HandposeSetRecordEnabled", "enable", "/handpose_option/enable_record", nullptr, nullptr,
         "enable: "},
        {"HandposeSetZoomingRatio", "ratio", "/handpose_option/handpose_zoom_ratio", 2.5, 2.5, "ratio: 2.5"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.cmd);
        nlohmann::json expected = options();
        const nlohmann::json::json_pointer at(c.pointer);
        // For a switch, the value sent is read from the document just before the post, so every
        // run flips it whichever way it started. For example, drc_enable false leads to sending
        // true, expecting true, and waiting for "drc_enabled: true".
        const nlohmann::json value = c.sent.is_null() ? nlohmann::json(!expected[at].get<bool>()) : c.sent;
        expected[at] = c.shown.is_null() ? value : c.shown;
        // The body holds only "cmd" and the command's own member, so no other member can explain
        // the change.
        accept(nlohmann::json{{"cmd", c.cmd}, {c.member, value}}.dump());
        // The whole document is compared, so a command that also changed a neighbouring field
        // fails.
        EXPECT_EQ(options(), expected);
        std::string line = c.logged;
        // A boolean's log line is completed here with its value. Numbers already carry theirs in
        // logged, printed without trailing zeros.
        if (value.is_boolean()) line += value.get<bool>() ? "true" : "false";
        EXPECT_TRUE(service->waitForOutput(line, kAnswerMs)) << line;
    }
    // A switch's member is its own: the neighbour's name is not found.
    struct WrongMember {
        const char* cmd;
        const char* member;  // sent instead of the command's own
        const char* answer;
    };
    // Each command gets a neighbour's member, with true as its value, and must answer its own
    // member's "not found" text.
    const WrongMember kWrongMembers[] = {
        {"FaceSetMasterEnabled", "enable", "master_enable not found"},
        {"ReIDSetEnabled", "master_enable", "enable not found"},
        {"HandposeSetZoomEnabled", "enable_zoom", "enable not found"},
        {"LookdownViewSetHandTrackingEnabled", "hand_tracking_enable", "hand_tracking_enabled not found"},
    };
    const nlohmann::json before = options();
    for (const auto& c : kWrongMembers) {
        SCOPED_TRACE(c.cmd);
        const HttpReply reply = post(nlohmann::json{{"cmd", c.cmd}, {c.member, true}}.dump());
        EXPECT_EQ(reply.status, 400);
        EXPECT_EQ(reply.body, c.answer);
    }
    // No wrong-member command changed any option.
    EXPECT_EQ(options(), before);
}

// What the HTTP interface stores is what the command set reads back, for the
// orientation in use; the other orientation keeps its value, also for the
// gestures, which the command set stores for both.
TEST_F(OptionViewTest, AValueSetOverHttpIsWhatTheCommandSetReads) {
    // Command numbers of the binary set. Their answers' payload is one byte, compared as hex text.
    constexpr int kGetDrcEnabled = 98;
    constexpr int kGetLeftOrRight = 138;
    // The other orientation's record is taken before any change, to compare after both rounds.
    const auto other = storedSettings(false);
    // Round true then round false, so each field takes two different values. The reads must follow
    // each change, not just an initial state.
    for (const bool on : {true, false}) {
        SCOPED_TRACE(on);
        const std::string flag = on ? "true" : "false";
        accept(R"({"cmd":"WhiteBoardSetDrcEnabled","drc_enabled":)" + flag + "}");
        // The command set reads "01" just after HTTP set the switch on and "00" after it set it
        // off. It reads the same value, with no delay.
        EXPECT_EQ(hexOf(ask(fromApp(kGetDrcEnabled)).payload), on ? "01" : "00");
        EXPECT_EQ(storedSettings(true).whiteboard_options().drc_enable().value(), on);
        accept(R"({"cmd":"HandTrackingSetLeftOrRightHand","left_or_right":)" + flag + "}");
        EXPECT_EQ(hexOf(ask(fromApp(kGetLeftOrRight)).payload), on ? "01" : "00");
        EXPECT_EQ(storedSettings(true).hand_tracking_options().left_hand().value(), on);
        accept(R"({"cmd":"HandposeSetZoomingRatio","ratio":)" + std::string(on ? "3.5" : "4.5") + "}");
        EXPECT_FLOAT_EQ(storedSettings(true).handpose_options().handpose_zoom_ratio().value(),
                        on ? 3.5f : 4.5f);
    }
    // Read again after both rounds, so any write to the other orientation during them would show
    // here.
    const auto now = storedSettings(false);
    // Whiteboard and hand tracking must be unchanged byte for byte in the other orientation.
    EXPECT_EQ(now.whiteboard_options().SerializeAsString(), other.whiteboard_options().SerializeAsString());
    EXPECT_EQ(now.hand_tracking_options().SerializeAsString(),
              other.hand_tracking_options().SerializeAsString());
    // (A map's bytes come in no fixed order: the field is compared.)
    EXPECT_EQ(now.handpose_options().handpose_zoom_ratio().value(),
              other.handpose_options().handpose_zoom_ratio().value());
}

TEST_F(OptionViewTest, ActionTypeAddsOrReplacesOneEntry) {
    // The map is keyed by gesture type name, and each value is an action name.
    const auto actions = [&] { return options()["handpose_option"]["action_map"]; };
    nlohmann::json expected = actions();
    ASSERT_TRUE(expected.contains("HANDPOSE_TYPE_OK")) << expected.dump();
    // The action is sent as the string "3", which converts. Only the entry for type 1,
    // HANDPOSE_TYPE_OK, changes; the rest of the map must stay as it was.
    accept(R"({"cmd":"HandposeSetActionType","type":1,"action":"3"})");
    expected["HANDPOSE_TYPE_OK"] = "HANDPOSE_ACTION_RECORD";
    EXPECT_EQ(actions(), expected);
    EXPECT_TRUE(service->waitForOutput("type: 1, action: 3", kAnswerMs));
    // A type with no name yet is added; an action with no name is kept.
    accept(R"({"cmd":"HandposeSetActionType","action":-4,"type":"77"})");
    expected["Unknown Handpose Type(77)"] = "Unknown Action Type(-4)";
    EXPECT_EQ(actions(), expected);
    EXPECT_TRUE(service->waitForOutput("type: 77, action: -4", kAnswerMs));

    expectRefused({
        {R"({"cmd":"HandposeSetActionType","action":2})", "type not found"},
        {R"({"cmd":"HandposeSetActionType"})", "type not found"},
        {R"({"cmd":"HandposeSetActionType","type":2})", "action not found"},
        // "type" is read wholly before "action" is looked at.
        {R"({"cmd":"HandposeSetActionType","type":2.5})", "data parse error for field type"},
        {R"({"cmd":"HandposeSetActionType","type":"z","action":2})", "cannot convert z"},
        {R"({"cmd":"HandposeSetActionType","type":2,"action":null})", "data parse error for field action"},
    });
    // Besides expectRefused's own check, the map still holds exactly the two entries set above.
    EXPECT_EQ(actions(), expected);
}

// The two views: no id, no name; every member optional; the whole view,
// actions included, replaced by a repaired one.
TEST_F(OptionViewTest, PresetViewsAreBuiltFromOptionalMembers) {
    // Read before the posts, so the default view is compared with where the gimbal stood.
    const auto angles = gimbal->angles();
    for (const char* cmd : {"DesktopViewSetPresetView", "HandTrackingSetPresetView"}) {
        SCOPED_TRACE(cmd);
        // The document key for each command's view. Both views are put through the same checks.
        const std::string option =
            std::string(cmd) == "DesktopViewSetPresetView" ? "desktop_view_option" : "hand_tracking_option";
        // A bare command builds the whole view from defaults: id -1, an empty name, the gimbal's
        // angles, no zoom, the whole picture and the actions reset.
        accept(nlohmann::json{{"cmd", cmd}}.dump());
        auto view = options()[option]["view"];
        EXPECT_EQ(view.value("id", 0), -1);
        EXPECT_EQ(view.value("name", "x"), "");
        expectDefaultViewAt(view, angles);

        // id 9 and name "n" are sent but dropped; the view keeps id -1 and an empty name. "-8"
        // converts to a number. The flag sent as true shows in the document as the string "true".
        accept(nlohmann::json{
            {"cmd", cmd},
            {"pan", 12},
            {"pitch", "-8"},
            {"roll", 1},
            {"ratio", 2},
            {"base_pitch", 30},
            {"gimbal_degree_as_euler", true},
            {"id", 9},
            {"name",
             "n"}}.dump());
        view = options()[option]["view"];
        EXPECT_EQ(view.value("id", 0), -1);
        EXPECT_EQ(view.value("name", "x"), "");
        EXPECT_EQ(view.value("pan", 0.0), 12.0);
        EXPECT_EQ(view.value("pitch", 0.0), -8.0);
        EXPECT_EQ(view.value("base_pitch", 0.0), 30.0);
        EXPECT_EQ(view.value("gimbal_degree_as_euler", ""), "true");

        // A refused member stores nothing.
        const nlohmann::json before = options();
        struct Case {
            nlohmann::json body;
            const char* answer;
        };
        // Each body fails on one member. A null ratio fails even beside a valid pan, and a
        // one-element array fails for cy just as an object would.
        const Case kCases[] = {
            {{{"cmd", cmd}, {"pan", "abc"}}, "cannot convert abc"},
            {{{"cmd", cmd}, {"ratio", nullptr}, {"pan", 3}}, "data parse error for field ratio"},
            {{{"cmd", cmd}, {"gimbal_degree_as_euler", "maybe"}}, "cannot convert maybe"},
            {{{"cmd", cmd}, {"alpha", true}}, "data parse error for field alpha"},
            {{{"cmd", cmd}, {"cy", {1}}}, "data parse error for field cy"},
        };
        for (const auto& c : kCases) {
            SCOPED_TRACE(c.body.dump());
            const HttpReply reply = post(c.body.dump());
            EXPECT_EQ(reply.status, 400);
            EXPECT_EQ(reply.body, c.answer);
        }
        EXPECT_EQ(options(), before);
    }
}

TEST_F(OptionViewTest, AFeatureMemberThatFailsStoresNothing) {
    // Boolean readers refuse 0 and null as data errors, but try to convert a string, so "left"
    // answers "cannot convert left". Integer readers refuse 2.5. A member under a shortened name
    // is not found.
    expectRefused({
        {R"({"cmd":"WhiteBoardSetDrcEnabled"})", "drc_enabled not found"},
        {R"({"cmd":"WhiteBoardSetDrcEnabled","drc_enabled":0})", "data parse error for field drc_enabled"},
        {R"({"cmd":"DesktopViewSetDrcEnabled","drc_enabled":null})",
         "data parse error for field drc_enabled"},
        {R"({"cmd":"HandTrackingSetTrackingSpeed","tracking_speed":2.5})",
         "data parse error for field tracking_speed"},
        {R"({"cmd":"HandTrackingSetPanLimitMin","pan_limit_min":"left"})", "cannot convert left"},
        {R"({"cmd":"HandTrackingSetSecondsForReset","seconds":3})", "seconds_for_reset not found"},
        {R"({"cmd":"HandTrackingSetLeftOrRightHand","left_or_right":"left"})", "cannot convert left"},
        {R"({"cmd":"FaceSetMasterEnabled","master_enable":[]})", "data parse error for field master_enable"},
        {R"({"cmd":"HandposeSetZoomingRatio","ratio":false})", "data parse error for field ratio"},
    });
    // A string of digits is taken by the integer tracking speed, and the value reaches both the
    // document and the file.
    accept(R"({"cmd":"HandTrackingSetTrackingSpeed","tracking_speed":"3"})");
    EXPECT_EQ(options()["hand_tracking_option"].value("tracking_speed", 0), 3);
    EXPECT_EQ(storedSettings(true).hand_tracking_options().tracking_speed().value(), 3);
}

// ---- auto framing and the gimbal's presets ------------------------------------

TEST_F(OptionViewTest, AutoFramingCommandsStoreTheirFieldUnchecked) {
    // field is the key under auto_framing_option. shown is the value after conversion.
    struct Case {
        const char* body;
        const char* field;
        nlohmann::json shown;
        const char* logged;
    };
    // Values are stored as sent, with no range checks: a work mode of -1 and a crop ratio of -2
    // are kept. "1e1" as a string converts to 10 and logs as "10".
    const Case kCases[] = {
        {R"({"cmd":"AutoFramingSetWorkmode","work_mode":"3"})", "work_mode", 3, "work_mode: 3"},
        {R"({"cmd":"AutoFramingSetWorkmode","work_mode":-1})", "work_mode", -1, "work_mode: -1"},
        {R"({"cmd":"AutoFramingSetMaxCropRatio","max_crop_ratio":-2.0})", "max_crop_ratio", -2.0,
         "max_crop_ratio: -2"},
        // The context scale is the padding factor, not its minimum.
        {R"({"cmd":"AutoFramingSetCtxScale","ctx_padding_factor":1.5})", "ctx_padding_factor", 1.5,
         "ctx_padding_factor: 1.5"},
        {R"({"cmd":"AutoFramingSetRefX","x_ref":0.25})", "x_ref", 0.25, "x_ref: 0.25"},
        {R"({"cmd":"AutoFramingSetRefY","y_ref":"1e1"})", "y_ref", 10.0, "y_ref: 10"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.body);
        nlohmann::json expected = options();
        // Only the one field is replaced, so the whole-document comparison catches changes
        // elsewhere.
        expected["auto_framing_option"][c.field] = c.shown;
        accept(c.body);
        EXPECT_EQ(options(), expected);
        EXPECT_TRUE(service->waitForOutput(c.logged, kAnswerMs)) << c.logged;
    }
    // The float fields on disk hold the last value each case wrote.
    const auto stored = storedSettings(true).auto_framing_options();
    EXPECT_FLOAT_EQ(stored.max_crop_ratio().value(), -2.0f);
    EXPECT_FLOAT_EQ(stored.ctx_padding_factor().value(), 1.5f);
    EXPECT_FLOAT_EQ(stored.y_ref().value(), 10.0f);
}

TEST_F(OptionViewTest, AGimbalMemberThatFailsStoresNothing) {
    // A preset with id 1 exists, so update and rename cases have a target and can fail only on
    // their member.
    accept(R"({"cmd":"GimbalAddPreset","id":1,"pan":10})");
    expectRefused({
        {R"({"cmd":"AutoFramingSetWorkmode","work_mode":1.5})", "data parse error for field work_mode"},
        {R"({"cmd":"AutoFramingSetMaxCropRatio"})", "max_crop_ratio not found"},
        {R"({"cmd":"AutoFramingSetCtxScale","ctx_scale":1})", "ctx_padding_factor not found"},
        {R"({"cmd":"AutoFramingSetRefX"})", "x_ref not found"},
        {R"({"cmd":"AutoFramingSetRefX","x_ref":"left"})", "cannot convert left"},
        {R"({"cmd":"AutoFramingSetRefY","y_ref":null})", "data parse error for field y_ref"},
        {R"({"cmd":"GimbalAddPreset","pan":10})", "id not found"},
        {R"({"cmd":"GimbalAddPreset","id":2,"pitch":"up"})", "cannot convert up"},
        {R"({"cmd":"GimbalAddPreset","id":2,"name":["a"]})", "data parse error for field name"},
        {R"({"cmd":"GimbalUpdatePreset","id":1,"roll":true})", "data parse error for field roll"},
        {R"({"cmd":"GimbalUpdatePreset","id":1.0})", "data parse error for field id"},
        {R"({"cmd":"GimbalSetInitPreset","ratio":[1]})", "data parse error for field ratio"},
        {R"({"cmd":"GimbalSetInitPreset","gimbal_degree_as_euler":1})",
         "data parse error for field gimbal_degree_as_euler"},
        {R"({"cmd":"GimbalRemovePreset"})", "id not found"},
        {R"({"cmd":"GimbalTriggerPreset","id":"x"})", "cannot convert x"},
        {R"({"cmd":"GimbalRenamePreset","id":1,"name":7})", "data parse error for field name"},
        {R"({"cmd":"GimbalRenamePreset","name":"a"})", "id not found"},
    });
    // No refused gimbal command got as far as disabling the gimbal controller for a move.
    EXPECT_EQ(service->output().find("Gimbal Controller is disabled."), std::string::npos);
}

// A preset from an id alone: named by the id's text in Base64, at the
// gimbal's angles, with no zoom and the whole picture, no camera actions.
TEST_F(OptionViewTest, GimbalPresetsAreAddedRenamedAndRemoved) {
    const auto angles = gimbal->angles();
    accept(R"({"cmd":"GimbalAddPreset","id":5})");
    // Re-reads the gimbal's preset list on every call.
    const auto presets = [&] { return options()["gimbal_option"]["preset_views"]; };
    ASSERT_EQ(presets().size(), 1u);
    auto view = presets()[0];
    EXPECT_EQ(view.value("id", 0), 5);
    // With no name given, the preset is named by the Base64 of the id's text.
    EXPECT_EQ(view.value("name", ""), "NQ==");
    expectDefaultViewAt(view, angles);

    // Whatever the operation made of it, every command answers 200; one of
    // an id no preset has changes nothing and runs no move.
    const nlohmann::json before = options();
    for (const char* body :
         {R"({"cmd":"GimbalRemovePreset","id":42})", R"({"cmd":"GimbalRenamePreset","id":42})",
          R"({"cmd":"GimbalUpdatePreset","id":42,"pan":3})", R"({"cmd":"GimbalTriggerPreset","id":42})"}) {
        // Rename of a missing id without a name still answers 200 here, where a region view rename
        // without a name answers "name not found".
        accept(body);
    }
    EXPECT_EQ(options(), before);
    // Triggering the missing id started no move, so the controller was never disabled.
    EXPECT_EQ(service->output().find("Gimbal Controller is disabled."), std::string::npos);

    accept(R"({"cmd":"GimbalRenamePreset","id":5,"name":"desk"})");
    EXPECT_EQ(presets()[0].value("name", ""), "ZGVzaw==");
    // A rename with no name goes back to the name made from the id, as an add of an id alone gets.
    accept(R"({"cmd":"GimbalRenamePreset","id":5})");
    EXPECT_EQ(presets()[0].value("name", ""), "NQ==");
    // An update changes only the members it carries: pan -33.5 and pitch 12.
    accept(R"({"cmd":"GimbalUpdatePreset","id":5,"pan":-33.5,"pitch":12})");
    view = presets()[0];
    EXPECT_EQ(view.value("pan", 0.0), -33.5);
    EXPECT_EQ(view.value("pitch", 0.0), 12.0);
    accept(R"({"cmd":"GimbalAddPreset","id":6,"name":"b","pan":1})");
    EXPECT_EQ(presets().size(), 2u);
    // Removing id 5 leaves only id 6, the preset added with the name "b", whose name is shown
    // encoded.
    accept(R"({"cmd":"GimbalRemovePreset","id":5})");
    ASSERT_EQ(presets().size(), 1u);
    EXPECT_EQ(presets()[0].value("name", ""), "Yg==");
    // The file matches the document: one preset left.
    EXPECT_EQ(storedSettings(true).gimbal_options().preset_views_size(), 1);
}

TEST_F(OptionViewTest, TheInitViewIsSetFromTheRequestOrReset) {
    // Re-reads the init view from the gimbal option on every call.
    const auto initView = [&] { return options()["gimbal_option"]["init_view"]; };
    // The id and name sent are dropped, leaving -1 and an empty name. The angles are taken, and
    // the actions are reset.
    accept(R"({"cmd":"GimbalSetInitPreset","pan":15,"pitch":-5,"roll":0,"ratio":1,"id":3,"name":"x"})");
    auto view = initView();
    EXPECT_EQ(view.value("id", 0), -1);
    EXPECT_EQ(view.value("name", "?"), "");
    EXPECT_EQ(view.value("pan", 0.0), 15.0);
    EXPECT_EQ(view.value("pitch", 0.0), -5.0);
    EXPECT_EQ(view["actions"].value("ai_tracker_type", 0), -2);
    // The set reaches the file for the orientation in use.
    EXPECT_FLOAT_EQ(storedSettings(true).gimbal_options().init_view().pan(), 15.0f);

    // Reset ignores its members: pan 15 is sent, yet every angle reads 0. Id becomes 0, unlike -1
    // after a set, and ratio and alpha are 1.
    accept(R"({"cmd":"GimbalResetInitPreset","pan":15})");
    view = initView();
    EXPECT_EQ(view.value("id", -1), 0);
    EXPECT_EQ(view.value("name", "?"), "");
    for (const char* key : {"pan", "pitch", "roll", "base_pitch"})
        EXPECT_EQ(view.value(key, 1.0), 0.0) << key;
    EXPECT_EQ(view.value("ratio", 0.0), 1.0);
    EXPECT_EQ(view.value("alpha", 0.0), 1.0);
}

// In the normal mode the trigger answers at once; the gimbal moves to the
// preset, and on arrival the controller steers again.
TEST_F(OptionViewTest, TriggerInNormalMovesTheGimbalToThePreset) {
    // Preset 9 at pan 20, far from the settled position, so reaching it is a clear change.
    accept(R"({"cmd":"GimbalAddPreset","id":9,"pan":20,"pitch":-4,"roll":0,"ratio":1})");
    // The trigger answers 200 at once, before the move. Arrival is polled on the simulated
    // gimbal's yaw, to within 1 of 20.
    accept(R"({"cmd":"GimbalTriggerPreset","id":9})");
    EXPECT_TRUE(eventually([&] { return std::abs(gimbal->angles().yaw - 20) < 1.0f; }, kAnswerMs));
    EXPECT_TRUE(service->waitForOutput("preset(9) has been reached.", kAnswerMs));
    EXPECT_TRUE(service->waitForOutput("Gimbal Controller is enabled.", kAnswerMs));
    // Captured after the controller is enabled again, so every line of the move is in it.
    const std::string out = service->output();
    EXPECT_EQ(out.find("shutdown task controller"), std::string::npos);
    // The move runs in this bracket: the command is logged, the controller is disabled, the preset
    // is reached, the work mode is set, then the controller is enabled again.
    expectInOrder(out, {"HTTP_OPTION_GIMBAL_TRIGGER_PRESET", "Gimbal Controller is disabled.",
                        "preset(9) has been reached.", "preset is reached, workmode is set by camera.",
                        "Gimbal Controller is enabled."});

    // The init view moves without the bracket.
    accept(R"({"cmd":"GimbalSetInitPreset","pan":-10,"pitch":0,"roll":0,"ratio":1})");
    accept(R"({"cmd":"GimbalTriggerInitPreset"})");
    // The yaw is within 1 of -10.
    EXPECT_TRUE(eventually([&] { return std::abs(gimbal->angles().yaw + 10) < 1.0f; }, kAnswerMs));
    // The init view reports reaching preset -1.
    EXPECT_TRUE(service->waitForOutput("preset(-1) has been reached.", kAnswerMs));
    // Only output after the first move is searched, so that move's bracket lines do not count. No
    // disable or enable line appears around the init move.
    const std::string after = service->output().substr(out.size());
    EXPECT_EQ(after.find("Gimbal Controller is"), std::string::npos);
}

// The gesture map holds no more types than its binary form carries; a type
// it has can still be changed.
TEST_F(OptionViewTest, TheGestureMapIsBounded) {
    // Counts the entries in the gesture map from a fresh GET.
    const auto count = [&] { return options()["handpose_option"]["action_map"].size(); };
    // New types from 100 upward are added until the map holds 255 entries. The bound of 400 stops
    // the loop if adds stop growing the map, since accept alone would let it spin.
    for (int type = 100; count() < 255; ++type) {
        ASSERT_LT(type, 400);
        accept(R"({"cmd":"HandposeSetActionType","type":)" + std::to_string(type) + R"(,"action":1})");
    }
    // A new type beyond 255 entries answers "action map full.", and the count stays 255.
    const HttpReply full = post(R"({"cmd":"HandposeSetActionType","type":9999,"action":1})");
    EXPECT_EQ(full.status, 400);
    EXPECT_EQ(full.body, "action map full.");
    EXPECT_EQ(count(), 255u);
    // An existing type can still be changed at full size: type 1 takes action 0, shown as
    // HANDPOSE_ACTION_NONE.
    accept(R"({"cmd":"HandposeSetActionType","type":1,"action":0})");
    EXPECT_EQ(options()["handpose_option"]["action_map"].value("HANDPOSE_TYPE_OK", ""),
              "HANDPOSE_ACTION_NONE");
}

}  // namespace
