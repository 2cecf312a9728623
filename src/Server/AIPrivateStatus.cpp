/*
 * Owns the switch for face-feature pushes and builds the push frames. The singleton's constructor
 * registers onPushSwitch for command 16 without overwrite, so command 16 is answered only after
 * Instance() has first run. pushFaceFeat() reads the atomic flag the switch sets and, while it is
 * on, hands one frame to the server's push().
 */
#include "Server/AIPrivateStatus.h"

#include <glog/logging.h>

#include <cstring>

#include "Server/AIPrivateServer.h"
#include "Server/AiPrivateHandler.h"

namespace {

// Writes v as 4 bytes, least significant first, whatever the host's byte order.
void putLE32(char* out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

}  // namespace

AIPrivateStatus* AIPrivateStatus::Instance() {
    static AIPrivateStatus status;
    return &status;
}

AIPrivateStatus::AIPrivateStatus() {
    AiPrivateHandler::Instance()->setCB(
        kCmdPushSwitch,
        [this](const AiPrivateProtoHeader& req, const Buffer::Ptr& payload) {
            return onPushSwitch(req, payload);
        },
        false);
}

Buffer::Ptr AIPrivateStatus::onPushSwitch(const AiPrivateProtoHeader& req, const Buffer::Ptr& payload) {
    if (req.msgType == AiPrivateProtoHeader::kAnswer) return nullptr;  // an answer is never answered
    uint8_t result = kNoPayload;
    // A received header-only frame arrives as an empty buffer, not null, so it is answered
    // kBadPayloadSize; kNoPayload comes only from a null payload.
    if (payload) {
        if (payload->size() == 1) {
            pushEnabled_ = payload->data()[0] != 0;
            result = kDone;
        } else {
            result = kBadPayloadSize;
        }
    }
    // A push or any other msgType still changes the switch above but gets no answer; only a
    // request is answered.
    if (req.msgType != AiPrivateProtoHeader::kRequest) return nullptr;
    AiPrivateProtoHeader answer = req;
    answer.msgType = AiPrivateProtoHeader::kAnswer;
    // The answer keeps the request's version, seq and CommandID, so the client can match it to its
    // request.
    return answer.serializeToString(BufferRaw::make(reinterpret_cast<const char*>(&result), 1));
}

void AIPrivateStatus::pushFaceFeat(const std::shared_ptr<BlobGeneral<float>>& feat) {
    if (!pushEnabled_ || !feat) return;
    const size_t count = static_cast<size_t>(feat->count());
    // Example: 128 floats give 4 + 4 * 128 = 516 bytes.
    const size_t size = 4 + 4 * count;
    if (size > AiPrivateProtoHeader::kMaxPayloadSize) {
        LOG(ERROR) << "A face feature of " << count << " values does not fit a frame; not pushed.";
        return;
    }
    auto payload = BufferRaw::make(size);
    putLE32(payload->data(), static_cast<uint32_t>(getFRAlgModelLevel()));
    const float* values = feat->data();
    for (size_t i = 0; i < count; ++i) {
        uint32_t bits = 0;
        // memcpy takes the float's bit pattern without breaking aliasing rules, and it is then
        // written little-endian like the level.
        std::memcpy(&bits, &values[i], sizeof(bits));
        putLE32(payload->data() + 4 + 4 * i, bits);
    }
    AiPrivateProtoHeader header;
    header.msgType = AiPrivateProtoHeader::kPush;
    // The uint8_t counter wraps from 255 back to 0.
    header.seq = ++pushCounter_;
    header.CommandID = static_cast<uint8_t>(kCmdFaceFeature);
    if (auto frame = header.serializeToString(payload)) singleton_AIPrivateServer()->push(frame);
}

int getFRAlgModelLevel() {
    return 0;
}
