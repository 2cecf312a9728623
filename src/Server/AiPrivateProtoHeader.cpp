#include "Server/AiPrivateProtoHeader.h"

#include <glog/logging.h>

#include <cstring>

#include "kelo_core/Crc.h"
#include "kelo_core/LogLimit.h"

namespace {

const uint8_t* bytes(const char* p) {
    return reinterpret_cast<const uint8_t*>(p);
}

uint16_t wireDatalen(const uint8_t* p) {
    return static_cast<uint16_t>(p[3] | (p[4] << 8));
}

bool datalenValid(uint16_t datalen) {
    if (datalen == 1 || datalen == 2) {
        LOG_LIMITED(ERROR) << "datalen must include crc16, so it should be zero or greater than 2.";
        return false;
    }
    return true;
}

bool crc8Valid(const uint8_t* p) {
    const uint8_t calc = getcrc8(p, 7);
    if (calc != p[7]) {
        LOG_LIMITED(ERROR) << "CRC8 Checked Failed, recieved " << static_cast<int>(p[7]) << ", but calc is "
                           << static_cast<int>(calc);
        return false;
    }
    return true;
}

}  // namespace

Buffer::Ptr AiPrivateProtoHeader::serializeToString(Buffer::Ptr pBuf) {
    datalen = 0;
    if (pBuf) {
        CHECK(pBuf->size() > 0);
        if (static_cast<size_t>(pBuf->size()) > kMaxPayloadSize) {
            LOG(ERROR) << "A payload of " << pBuf->size() << " bytes does not fit a frame (at most "
                       << kMaxPayloadSize << ").";
            return nullptr;
        }
        datalen = static_cast<uint16_t>(pBuf->size() + 2);
    }
    auto frame = BufferRaw::make(kHeaderSize + datalen);
    auto* out = reinterpret_cast<uint8_t*>(frame->data());
    out[0] = sync;
    out[1] = version;
    out[2] = msgType;
    out[3] = static_cast<uint8_t>(datalen & 0xFF);
    out[4] = static_cast<uint8_t>(datalen >> 8);
    out[5] = seq;
    out[6] = CommandID;
    out[7] = getcrc8(out, 7);
    if (pBuf) {
        const size_t n = static_cast<size_t>(pBuf->size());
        std::memcpy(out + kHeaderSize, pBuf->data(), n);
        const uint16_t crc = getcrc16(pBuf->data(), n);
        out[kHeaderSize + n] = static_cast<uint8_t>(crc & 0xFF);
        out[kHeaderSize + n + 1] = static_cast<uint8_t>(crc >> 8);
    }
    return frame;
}

Buffer::Ptr AiPrivateProtoHeader::parseFromString(const Buffer::Ptr& chunk) {
    if (!chunk) return nullptr;
    return parseFrom(chunk->data(), static_cast<size_t>(chunk->size()));
}

Buffer::Ptr AiPrivateProtoHeader::parseFrom(const char* data, size_t len) {
    if (!data || len < kHeaderSize) return nullptr;
    const uint8_t* p = bytes(data);
    if (p[0] != kSync) return nullptr;
    const uint16_t wireLen = wireDatalen(p);
    if (!datalenValid(wireLen)) return nullptr;
    const size_t need = kHeaderSize + wireLen;
    if (len < need) {
        LOG_LIMITED(ERROR) << "packet not recieved finished: require " << need << " bytes, but recieved "
                           << len << " bytes.";
        return nullptr;
    }
    if (!crc8Valid(p)) return nullptr;
    version = p[1];
    msgType = p[2];
    datalen = wireLen;
    seq = p[5];
    CommandID = p[6];
    if (wireLen == 0) return BufferRaw::make(0);
    return BufferRaw::make(data + kHeaderSize, wireLen - 2u);
}

AiPrivateProtoHeader::Scan AiPrivateProtoHeader::scan(const char* data, size_t len, size_t* frameLen) {
    if (len == 0) return Scan::NeedMore;
    const uint8_t* p = bytes(data);
    if (p[0] != kSync) return Scan::NotAFrame;
    if (len < kHeaderSize) return Scan::NeedMore;
    const uint16_t wireLen = wireDatalen(p);
    if (!datalenValid(wireLen) || !crc8Valid(p)) return Scan::NotAFrame;
    if (len < kHeaderSize + wireLen) return Scan::NeedMore;
    *frameLen = kHeaderSize + wireLen;
    return Scan::Frame;
}
