// A flood of one failure line writes a bounded amount of log.
#include <gtest/gtest.h>

#include "kelo_core/Clock.h"
#include "kelo_core/LogLimit.h"
#include "support/LogCapture.h"

namespace {

void failOnce(int i) {
    LOG_LIMITED(ERROR) << "bad datagram " << i;
}

void otherFailure() {
    LOG_LIMITED(ERROR) << "other failure";
}

TEST(LogLimit, FloodIsCappedPerSecondWithOneSummaryLine) {
    timesource::ManualTime time;
    LogCapture log;
    for (int i = 0; i < 1000; ++i) failOnce(i);
    otherFailure();  // a different kind keeps its own budget
    EXPECT_EQ(log.find("bad datagram ").size(), static_cast<size_t>(LogLimiter::kLinesPerWindow));
    EXPECT_EQ(log.find("other failure").size(), 1u);
    EXPECT_TRUE(log.find("suppressed").empty());

    // While the flood lasts: one summary per second, then the next lines.
    time.advance_ms(1000);
    for (int i = 0; i < 1000; ++i) failOnce(i);
    const auto summary = log.find("suppressed 990 similar lines", google::GLOG_ERROR);
    EXPECT_EQ(summary.size(), 1u);
    EXPECT_EQ(log.find("bad datagram ").size(), 2u * LogLimiter::kLinesPerWindow);

    // After a quiet second with nothing held back, no summary is written.
    time.advance_ms(1000);
    failOnce(0);
    time.advance_ms(1000);
    log.clear();
    failOnce(1);
    EXPECT_TRUE(log.find("suppressed").empty());
    EXPECT_EQ(log.find("bad datagram 1").size(), 1u);
}

}  // namespace
