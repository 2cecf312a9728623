// The AI status commands 1 to 10 as real packets from the simulator: the
// answers' descriptors, devices, SEQ, tokens and payloads, and the refusals.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "AIStatusFixture.h"
#include "Device/AIStatus.h"
#include "Device/WorkModeManager.h"
#include "Mix/commif.h"
#include "UserInfo/TargetGroup.h"
#include "kelo_core/EventPoller.h"
#include "support/LogCapture.h"

namespace {

// Cmdset that every command and answer in this file travels on; ask() and expectNoAnswer() match
// received packets on it.
constexpr int kCommandAiSet = 4;
constexpr int kCommandApp = 11;
// Answer descriptors compared whole against answer.descriptor(); AnswerSwapsDevicesAndEchoesTokens
// shows a request's low bits are ORed into them, so 3 turns kOkWithData into 0x2b.
constexpr uint8_t kOk = 0x08;
constexpr uint8_t kOkWithData = 0x28;
constexpr uint8_t kFailed = 0x88;

// The answer's option 0, the error code, as a signed 16-bit value.
int errorCode(const devsim::SimPacket& p) {
    // Returns 0 both when the option is absent and when it holds zero, so successful answers pass
    // either way. The two bytes are joined low byte first and read as int16_t, so 0xF6 0xFF gives
    // -10.
    const devsim::SimOption* o = p.findOption(devsim::kOptError, 2);
    if (!o) return 0;
    return static_cast<int16_t>(static_cast<uint8_t>(o->value[0]) | (static_cast<uint8_t>(o->value[1]) << 8));
}

// Holds every poller of the process's worker pool with a job that waits
// until released (at the latest when the holder goes away), so that work
// posted meanwhile waits in the pool's queues.
class PoolHolder {
public:
    // Posts one blocking job per poller and waits up to a scaled 2000 ms for that job to start
    // (holding == i + 1) before posting the next. A job that lands behind one already blocked
    // never starts, so the wait times out and the EXPECT fails instead of the test hanging on a
    // half-held pool.
    PoolHolder() {
        WorkThreadPool& pool = WorkThreadPool::Instance();
        for (size_t i = 0; i < pool.size(); ++i) {
            // Each job keeps its own reference to State, so the mutex and condition it blocks on
            // outlive the holder until that job returns.
            auto state = state_;
            EXPECT_TRUE(pool.getPoller()->post([state] {
                std::unique_lock<std::mutex> lock(state->mutex);
                ++state->holding;
                state->changed.notify_all();
                state->changed.wait(lock, [&] { return state->released; });
            }));
            std::unique_lock<std::mutex> lock(state_->mutex);
            EXPECT_TRUE(state_->changed.wait_for(lock, std::chrono::milliseconds(testsupport::scaledMs(2000)),
                                                 [&] { return state_->holding == i + 1; }));
        }
    }
    // Releasing here means a test that fails early still unblocks the pool for later tests.
    ~PoolHolder() { release(); }
    PoolHolder(const PoolHolder&) = delete;
    PoolHolder& operator=(const PoolHolder&) = delete;

