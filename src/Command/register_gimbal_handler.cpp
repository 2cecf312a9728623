#include "Command/register_gimbal_handler.h"

#include <glog/logging.h>

#include "Command/CommandFrame.h"
#include "Device/Gimbal.h"
#include "Device/GimbalUtil.h"
#include "kelo_core/Clock.h"
#include "kelo_core/LogLimit.h"
#include "kelo_util/Logging.h"

// Payloads read here (command set GIMBAL, from the gimbal). Each arrives as a
// push (a request, answered with code 0 even when it does not parse) or as
// the payload of the gimbal's acknowledge of the service's query:
//
//   id   record                                   size
//   1    status: 10 x i16 hundredths, 12 bytes    exactly 32 (GimbalUtil::StatusParseFromString)
//   64   version, stored as it came               exactly 64

namespace {

constexpr int kStatusSize = 32;
constexpr int kVersionSize = static_cast<int>(sizeof(GimbalVersion));

// Log-server series of every stored status.
constexpr int kYawSpeedSeries = 1001;
constexpr int kPitchSpeedSeries = 1002;

// The acknowledges of the gimbal commands the service sends as requests.
constexpr int kAcknowledgedCommands[] = {
    GimbalCmd::LOCK,
    GimbalCmd::RESET,
    GimbalCmd::CALIBRATE,
    GimbalCmd::RECOVERY,
    GimbalCmd::STOP,
    GimbalCmd::SET_VIEW,
    GimbalCmd::TRIM_ROLL,
    GimbalCmd::SET_SPEED_SENSITIVITY,
    GimbalCmd::SET_SPEED_INTERPOLATION,
    GimbalCmd::SET_YAW_RANGE,
    GimbalCmd::SET_EULER_DEGREE,
    GimbalCmd::SET_MOTOR_DEGREE,
    GimbalCmd::SET_SPEED,
    GimbalCmd::SET_SPEED_TIME,
    GimbalCmd::SET_SPEED_EULER_DEGREE,
    GimbalCmd::SET_SPEED_MOTOR_DEGREE,
    GimbalCmd::SET_TIME_EULER_DEGREE,
    GimbalCmd::SET_TIME_MOTOR_DEGREE,
    GimbalCmd::SET_WORK_MODE,
    GimbalCmd::TRIGGER_PRESET,
};

// The status and version describe the gimbal, so only the gimbal may send
// them; anyone else is refused (code 12 when an answer is asked for).
bool fromGimbal(const rpccPacket& pkt) {
    if (pkt.sender() == Device::GIMBAL) return true;
    LOG_LIMITED(ERROR) << print_packet(pkt, "refused: gimbal records are accepted from the gimbal only.");
    answer_request(pkt, AnswerCode::REFUSED, "");
    return false;
}

Buffer::Ptr payloadOf(const rpccPacket& pkt) {
    const auto bytes = pkt.payload();
    return BufferRaw::make(bytes.data(), bytes.size());
}

void storeStatus(Gimbal* gimbal, const rpccPacket& pkt) {
    GimbalStatus s;
    if (!GimbalUtil::StatusParseFromString(payloadOf(pkt), &s)) {
        LOG_LIMITED(ERROR) << "Gimbal status parse failed.";
        return;
    }
    gimbal->set_status(s);
    gimbal->reset_status_clock();
    gimbal->notify_status(Device::CAMERA);
    const auto logServer = singleton_LogServer();
    logServer->push_local(kYawSpeedSeries, global_elapsed_ms(), s.yaw_v);
    logServer->push_local(kPitchSpeedSeries, global_elapsed_ms(), s.pitch_v);
}

void storeVersion(Gimbal* gimbal, const rpccPacket& pkt) {
    GimbalVersion v;
    if (!GimbalUtil::VersionParseFromString(payloadOf(pkt), &v)) {
        LOG_LIMITED(ERROR) << "Gimbal version parse failed.";
        return;
    }
    {
        std::lock_guard<std::recursive_mutex> lock(gimbal->version_mutex);
        gimbal->version = v;
    }
    gimbal->notify_version(Device::CAMERA);
}

using StoreRecord = void (*)(Gimbal*, const rpccPacket&);

// A record only the gimbal sends (status, version): stored from its answer
// to the service's query, or from a request of its own, which is answered.
// `nameLine`, when given, is written for such a request.
void registerRecord(Gimbal* gimbal, int cmdid, int size, StoreRecord store, const char* nameLine) {
    register_command(
        cmdid,
        [gimbal, size, store, nameLine](const rpccPacket& pkt) {
            if (!fromGimbal(pkt)) return;
            if (is_acknowledge(pkt)) {
                if (accept_answer(pkt, size)) store(gimbal, pkt);
                return;
            }
            if (!accept_request(pkt, size)) return;
            if (nameLine) LOG(WARNING) << nameLine << ", from " << getDeviceString(pkt.senderByte());
            store(gimbal, pkt);
            answer_request(pkt, AnswerCode::OK, "");
        },
        CmdSet::GIMBAL);
}

}  // namespace

void register_gimbal_handler(Gimbal* gimbal) {
    registerRecord(gimbal, GimbalCmd::STATUS, kStatusSize, storeStatus, nullptr);
    registerRecord(gimbal, GimbalCmd::VERSION, kVersionSize, storeVersion, "GIMBAL_PRIVATE_QUERY_VERSION");

    for (int cmdid : kAcknowledgedCommands) register_command(cmdid, check_acknowledge, CmdSet::GIMBAL);
}
