/*
 * Encodes and decodes frames of the private protocol. serializeToString() fills in datalen and
 * both checksums from the header fields. parseFrom() checks a frame already at hand and copies in
 * the header fields only after every check passes. scan() judges a stream prefix as early as it
 * can, using the same datalen and CRC-8 helpers, so the stream and the one-shot parser reject the
 * same headers. Neither reading path checks the CRC-16.
 */
#include "Server/AiPrivateProtoHeader.h"

#include <glog/logging.h>

#include <cstring>

#include "kelo_core/Crc.h"
#include "kelo_core/LittleEndian.h"
#include "kelo_core/LogLimit.h"

namespace {

const uint8_t* bytes(const char* p) {
    return reinterpret_cast<const uint8_t*>(p);
}

uint16_t wireDatalen(const uint8_t* p) {
    return le::get16(p + AiPrivateProtoHeader::kOffsetDatalen);
}

bool datalenValid(uint16_t datalen) {
    // datalen counts the payload plus its 2-byte CRC-16, and a payload is never empty, so 1 and 2
    // cannot occur; 0 means no payload.
    if (datalen == 1 || datalen == 2) {
        LOG_LIMITED(ERROR) << "datalen must include crc16, so it should be zero or greater than 2.";
        return false;
    }
    return true;
}

bool crc8Valid(const uint8_t* p) {
    constexpr size_t kAt = AiPrivateProtoHeader::kOffsetCrc8;
    // Covers bytes 0 to 6, the whole header before the CRC byte.
    const uint8_t calc = getcrc8(p, kAt);
    if (calc != p[kAt]) {
        LOG_LIMITED(ERROR) << "CRC8 Checked Failed, recieved " << static_cast<int>(p[kAt]) << ", but calc is "
                           << static_cast<int>(calc);
        return false;
    }
    return true;
}

}  // namespace

Buffer::Ptr AiPrivateProtoHeader::serializeToString(Buffer::Ptr pBuf) {
    datalen = 0;
    if (pBuf) {
        // A header-only frame is made with a null payload; an empty one ends the process here.
        CHECK(pBuf->size() > 0);
        if (static_cast<size_t>(pBuf->size()) > kMaxPayloadSize) {
            LOG(ERROR) << "A payload of " << pBuf->size() << " bytes does not fit a frame (at most "
                       << kMaxPayloadSize << ").";
            return nullptr;
        }
        // Example: a 1-byte payload gives datalen 3 and an 11-byte frame; the largest payload,
        // 65533, gives 65535, which still fits uint16_t.
        datalen = static_cast<uint16_t>(pBuf->size() + 2);
    }
    auto frame = BufferRaw::make(kHeaderSize + datalen);
    auto* out = reinterpret_cast<uint8_t*>(frame->data());
    out[0] = sync;
    out[kOffsetVersion] = version;
    out[kOffsetMsgType] = msgType;
    le::put16(out + kOffsetDatalen, datalen);
    out[kOffsetSeq] = seq;
    out[kOffsetCommandID] = CommandID;
    // Taken only after every other header byte is written, so any header change must come before
    // this line.
    out[kOffsetCrc8] = getcrc8(out, kOffsetCrc8);
    if (pBuf) {
        const size_t n = static_cast<size_t>(pBuf->size());
        std::memcpy(out + kHeaderSize, pBuf->data(), n);
        le::put16(out + kHeaderSize + n, getcrc16(pBuf->data(), n));
    }
    return frame;
}

Buffer::Ptr AiPrivateProtoHeader::parseFromString(const Buffer::Ptr& chunk) {
    if (!chunk) return nullptr;
    return parseFrom(chunk->data(), static_cast<size_t>(chunk->size()));
}

Buffer::Ptr AiPrivateProtoHeader::parseFrom(const char* data, size_t len) {
    // All checks run before any field is assigned, so a failure leaves this record as it was.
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
    version = p[kOffsetVersion];
    msgType = p[kOffsetMsgType];
    datalen = wireLen;
    seq = p[kOffsetSeq];
    CommandID = p[kOffsetCommandID];
    if (wireLen == 0) return BufferRaw::make(0);
    // The trailing 2 CRC-16 bytes are left out of the payload and not verified.
    return BufferRaw::make(data + kHeaderSize, wireLen - 2u);
}

AiPrivateProtoHeader::Scan AiPrivateProtoHeader::scan(const char* data, size_t len, size_t* frameLen) {
    if (len == 0) return Scan::NeedMore;
    const uint8_t* p = bytes(data);
    // Checked before the length, so a stray byte is rejected from one byte alone and the stream
    // can resync at once.
    if (p[0] != kSync) return Scan::NotAFrame;
    if (len < kHeaderSize) return Scan::NeedMore;
    const uint16_t wireLen = wireDatalen(p);
    if (!datalenValid(wireLen) || !crc8Valid(p)) return Scan::NotAFrame;
    // Example: datalen 5 needs 13 bytes; with 10 buffered the answer is NeedMore.
    if (len < kHeaderSize + wireLen) return Scan::NeedMore;
    *frameLen = kHeaderSize + wireLen;
    return Scan::Frame;
}