    // Fills the pool's queues until it refuses a job; returns the jobs queued.
    static size_t fill() {
        // Posts empty jobs until post() returns false. The cap of size * (kMaxQueuedJobs + 1) ends
        // the loop even if the pool never refuses; with 2 pollers and a limit of 3 that is 8
        // posts.
        size_t queued = 0;
        const size_t most = WorkThreadPool::Instance().size() * (WorkThreadPool::kMaxQueuedJobs + 1);
        while (queued < most && WorkThreadPool::Instance().getPoller()->post([] {})) ++queued;
        return queued;
    }
    // Sets released under the lock and wakes every blocked job together; calling it twice is
    // harmless, since the flag only goes from false to true.
    void release() {
        std::lock_guard<std::mutex> lock(state_->mutex);
        state_->released = true;
        state_->changed.notify_all();
    }

private:
    // Shared between the holder and its jobs: holding counts jobs that have started, released lets
    // them all return, and changed signals both.
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        size_t holding = 0;
        bool released = false;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

// Builds on the AI status fixture, so h is the simulator harness and request() makes packets
// addressed to the AI device.
class AICommandTest : public AIStatusTest {
protected:
    // Sends `p` and waits for its answer.
    devsim::SimPacket ask(devsim::SimPacket p) {
        // The SEQ returned by send() is what ties the answer to this request; the EXPECT_EQ checks
        // the answer echoes it.
        const uint16_t seq = h.send(p);
        devsim::SimPacket answer;
        EXPECT_TRUE(h.waitAnswer(kCommandAiSet, p.cmdid, seq, &answer)) << "no answer to " << p.cmdid;
        EXPECT_EQ(answer.seq, seq);
        return answer;
    }
    // Sends `p` and checks that no answer came by the time a later marker
    // was answered.
    void expectNoAnswer(devsim::SimPacket p) {
        // h.sync() waits for a later marker's answer, so any answer to p would already be in
        // received() by then; the scan matches cmdset, cmdid, SEQ and an AI sender together.
        const uint16_t seq = h.send(p);
        h.sync();
        for (const auto& r : h.router().received()) {
            EXPECT_FALSE(r.cmdset == kCommandAiSet && r.cmdid == p.cmdid && r.seq == seq &&
                         r.sender == devsim::kDevAi)
                << "answered: " << p.cmdid;
        }
    }
};

// Read commands with a sync request get ok-with-data carrying their record, addressed back to the
// camera that sent it; the same command as NON gets nothing.
TEST_F(AICommandTest, ReadCommandsAnswerTheirRecords) {
    commif::clear();
    struct Case {
        int cmdid;
        std::string payload;  // the answer's
    };
    // The expected bytes are the records as the fixture leaves them; kCmdGetTarget answers a
    // single zero byte while no target is stored.
    const Case kCases[] = {
        {AIStatus::kCmdGetVersion, std::string("\xb9\x01\x00\x03", 4)},
        {AIStatus::kCmdGetStatus, std::string("\x01\x00\x00\x00\x01", 5) + std::string(24, '\0')},
        {AIStatus::kCmdGetSimplifiedStatus,
         std::string("\x00\x00\x00\x01\x01\x01\x00\x14\x00\x00\x00\x00", 12)},
        {AIStatus::kCmdGetTarget, std::string(1, '\0')},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.cmdid);
        // A payload, which these commands ignore.
        const devsim::SimPacket a = ask(request(c.cmdid, devsim::kSyncCon, "zz"));
        // The payload "zz" sent with each request must not change the answer.
        EXPECT_EQ(a.descriptor(), kOkWithData);
        EXPECT_EQ(hexOf(a.payload), hexOf(c.payload));
        EXPECT_EQ(a.receiver, devsim::kDevCamera);
        EXPECT_EQ(a.cmdset, kCommandAiSet);
        // A NON request is never answered, even for a read command.
        expectNoAnswer(request(c.cmdid, devsim::kNon));
    }
}

// Among two stored targets, the answer carries the one whose id is lowest, not the first stored.
TEST_F(AICommandTest, TargetCommandReportsTheLowestId) {
    singleton_TargetGroup()->store_roi(std::vector<BoundBox<float>>{BoundBox<float>(0.1f, 0.1f, 0.3f, 0.5f),
                                                                    BoundBox<float>(0.5f, 0.2f, 0.9f, 0.8f)},
                                       true, POINT, HUMAN);
    const TargetSnapshot targets = singleton_TargetGroup()->fetch_property(targetupdater::kReader, false);
    // Seeds from the first entry and then keeps whichever has a smaller id, so the choice does not
    // depend on the snapshot's order.
    const TargetProperty* lowest = &targets.begin()->second;
    for (const auto& t : targets) {
        if (t.second.id < lowest->id) lowest = &t.second;
    }
    const Buffer::Ptr record = to_buffer(*lowest);
    LogCapture log;
    const devsim::SimPacket a = ask(request(AIStatus::kCmdGetTarget, devsim::kSyncCon, "", kCommandApp));
    // With a target stored the answer starts with 0x01 and then the target's serialized record.
    EXPECT_EQ(hexOf(a.payload), hexOf("\x01" + std::string(record->data(), record->size())));
    // The WARNING log names the command and its sender, here the app device kCommandApp.
    EXPECT_TRUE(log.contains("AI_COMMON_GET_TARGET, from ", google::GLOG_WARNING));
    commif::clear();
}

// Sender and receiver bytes are swapped in the answer, the request's low bits come back in the
// descriptor, the sender token returns as the receive token, and the async token is echoed byte
// for byte.
TEST_F(AICommandTest, AnswerSwapsDevicesAndEchoesTokens) {
    devsim::SimPacket p = request(AIStatus::kCmdGetVersion, devsim::kAsyncCon);
    p.sender = kCommandApp;
    p.senderIndex = 2;
    p.receiverIndex = 1;
    p.lowBits = 3;
    p.options.push_back({devsim::kOptSenderToken, "TOKEN6"});
    p.options.push_back({devsim::kOptAsyncToken, std::string("\x34\x12", 2)});
    const devsim::SimPacket a = ask(p);
    EXPECT_EQ(a.senderByte(), p.receiverByte());
    EXPECT_EQ(a.receiverByte(), p.senderByte());
    // lowBits 3 set on the request is ORed into the answer's descriptor, giving 0x2b.
    EXPECT_EQ(a.descriptor(), kOkWithData | 3);
    const devsim::SimOption* peer = a.findOption(devsim::kOptRecvToken);
    ASSERT_NE(peer, nullptr);
    EXPECT_EQ(peer->value, "TOKEN6");
    const devsim::SimOption* async = a.findOption(devsim::kOptAsyncToken);
    ASSERT_NE(async, nullptr);
    EXPECT_EQ(hexOf(async->value), "34 12");

    // Without tokens in the request the answer carries neither token option.
    const devsim::SimPacket plain = ask(request(AIStatus::kCmdGetVersion, devsim::kSyncCon));
    EXPECT_EQ(plain.findOption(devsim::kOptRecvToken), nullptr);
    EXPECT_EQ(plain.findOption(devsim::kOptAsyncToken), nullptr);
}

// Only the first payload byte counts: zero disables, any non-zero value enables, and trailing
// bytes are ignored. An empty payload is refused with code 10 and leaves the state as it was.
TEST_F(AICommandTest, SetAiEnabled) {
    struct Case {
        std::string payload;
        uint8_t descriptor;
        int code;
        bool enabled;     // afterwards
        const char* log;  // at WARNING, or ERROR for a refusal
    };
    // The cases run in order and each one's expected state follows from the one before it; the
    // empty payload keeps the false left by the first case.
    const Case kCases[] = {
        {std::string(1, '\0'), kOk, 0, false, "Call Data: false"},
        {"", kFailed, 10, false, "payload empty."},
        {"\x02", kOk, 0, true, "Call Data: true"},
        {std::string("\x00\x05", 2), kOk, 0, false, "Call Data: false"},
        {"\x01", kOk, 0, true, "Call Data: true"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(hexOf(c.payload));
        LogCapture log;
        const devsim::SimPacket a = ask(request(AIStatus::kCmdSetAiEnabled, devsim::kSyncCon, c.payload));
        EXPECT_EQ(a.descriptor(), c.descriptor);
        EXPECT_EQ(errorCode(a), c.code);
        EXPECT_EQ(a.findOption(devsim::kOptReason), nullptr);
        EXPECT_FALSE(a.hasPayload);
        // Checked right after the answer, so the change must be made before the answer is sent.
        EXPECT_EQ(status->is_enabled(), c.enabled);
        EXPECT_TRUE(log.contains(c.log)) << c.log;
        // The "from" WARNING line appears only for accepted requests (code 0), not for the
        // refusal.
        EXPECT_EQ(log.contains("AI_COMMON_SET_AI_ENABLED, from ", google::GLOG_WARNING), c.code == 0);
    }
    // NON: acted on, not answered.
    expectNoAnswer(request(AIStatus::kCmdSetAiEnabled, devsim::kNon, std::string(1, '\0')));
    // The NON request was acted on even though it got no answer.
    EXPECT_FALSE(status->is_enabled());
    // Restores the enabled state that later tests expect.
    status->set_enable(true);
}

// Payload checks come first: empty gives code 10, fewer than three bytes gives code 11. A mode the
// manager does not know is answered as success with result byte 1, and extra bytes past the third
// are ignored.
TEST_F(AICommandTest, SetWorkMode) {
    WorkModeManager* manager = WorkModeManager::Instance();
    // Every case is expected to leave the manager in NORMAL, so the test must start there.
    ASSERT_EQ(manager->get_mode(), WorkModeEnum::NORMAL);
    struct Case {
        std::string payload;
        uint8_t descriptor;
        int code;
        std::string answer;
        const char* log;
    };
    // The logged main_mode, sub_mode and preset_triggered come from the first three payload bytes
    // in that order; for "\x00\x02\x00\x07" that is 0, 2 and 0, and the 0x07 is dropped.
    const Case kCases[] = {
        {"", kFailed, 10, "", "payload empty."},
        {std::string("\x00\x00", 2), kFailed, 11, "", "payload size invalid."},
        // A mode the manager does not know: refused, code 0 and result 1.
        {std::string("\x09\x00\x01", 3), kOkWithData, 0, "\x01",
         "Call Data: main_mode=9, sub_mode=0, preset_triggered=1"},
        {std::string("\x00\x02\x00\x07", 4), kOkWithData, 0, std::string(1, '\0'),
         "Call Data: main_mode=0, sub_mode=2, preset_triggered=0"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(hexOf(c.payload));
        LogCapture log;
        const devsim::SimPacket a = ask(request(AIStatus::kCmdSetWorkMode, devsim::kSyncCon, c.payload));
        EXPECT_EQ(a.descriptor(), c.descriptor);
        EXPECT_EQ(errorCode(a), c.code);
        EXPECT_EQ(hexOf(a.payload), hexOf(c.answer));
        EXPECT_TRUE(log.contains(c.log)) << c.log;
    }
    // Neither the refusals nor the unknown mode changed the mode.
    EXPECT_EQ(manager->get_mode(), WorkModeEnum::NORMAL);
    const devsim::SimPacket s = ask(request(AIStatus::kCmdGetStatus, devsim::kSyncCon));
    // The status record is 29 bytes and its byte 2 stays 0 after these requests.
    ASSERT_EQ(s.payload.size(), 29u);
    EXPECT_EQ(s.payload[2], 0);
}

// Requests that wait while a newer one comes are answered as not done at
// once; the newest runs once the pool gets to it.
TEST_F(AICommandTest, NewerWorkModeRequestSupersedesTheWaitingOne) {
    // Needs NORMAL at the start, so that a final NORMAL shows that only the last request ran.
    WorkModeManager* manager = WorkModeManager::Instance();
    ASSERT_EQ(manager->get_mode(), WorkModeEnum::NORMAL);
    LogCapture log;
    // Holding every poller keeps each request's job queued, so a newer request arrives while the
    // older one is still waiting.
    PoolHolder hold;
    struct Step {
        std::string payload;
    };
    // Group, then desktop, then normal: only the last runs.
    const Step kSteps[] = {
        {std::string("\x01\x00\x00", 3)}, {std::string("\x04\x00\x00", 3)}, {std::string("\x00\x00\x00", 3)}};
    // SEQ of the newest request still waiting; each later send must make that one be answered with
    // result 01.
    uint16_t waiting = 0;
    for (const Step& step : kSteps) {
        SCOPED_TRACE(hexOf(step.payload));
        const uint16_t seq =
            h.send(request(AIStatus::kCmdSetWorkMode, devsim::kSyncCon, step.payload, kCommandApp));
        // The first request has nothing older to supersede.
        if (&step != &kSteps[0]) {
            devsim::SimPacket a;
            ASSERT_TRUE(h.waitAnswer(kCommandAiSet, AIStatus::kCmdSetWorkMode, waiting, &a));
            EXPECT_EQ(a.descriptor(), kOkWithData);
            EXPECT_EQ(hexOf(a.payload), "01");
        }
        waiting = seq;
    }
    // Nothing ran while the pool was held.
    EXPECT_EQ(manager->get_mode(), WorkModeEnum::NORMAL);
    // The superseding is logged at WARNING.
    EXPECT_TRUE(log.contains("superseded by a newer one before it ran", google::GLOG_WARNING));
    // Once released, only the newest request's job changes the mode.
    hold.release();
    devsim::SimPacket last;
    // The last request is answered only after it has run, with result 00.
    ASSERT_TRUE(h.waitAnswer(kCommandAiSet, AIStatus::kCmdSetWorkMode, waiting, &last));
    EXPECT_EQ(last.descriptor(), kOkWithData);
    EXPECT_EQ(hexOf(last.payload), "00");
    EXPECT_EQ(manager->get_mode(), WorkModeEnum::NORMAL);
    // Changing from NORMAL to NORMAL still logs an exit and an entry, and neither superseded mode
    // was ever entered.
    EXPECT_TRUE(log.contains("Exit from NORMAL, enter to NORMAL"));
    EXPECT_FALSE(log.contains("enter to GROUP") || log.contains("enter to DESKTOP"));
}

// A request the worker pool cannot take is refused at once with code 12.
TEST_F(AICommandTest, WorkModeRequestRefusedWhenThePoolIsFull) {
    // Shows that the refusal comes at once, without waiting for the pool, and that requests work
    // again once the pool has room.
    LogCapture log;
    PoolHolder hold;
    // The held jobs alone do not fill the queues, so fill() must queue at least one more job for
    // the refusal to happen.
    ASSERT_GT(PoolHolder::fill(), 0u);
    const devsim::SimPacket a = ask(
        request(AIStatus::kCmdSetWorkMode, devsim::kSyncCon, std::string("\x01\x00\x00", 3), kCommandApp));
    // Refused with code 12 and no payload, unlike the superseded requests, which get ok-with-data.
    EXPECT_EQ(a.descriptor(), kFailed);
    EXPECT_EQ(errorCode(a), 12);
    EXPECT_FALSE(a.hasPayload);
    EXPECT_TRUE(log.contains("refused: the worker pool's queue is full.", google::GLOG_ERROR));
    // After release the queued jobs drain; the next request is sent only once getPoller()->load()
    // reaches 0.
    hold.release();
    // Once the pool has room, requests run again.
    EXPECT_TRUE(eventually([&] { return WorkThreadPool::Instance().getPoller()->load() == 0; }));
    // Switching to NORMAL from NORMAL, as in the superseding test, answers 00.
    const devsim::SimPacket b = ask(
        request(AIStatus::kCmdSetWorkMode, devsim::kSyncCon, std::string("\x00\x00\x00", 3), kCommandApp));
    // A normal answer here shows that the earlier refusal left no lasting state.
    EXPECT_EQ(b.descriptor(), kOkWithData);
    EXPECT_EQ(hexOf(b.payload), "00");
    EXPECT_EQ(WorkModeManager::Instance()->get_mode(), WorkModeEnum::NORMAL);
}

// Commands 1, 2, 4, 7, 9 and 10 are handled as requests and commands 3, 5, 6 and 8 as
// acknowledges; the wrong packet type for either is logged at ERROR and never answered.
TEST_F(AICommandTest, AcknowledgesAndRequestsInTheWrongPlace) {
    // An acknowledge sent to a request handler, a request sent to an
    // acknowledge checker: logged, never answered.
    for (const int cmdid : {1, 2, 4, 7, 9, 10}) {
        // Made fresh for each cmdid, so a log line left by an earlier command cannot satisfy this
        // one.
        LogCapture log;
        // The payload is arbitrary bytes; the packet type alone triggers the error.
        devsim::SimPacket ack = request(cmdid, devsim::kAck, "\x01\x01\x01");
        // The ERROR line may be written after the sync marker was answered, so the checks below
        // poll with eventually().
        expectNoAnswer(ack);
        EXPECT_TRUE(eventually([&] { return log.contains("should be request.", google::GLOG_ERROR); }))
            << cmdid;
    }
    // For acknowledge commands, three packets are sent: a request (error), a proper ack (silent),
    // and a failed ack (its own error).
    for (const int cmdid : {3, 5, 6, 8}) {
        LogCapture log;
        // A request where an acknowledge is expected logs "should be ack." and gets no answer.
        expectNoAnswer(request(cmdid, devsim::kSyncCon));
        EXPECT_TRUE(eventually([&] { return log.contains("should be ack.", google::GLOG_ERROR); })) << cmdid;
        // Started after the request's log line, so only the proper ack's output is checked against
        // it.
        LogCapture quiet;
        expectNoAnswer(request(cmdid, devsim::kAck));
        EXPECT_FALSE(quiet.contains("should be ack.") || quiet.contains("found error.")) << cmdid;
        // A failed acknowledge logs "packet find error." through the outer capture, which is still
        // recording.
        devsim::SimPacket failed = request(cmdid, devsim::kAck);
        // Setting failed marks the ack as failed; the rest of the packet matches the silent case
        // above.
        failed.failed = true;
        expectNoAnswer(failed);
        EXPECT_TRUE(eventually([&] { return log.contains("packet find error. ", google::GLOG_ERROR); }))
            << cmdid;
    }
}

}  // namespace
