// Serialising and parsing a typical packet: a sender token, an async token
// and a 64-byte payload. Allocations are counted per iteration so that the
// parse path can be seen to allocate only the packet's own buffers.
//
// Each product benchmark runs beside a hand-written floor on the same bytes:
// the least work the wire format asks for (checks, CRCs, copies), with
// nothing kept but offsets. The product's aim is a small multiple of it.
#include <benchmark/benchmark.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "AllocationCounter.h"
#include "Proto/kelo_proto_util.h"
#include "kelo_core/Crc.h"

namespace {

// ---- Floors -----------------------------------------------------------------

namespace handwritten {

// CRC-16/CCITT-FALSE, byte at a time: the form the checksum had before it
// took eight bytes per step.
constexpr std::array<uint16_t, 256> makeByteTable() {
    // Each entry is the CRC register after feeding one byte, starting with that byte in the high
    // half and zeros below, shifted MSB-first eight times.
    std::array<uint16_t, 256> t{};
    for (int i = 0; i < 256; ++i) {
        uint16_t c = static_cast<uint16_t>(i << 8);
        // When the top bit is set before a shift, the 0x1021 polynomial is XORed in after it;
        // otherwise it is a plain shift.
        for (int b = 0; b < 8; ++b) c = static_cast<uint16_t>((c & 0x8000) ? (c << 1) ^ 0x1021 : (c << 1));
        t[i] = c;
    }
    return t;
}
// Built at compile time, so neither CRC form pays for its table at run time.
constexpr auto kByteTable = makeByteTable();

uint16_t crc16ByteAtATime(const uint8_t* p, size_t len, uint16_t crc = 0xFFFF) {
    // The high byte of the register, XORed with the next data byte, picks the table entry, and the
    // low byte moves up to the high byte.
    for (size_t i = 0; i < len; ++i) crc = static_cast<uint16_t>((crc << 8) ^ kByteTable[(crc >> 8) ^ p[i]]);
    return crc;
}

// The same CRC, slicing-by-8, written for the floors alone.
struct Slice8 {
    uint16_t t[8][256];
    // Row k holds the CRC contribution of byte i followed by k zero bytes; each row is the row
    // before it pushed through one more zero byte.
    Slice8() {
        for (int i = 0; i < 256; ++i) t[0][i] = kByteTable[i];
        for (int k = 1; k < 8; ++k)
            for (int i = 0; i < 256; ++i)
                t[k][i] = static_cast<uint16_t>((t[k - 1][i] << 8) ^ t[0][t[k - 1][i] >> 8]);
    }
};
// Built once during static initialisation, before any benchmark reads it.
const Slice8 kSlice8;

uint16_t crc16(const uint8_t* p, size_t len, uint16_t crc = 0xFFFF) {
    const auto& t = kSlice8.t;
    for (; len >= 8; p += 8, len -= 8) {
        // The register's two bytes are XORed into the first two data bytes; the other six bytes go
        // straight to their rows, so eight bytes take one combined lookup step.
        crc = static_cast<uint16_t>(t[7][p[0] ^ (crc >> 8)] ^ t[6][p[1] ^ (crc & 0xff)] ^ t[5][p[2]] ^
                                    t[4][p[3]] ^ t[3][p[4]] ^ t[2][p[5]] ^ t[1][p[6]] ^ t[0][p[7]]);
    }
    // The remaining 0 to 7 bytes use the byte-at-a-time step on row 0, so any length gives the
    // same result as crc16ByteAtATime.
    for (; len > 0; ++p, --len) crc = static_cast<uint16_t>((crc << 8) ^ t[0][(crc >> 8) ^ *p]);
    return crc;
}

uint16_t rd16(const uint8_t* p) {
    // Little-endian: low byte first.
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
void wr16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

// CRC over `len` bytes with the 2-byte field at `at` (at + 2 <= min(len, 8)) taken as zero.
uint16_t crcZeroField(const uint8_t* p, size_t len, size_t at) {
    uint8_t head[8] = {};
    // A block shorter than 8 bytes is copied whole, and the CRC then continues over nothing.
    const size_t n = len < 8 ? len : 8;
    std::memcpy(head, p, n);
    head[at] = head[at + 1] = 0;
    // Only the first bytes are copied to zero the checksum field; the CRC over that copy seeds the
    // CRC over the rest, read in place.
    return crc16(p + n, len - n, crc16(head, n));
}

struct Span {
    uint16_t at;
    uint16_t len;
};

// Validates a packet and notes where its options and payload are.
struct Parsed {
    uint8_t header[12];
    Span options[32];
    uint8_t optionTypes[32];
    int optionCount;
    Span payload;
};

bool parse(const uint8_t* p, size_t size, Parsed& out) {
    // Fewer than 12 bytes cannot hold the fixed header, and the first byte must match a fixed
    // value.
    if (size < 12 || p[0] != 0xAA) return false;
    // The header length at offset 4 covers the 12 fixed bytes plus all options.
    const size_t hlen = rd16(p + 4);
    if (hlen < 12 || size < hlen) return false;
    // The header checksum at offset 6 is computed with its own field as zero, the same way
    // serialize writes it.
    if (crcZeroField(p, hlen, 6) != rd16(p + 6)) return false;
    std::memcpy(out.header, p, 12);
    out.optionCount = 0;
    for (size_t at = 12; at < hlen;) {
        // Each option is a type byte, a length byte and that many value bytes; a truncated option,
        // or a 33rd one, rejects the packet.
        if (hlen - at < 2 || p[at + 1] + 2u > hlen - at || out.optionCount == 32) return false;
        out.optionTypes[out.optionCount] = p[at];
        // Only the value's offset and length are kept; nothing is copied.
        out.options[out.optionCount++] = {static_cast<uint16_t>(at + 2), p[at + 1]};
        at += 2u + p[at + 1];
    }
    out.payload = {0, 0};
    // When bits 5 and 6 of byte 1 are both zero, the packet has no payload block and ends after
    // its header.
    if (((p[1] >> 5) & 3) == 0) return true;
    // The payload block begins with a 2-byte length and a 2-byte CRC, and at least one byte must
    // follow them.
    if (size <= hlen + 4) return false;
    const size_t plen = rd16(p + hlen);
    // The payload CRC covers the length, the CRC field as zero, and the payload itself.
    if (size < hlen + 4 + plen || crcZeroField(p + hlen, 4 + plen, 2) != rd16(p + hlen + 2)) return false;
    out.payload = {static_cast<uint16_t>(hlen + 4), static_cast<uint16_t>(plen)};
    return true;
}

struct Option {
    uint8_t type;
    std::string value;
};

// Writes header, options and payload block once into a buffer sized up front.
std::unique_ptr<uint8_t[]> serialize(const std::array<uint8_t, 12>& header,
                                     const std::vector<Option>& options, const std::string& payload,
                                     size_t& total) {
    // With the typical packet's options, a 6-byte sender token and a 2-byte async token, hlen = 12
    // + 8 + 4 = 24, and total = 24 + 4 + 64 = 92.
    size_t hlen = 12;
    for (const auto& o : options) hlen += 2 + o.value.size();
    total = hlen + (payload.empty() ? 0 : 4 + payload.size());
    // One allocation per call, sized exactly; the floor's allocs/op counts it.
    std::unique_ptr<uint8_t[]> out(new uint8_t[total]);
    uint8_t* p = out.get();
    std::memcpy(p, header.data(), 12);
    wr16(p + 4, static_cast<uint16_t>(hlen));
    // The checksum field must be zero when the header CRC is computed, so that parse's
    // crcZeroField check matches.
    wr16(p + 6, 0);
    size_t at = 12;
    for (const auto& o : options) {
        p[at] = o.type;
        // The value length is stored in a single byte.
        p[at + 1] = static_cast<uint8_t>(o.value.size());
        std::memcpy(p + at + 2, o.value.data(), o.value.size());
        at += 2 + o.value.size();
    }
    wr16(p + 6, crc16(p, hlen));
    if (!payload.empty()) {
        wr16(p + hlen, static_cast<uint16_t>(payload.size()));
        // Zeroed first for the same reason as the header field; the CRC over length, zero field
        // and payload then overwrites it.
        wr16(p + hlen + 2, 0);
        std::memcpy(p + hlen + 4, payload.data(), payload.size());
        wr16(p + hlen + 2, crc16(p + hlen, 4 + payload.size()));
    }
    return out;
}

}  // namespace handwritten

// ---- Benchmarks ------------------------------------------------------------

rpccPacket typicalPacket() {
    PacketHeader h;
    h.pktType = PktType::SYNC_CON;
    h.pldType = PldType::BINARY;
    h.sender = Device::AI;
    h.receiver = Device::CAMERA;
    h.cmdset = CmdSet::AI;
    h.cmdid = 448;
    rpccPacket pkt(h);
    // The seq, tokens and 64-byte payload give the layout the file's opening comment describes.
    pkt.set_seq(42);
    pkt.set_self_token(BufferRaw::make(std::string("ABCDEF")));
    pkt.set_async_token(7);
    pkt.set_payload(BufferRaw::make(std::string(64, 'x')));
    return pkt;
}

void BM_PacketSerialize(benchmark::State& state) {
    rpccPacket pkt = typicalPacket();
    // Counting starts after the packet is built, so only allocations made inside the loop count
    // toward allocs/op.
    const long before = allocationCount();
    for (auto _ : state) {
        auto out = pkt.serializeAsString();
        benchmark::DoNotOptimize(out);
    }
    state.counters["allocs/op"] = benchmark::Counter(static_cast<double>(allocationCount() - before) /
                                                     static_cast<double>(state.iterations()));
}
BENCHMARK(BM_PacketSerialize);

void BM_PacketParse(benchmark::State& state) {
    rpccPacket pkt = typicalPacket();
    // Serialised once outside the loop, so the loop times only parsing.
    const Buffer::Ptr wire = pkt.serializeAsString();
    const long before = allocationCount();
    for (auto _ : state) {
        // A fresh packet on each iteration, so the buffers it makes while parsing are counted
        // every time.
        rpccPacket parsed;
        const int code = parsed.parseFromString(wire);
        benchmark::DoNotOptimize(code);
        benchmark::DoNotOptimize(parsed);
    }
    state.counters["allocs/op"] = benchmark::Counter(static_cast<double>(allocationCount() - before) /
                                                     static_cast<double>(state.iterations()));
}
BENCHMARK(BM_PacketParse);

void BM_FloorSerialize(benchmark::State& state) {
    rpccPacket pkt = typicalPacket();
    pkt.serializeAsString();  // settles the header's payload type
    const std::vector<handwritten::Option> options{{OptType::SENDER_TOKEN, "ABCDEF"},
                                                   {OptType::ASYNC_TOKEN, std::string("\x07\x00", 2)}};
    const std::string payload(64, 'x');
    const long before = allocationCount();
    for (auto _ : state) {
        size_t total = 0;
        auto out = handwritten::serialize(pkt.header(), options, payload, total);
        benchmark::DoNotOptimize(out);
    }
    state.counters["allocs/op"] = benchmark::Counter(static_cast<double>(allocationCount() - before) /
                                                     static_cast<double>(state.iterations()));
}
BENCHMARK(BM_FloorSerialize);

void BM_FloorParse(benchmark::State& state) {
    rpccPacket pkt = typicalPacket();
    const Buffer::Ptr wire = pkt.serializeAsString();
    // The floor parses the product's own wire bytes, so both parse benchmarks check the same
    // input.
    const auto* bytes = reinterpret_cast<const uint8_t*>(wire->data());
    const long before = allocationCount();
    for (auto _ : state) {
        handwritten::Parsed parsed;
        const bool ok = handwritten::parse(bytes, static_cast<size_t>(wire->size()), parsed);
        benchmark::DoNotOptimize(ok);
        benchmark::DoNotOptimize(parsed);
    }
    state.counters["allocs/op"] = benchmark::Counter(static_cast<double>(allocationCount() - before) /
                                                     static_cast<double>(state.iterations()));
}
BENCHMARK(BM_FloorParse);

// CRC-16 over the typical packet's payload block (68 bytes) and a 1 KiB block.
std::vector<uint8_t> crcInput(size_t n) {
    std::vector<uint8_t> v(n);
    // A fixed, non-constant byte pattern, so every run checksums the same data.
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 31 + 7);
    return v;
}

void BM_Crc16(benchmark::State& state) {
    const auto data = crcInput(static_cast<size_t>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(getcrc16(data.data(), data.size()));
    // Reporting bytes processed turns the timing into throughput for each block size.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Crc16)->Arg(68)->Arg(1024);

void BM_FloorCrc16(benchmark::State& state) {
    const auto data = crcInput(static_cast<size_t>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(handwritten::crc16(data.data(), data.size()));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_FloorCrc16)->Arg(68)->Arg(1024);

void BM_Crc16ByteAtATime(benchmark::State& state) {
    const auto data = crcInput(static_cast<size_t>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(handwritten::crc16ByteAtATime(data.data(), data.size()));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
// The byte-at-a-time form runs on the same inputs, so the gain from eight-byte steps can be read
// beside it.
BENCHMARK(BM_Crc16ByteAtATime)->Arg(68)->Arg(1024);

}  // namespace
