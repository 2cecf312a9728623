#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "Server/AiPrivateProtoHeader.h"
#include "kelo_core/BlobGeneral.h"
#include "kelo_core/Buffer.h"

// Private command 16 (face-feature pushes on or off, one switch for all
// clients) and the face-feature push itself, private command 32. Making the
// object registers command 16: until the first face-feature push attempt a
// client's command 16 is an unknown command.
class AIPrivateStatus {
public:
    static constexpr int kCmdPushSwitch = 16;
    static constexpr int kCmdFaceFeature = 32;
    // Answer codes of command 16.
    static constexpr uint8_t kDone = 0;
    static constexpr uint8_t kNoPayload = 1;
    static constexpr uint8_t kBadPayloadSize = 2;

    static AIPrivateStatus* Instance();

    // Frames `feat` (the model level as int32, then the floats) and pushes it
    // to every client when a client has switched pushes on.
    void pushFaceFeat(const std::shared_ptr<BlobGeneral<float>>& feat);

    bool pushEnabled() const { return pushEnabled_; }

private:
    AIPrivateStatus();
    Buffer::Ptr onPushSwitch(const AiPrivateProtoHeader& req, const Buffer::Ptr& payload);

    std::atomic<bool> pushEnabled_{false};
    // Changed only by the pushing thread.
    uint8_t pushCounter_ = 0;
};

// The level of the face-recognition model announced with each face feature
// pushed to the private clients.
int getFRAlgModelLevel();
