#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kelo_core/Annotation.h"
#include "kelo_core/BoundBox.h"
#include "kelo_core/Clock.h"
#include "sim/DeviceModule.h"
#include "sim/KeptRecords.h"
#include "sim/Requester.h"

namespace devsim {

// The camera process as the service sees it on the packet link: it answers
// the status (449), zoom (462) and view-type (464) queries with the records
// of a simulated camera, acknowledges the other camera commands and acts on
// them (recording, mirror and flip, rotation, zoom). Its zoom moves towards
// the last commanded ratio at a rate set by the command's speed, within
// [1, range]. It also makes the camera's own requests to the service
// (statusPush() and the others), which a Requester sends.
//
// handle() and tick() run on the link's thread; the test-facing setters and
// getters may be called from any thread.
class CameraModule : public DeviceModule {
public:
    // The camera's state, in the fields of its 32-byte status record.
    struct State {
        uint8_t streamStatus = 1;
        uint8_t mainWorkMode = 1;  // video
        uint8_t subWorkMode = 0;
        uint16_t fps = 30;
        uint16_t width = 1920;
        uint16_t height = 1080;
        uint8_t mirror = 0;
        uint8_t flip = 0;
        uint8_t rotation = 0;
        uint8_t record = 0;
        uint8_t initReady = 1;
        bool landscape = true;
    };

    // One camera command as received.
    struct Command {
        int cmdid = 0;
        int pktType = 0;
        int pldType = 0;
        uint16_t seq = 0;
        std::string payload;
        timesource::TimePoint at;  // when it arrived, on the time source
    };

    static constexpr float kZoomRange = 4.0f;

    CameraModule();

    std::string name() const override { return "camera"; }
    bool handle(const SimPacket& in, PacketLink& link) override;
    // Moves the zoom towards its target at the commanded rate.
    void tick(double dtSeconds, PacketLink& link) override;

    State state() const;
    void setState(const State& state);
    void setMirror(bool on);
    void setFlip(bool on);
    void setLandscape(bool landscape);
    void setStreamStatus(uint8_t value);

    // The window of the picture the camera outputs, normalised to the
    // picture: the last crop window (478) while no zoom command came after
    // it, else the centred window of the current zoom ratio.
    BoundBox<float> viewBox() const;

    // The current total zoom ratio and the one the camera is moving to.
    float zoomRatio() const;
    float zoomTarget() const;
    // Answers 462 with these six floats instead of the simulated zoom (nullopt
    // returns to the simulation), so that tests can send any record.
    void overrideZoomRecord(std::optional<std::array<float, 6>> record);
    // While off, the queries of `cmdid` get no answer at all: with 464, the
    // camera holds its view back from the service's polls.
    void setAnswering(int cmdid, bool on);
    // Acknowledges the commands of `cmdid` with the failure bit and `code` in
    // option 0, as a camera that failed them; nullopt acknowledges as usual.
    void failAcknowledge(int cmdid, std::optional<int16_t> code);

    // The camera's own requests to the service (SYNC_CON from the camera),
    // to send with a Requester on the camera's link.
    // 448: the current status record; 463: the zoom record as 462 answers
    // it; 465: the camera's view.
    Request statusPush() const;
    Request zoomPush() const;
    Request viewPush() const;
    // 475: turns the service to `landscape` or portrait.
    static Request serviceView(bool landscape);
    // 477: the zoom ratio the user set by hand.
    static Request manualZoomRatio(float ratio);
    // 450: the AI settings back to their factory values.
    static Request factoryReset();
    // 451: an AI switch, `key` 0 the AI, 1 hand poses; `value` 0 off.
    static Request configAi(uint8_t key, uint8_t value);
    // 476: a frame handed over for face analysis, its 496-byte buffer record
    // (frameRecord).
    static Request frameAnalysis(const std::string& record);

    // The camera SDK's buffer record of an NV12 frame of `width` x `height`,
    // `stride` bytes a row, whose luma plane lies at physical address `phy`
    // and its chroma plane right after it: 496 bytes, little-endian, buffer
    // type 1 (frame) at 16, pixel format 11 (YUV 4:2:0 semi-planar) at 36,
    // width and height (u16) at 56 and 58, the planes' addresses (u64) at 72
    // and 80, their strides (u32) at 96 and 100; the rest zero.
    static std::string frameRecord(uint64_t phy, uint16_t width, uint16_t height, uint32_t stride);

    // The faces of a 476 answer against the faces the scene drew: each drawn
    // face is found when an answered box lies within `tolerance` (normalised
    // to the frame) of it on every side.
    struct FaceCheck {
        size_t answered = 0;     // entries in the answer
        size_t drawn = 0;        // faces in the truth
        size_t found = 0;        // drawn faces that an answered box matches
        float worstError = 0;    // largest side error of the found faces
        bool wellFormed = true;  // the payload is whole 28-byte entries
    };
    static FaceCheck checkFaces(const std::string& answerPayload, const AnnotationRecord& truth,
                                float tolerance);

    // The camera commands received since construction or clearCommands(),
    // oldest first, the newest as many as setKeptCommands() says (kDefaultKeptRecords
    // unless set; 0 keeps none); only those of `cmdid` when it is not -1.
    std::vector<Command> commands(int cmdid = -1) const;
    void clearCommands();
    void setKeptCommands(size_t count);

private:
    // The records as the camera sends them; the caller holds mutex_.
    std::string statusRecord() const;
    std::string zoomRecord() const;
    bool isCameraCommand(const SimPacket& in) const;
    // Changes the state for one command and returns the answer payload.
    std::string apply(const SimPacket& in);
    void moveZoom(double seconds);

    mutable std::mutex mutex_;
    State state_;
    float zoom_ = 1.0f;
    float zoomTarget_ = 1.0f;
    float zoomRate_ = 1.0f;  // ratio per second
    std::optional<std::array<float, 6>> zoomOverride_;
    std::optional<BoundBox<float>> cropWindow_;
    std::vector<int> silent_;
    std::map<int, int16_t> failures_;  // cmdid -> code
    KeptRecords<Command> commands_;
};

}  // namespace devsim
