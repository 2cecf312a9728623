#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "kelo_core/Buffer.h"

// The camera's two state records and the commands the service sends to the
// camera process (command set AI, from AI to CAMERA).

#pragma pack(push, 1)
// The camera status, 32 bytes, little-endian, packed: the payload the camera
// answers with and the form in which the service keeps it.
//
//   byte  width  field
//   0     u8     streamStatus   0xAA: no status has arrived yet
//   1     u8     mainWorkMode   0 snapshot, 1 video, 2 playback, 3 panorama
//   2     u8     subWorkMode    video: 0 normal, 1 slow motion, 2 loop, 3 time-lapse;
//                               snapshot: 0 single, 1 continuous, 2 burst
//   3     u16    fps            of the camera-to-service stream
//   5     u16    width
//   7     u16    height
//   9     u8     mirror
//   10    u8     flip
//   11    u8     rotation
//   12    u8     record
//   13    u8     initReady      nonzero once the gimbal may take its initial position
//   14    18     reserved       carried as received
struct CameraStatus {
    static constexpr uint8_t kNoStatus = 0xAA;

    uint8_t streamStatus = kNoStatus;
    uint8_t mainWorkMode = 0;
    uint8_t subWorkMode = 0;
    uint16_t fps = 0;
    uint16_t width = 0;
    uint16_t height = 0;
    uint8_t mirror = 0;
    uint8_t flip = 0;
    uint8_t rotation = 0;
    uint8_t record = 0;
    uint8_t initReady = 0;
    uint8_t reserved[18] = {};
};

// The zoom status, 24 bytes: six float32 (optical, digital and total ratio
// with their ranges). `ratio` is the total ratio the service works with and
// `range` the largest ratio it asks for.
struct CameraZoomStatus {
    float oratio = 1.0f;
    float orange = 1.0f;
    float dratio = 1.0f;
    float drange = 4.0f;
    float ratio = 1.0f;
    float range = 4.0f;
};
#pragma pack(pop)

static_assert(sizeof(CameraStatus) == 32, "the camera status is 32 bytes on the wire");
static_assert(sizeof(CameraZoomStatus) == 24, "the zoom status is 24 bytes on the wire");

// Command ids of the camera commands (command set AI).
struct CameraCmd {
    enum : int {
        STATUS_PUSH = 448,
        GET_STATUS = 449,
        START_RECORD = 452,
        STOP_RECORD = 453,
        SNAPSHOT = 454,
        SET_ROTATION = 456,
        SET_MIRROR = 457,
        SET_FLIP = 458,
        SET_MIRROR_AND_FLIP = 459,
        SET_ZOOM_RATIO = 460,
        STOP_ZOOM = 461,
        GET_ZOOM = 462,
        ZOOM_PUSH = 463,
        GET_VIEW_TYPE = 464,
        VIEW_TYPE_PUSH = 465,
        REPORT_ERROR = 466,
        LOCAL_TOKEN_EMPTY = 468,
        SET_DIGITAL_ZOOM = 469,
        WHITE_BOARD_CROP = 473,
        TARGET_PART_CROP = 474,
        GV_ROI_REF = 478,
        BOOT_INIT_RATIO = 479,
    };
};

// Stateless builders of the camera commands and helpers of the records.
// Every command is sent once through the transceiver (500 ms, one send):
// a request is kept until its acknowledge or dropped after the interval.
class CameraUtil {
public:
    static void GetCameraStatus();
    static void StartRecord();
    static void StopRecord();
    static void Snapshot(int mode);
    static void SetCameraRotation(int rotation);
    static void SetCameraMirror(bool mirror);
    static void SetCameraFlip(bool flip);
    static void SetCameraMirrorAndFlip(bool mirror, bool flip);
    // `ratio` is the zoom ratio times 1000.
    static void SetZoomRatio(int speed, int ratio);
    static void StopZoom();
    static void GetZoomRatio();
    static void GetViewType();
    static void ReportError(int error);
    static void NotifyLocalTokenEmpty();
    static void SetDigitalZoom(float ratio, int speed);

    // Sends one camera command with `payload` (none when empty) as BINARY.
    static void sendCommand(int cmdid, int pktType, const std::string& payload);

    // False (record untouched) unless the buffer holds exactly 32 bytes.
    static bool ParseFromString(const Buffer::Ptr& buf, CameraStatus* status);
    static Buffer::Ptr SerializeAsString(const CameraStatus& status);

    static bool isVideo(const CameraStatus& s) { return s.mainWorkMode == 1; }
    static bool isSnap(const CameraStatus& s) { return s.mainWorkMode == 0; }
    static bool isNormalVideo(const CameraStatus& s) { return isVideo(s) && s.subWorkMode == 0; }
    static bool isSlowMotionVideo(const CameraStatus& s) { return isVideo(s) && s.subWorkMode == 1; }
    static bool isLoopVideo(const CameraStatus& s) { return isVideo(s) && s.subWorkMode == 2; }
    static bool isTimeLapseVideo(const CameraStatus& s) { return isVideo(s) && s.subWorkMode == 3; }
    static bool isSingleSnap(const CameraStatus& s) { return isSnap(s) && s.subWorkMode == 0; }
    static bool isContinousSnap(const CameraStatus& s) { return isSnap(s) && s.subWorkMode == 1; }
    static bool isBurstSnap(const CameraStatus& s) { return isSnap(s) && s.subWorkMode == 2; }

    // The lens's field of view at a zoom ratio, in degrees, as (horizontal,
    // vertical) of the picture: landscape gives (wide, narrow), portrait the swap.
    static std::pair<float, float> getFovByRatio(float ratio, bool landscape);

    static std::string print(const CameraStatus& status);
};

// Both records as one JSON object (keys sorted, two-space indent).
std::string to_json(const CameraStatus& status, const CameraZoomStatus& zoom);
