/*
 * Tests TargetChecker, a window of pass or fail results that reports not alive only once every
 * slot of a full window has failed. It also tests TargetMonitor, which builds one checker per rule
 * from ParamStore tunables and combines their verdicts and warnings. The params helper loads JSON
 * text and fails the test, showing the error, when it does not parse. The last test loads the
 * deployed landscape and portrait parameter files and checks that each rule has its keys and a
 * usable window.
 */
#include <gtest/gtest.h>

#include <string>

#include "UserInfo/TargetMonitor.h"
#include "kelo_core/Helper.h"
#include "kelo_util/ParamStore.h"
#include "support/LogCapture.h"

namespace {

ParamStore params(const std::string& text) {
    ParamStore store;
    std::string error;
    EXPECT_TRUE(store.load_text(text, error)) << error;
    return store;
}

// Window 3: two failures leave the checker alive, the third fails it, and a fourth keeps it
// failed. One pass breaks the run, so three more failures in a row are needed before it fails
// again.
TEST(TargetChecker, FailsOnlyAfterAFullWindowOfFailures) {
    struct Step {
        bool pass;
        bool alive;
    };
    const Step steps[] = {{false, true}, {false, true}, {false, false}, {false, false},
                          {true, true},  {false, true}, {false, true},  {false, false}};
    TargetChecker rule(true, 3);
    int i = 0;
    for (const auto& s : steps) {
        rule.update(s.pass);
        EXPECT_EQ(rule.alive(), s.alive) << "step " << i++;
    }
    // After a reset a full window is needed again.
    rule.reset();
    EXPECT_TRUE(rule.alive());
    rule.update(false);
    rule.update(false);
    EXPECT_TRUE(rule.alive());
    rule.update(false);
    EXPECT_FALSE(rule.alive());
}

// The loss score is the failed fraction of the window: 3 failures in a window of 4 give 0.75. An
// empty window gives 0, and the disabled checker gives 0 for the same results.
TEST(TargetChecker, LossScore) {
    TargetChecker enabled(true, 4), disabled(false, 4);
    EXPECT_EQ(enabled.loss_score(), 0.f);
    for (const bool pass : {true, false, false, false}) {
        enabled.update(pass);
        disabled.update(pass);
    }
    EXPECT_FLOAT_EQ(enabled.loss_score(), 0.75f);
    EXPECT_EQ(disabled.loss_score(), 0.f);
}

// A window of 0 or -3 logs one error at construction and another on resize, and it acts as a
// window of 1, so a single failure is enough and a single pass recovers.
TEST(TargetChecker, WindowBelowOneIsTakenAsOne) {
    for (const int window : {0, -3}) {
        LogCapture log;
        TargetChecker rule(true, window);
        EXPECT_EQ(log.find("below 1, taken as 1", google::GLOG_ERROR).size(), 1u);
        rule.update(false);
        EXPECT_FALSE(rule.alive());
        rule.update(true);
        EXPECT_TRUE(rule.alive());

        rule.resize(window);
        EXPECT_EQ(log.find("below 1, taken as 1", google::GLOG_ERROR).size(), 2u);
        rule.update(false);
        EXPECT_FALSE(rule.alive());
    }
}

// Enable values are truncated to integers, so 1.9 enables and 0.9 disables. TargetSize has no keys
// here and stays disabled. With no results yet, the monitor is alive.
TEST(TargetMonitor, BuiltFromTheTunables) {
    const TargetMonitor monitor(params(R"({
        "TargetMonitor_ScoreResponse_Enable": 1, "TargetMonitor_ScoreResponse_Size": 2,
        "TargetMonitor_TargetAspectRatio_Enable": 1.9, "TargetMonitor_TargetAspectRatio_Size": 1,
        "TargetMonitor_TargetAspectRatio_MinVal": 0.5, "TargetMonitor_TargetAspectRatio_MaxVal": 6,
        "TargetMonitor_PosDrift_Enable": 0.9, "TargetMonitor_PosDrift_Size": 1, "TargetMonitor_PosDrift_IsOR": 1,
        "TargetMonitor_RLC_Enable": 1, "TargetMonitor_RLC_Size": 1})"));
    EXPECT_TRUE(monitor.scoreResponse->enabled);
    EXPECT_TRUE(monitor.aspectRatio->enabled);
    EXPECT_FALSE(monitor.posDrift->enabled);  // truncated to 0
    EXPECT_TRUE(monitor.posDrift->isOR);
    EXPECT_FALSE(monitor.targetSize->enabled);
    EXPECT_EQ(monitor.aspectRatio->minVal, 0.5f);
    EXPECT_EQ(monitor.aspectRatio->maxVal, 6.f);
    EXPECT_TRUE(monitor.isAlive());
}

TEST(TargetMonitor, LogsEveryFailedRuleInOrder) {
    // No Enable key is given, so the rules stay disabled, yet their failures still decide isAlive.
    // RLC has a window of 2, so it needs two failures.
    TargetMonitor monitor(params(R"({"TargetMonitor_ScoreResponse_Size": 1,
        "TargetMonitor_TargetAspectRatio_Size": 1, "TargetMonitor_RLC_Size": 2})"));
    LogCapture log;
    monitor.regionLimit->update(false);
    monitor.scoreResponse->update(true);
    EXPECT_TRUE(monitor.isAlive());  // the region-limit window is not full yet
    // Failed in the reverse of the log order.
    monitor.regionLimit->update(false);
    monitor.aspectRatio->update(false);
    EXPECT_FALSE(monitor.isAlive());
    std::vector<std::string> warnings;
    // Only warnings are kept, so the list holds just the monitor's per-rule messages in its own
    // order.
    for (const auto& line : log.lines()) {
        if (line.severity == google::GLOG_WARNING) warnings.push_back(line.text);
    }
    EXPECT_EQ(warnings, (std::vector<std::string>{
                            "Target Validity Check Failed: Target Aspect Ratio Check failed.",
                            "Target Validity Check Failed: Target Region Limit Reached.",
                        }));
    EXPECT_EQ(monitor.loss_score(), 0.f);  // the rules are disabled

    // Reset empties every rule's window, so the full failures are forgotten.
    monitor.reset();
    EXPECT_TRUE(monitor.isAlive());
}

// The shipped tunables give every rule a window of at least one result.
TEST(TargetMonitor, ShippedTunablesHaveWindows) {
    // DEPLOY_DIR comes from the build. fetch_single defaults to 0.0, so a missing Size key also
    // fails the at-least-one check.
    for (const char* file : {"param_landscape.json", "param_portrait.json"}) {
        SCOPED_TRACE(file);
        const auto store = params(filebuffer::read(std::string(DEPLOY_DIR) + "/config/common/" + file));
        for (const char* rule :
             {"ScoreResponse", "TargetSize", "TargetAspectRatio", "TargetCovDetBoxes", "PosDrift", "RLC"}) {
            const std::string key = std::string("TargetMonitor_") + rule + "_Size";
            EXPECT_TRUE(store.contains(key)) << key;
            EXPECT_GE(store.fetch_single(key, 0.0), 1.0) << key;
            EXPECT_TRUE(store.contains(std::string("TargetMonitor_") + rule + "_Enable")) << rule;
        }
        LogCapture log;
        const TargetMonitor monitor(store);
        // A "taken as 1" error would mean that some window read from the file was below 1.
        EXPECT_FALSE(log.contains("taken as 1"));
        // An empty range would make every aspect ratio fail.
        EXPECT_LT(monitor.aspectRatio->minVal, monitor.aspectRatio->maxVal);
    }
}

}  // namespace
