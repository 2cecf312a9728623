#pragma once

// The option commands on the simulated devices: requests from the host
// application's device number through the packet link, their answers, and
// the settings file as it lies on disk.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "Device/AIStatusFixture.h"
#include "Settings/AiOptions.h"
#include "Settings/USettingsPB.h"
#include "StartUpHandlers.h"
#include "support/Bytes.h"

namespace optiontest {

using testsupport::f32;
using testsupport::i32;

constexpr int kAiSet = 4;
constexpr int kApp = 11;  // the host application
constexpr uint8_t kOk = 0x08;
constexpr uint8_t kOkWithData = 0x28;
constexpr uint8_t kFailed = 0x88;
constexpr int kGimbalStop = 7;
constexpr int kGimbalMove = 63;  // to a stored position

inline int errorCode(const devsim::SimPacket& p) {
    const devsim::SimOption* o = p.findOption(devsim::kOptError, 2);
    if (!o) return 0;
    return static_cast<int16_t>(static_cast<uint8_t>(o->value[0]) | (static_cast<uint8_t>(o->value[1]) << 8));
}

// The settings file as it lies on disk.
inline USettings::AiAllSettings storedFile() {
    std::ifstream in(USettingsPB::Instance()->binary_path(), std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    USettings::AiAllSettings all;
    EXPECT_TRUE(all.ParseFromString(bytes.str()));
    return all;
}

inline const USettings::AiSettings& orientation(const USettings::AiAllSettings& all, bool landscape) {
    return landscape ? all.landscape_settings() : all.portrait_settings();
}

class OptionCommandTest : public AIStatusTest {
protected:
    void SetUp() override {
        AIStatusTest::SetUp();
        registerStartUpHandlersOnce();
        landscape = AiOptions::Instance().is_landscape();
    }

    devsim::SimPacket ask(int cmdid, const std::string& payload = "") {
        const uint16_t seq = h.send(request(cmdid, devsim::kSyncCon, payload, kApp));
        devsim::SimPacket answer;
        EXPECT_TRUE(h.waitAnswer(kAiSet, cmdid, seq, &answer)) << "no answer to " << cmdid;
        return answer;
    }
    // Sends without asking for an answer and checks that none came by the
    // time a later request was handled.
    void tell(int cmdid, const std::string& payload, int pktType = devsim::kNon) {
        const uint16_t seq = h.send(request(cmdid, pktType, payload, kApp));
        h.sync();
        for (const auto& r : h.router().received()) {
            EXPECT_FALSE(r.cmdset == kAiSet && r.cmdid == cmdid && r.seq == seq && r.sender == devsim::kDevAi)
                << "answered: " << cmdid;
        }
    }

    bool landscape = true;
};

// The 24-byte view record: id, pan, pitch, roll, ratio, base pitch.
inline std::string viewRecord(int32_t id, float pan, float pitch = 0, float ratio = 1.0f) {
    return i32(id) + f32(pan) + f32(pitch) + f32(0) + f32(ratio) + f32(0);
}

}  // namespace optiontest
