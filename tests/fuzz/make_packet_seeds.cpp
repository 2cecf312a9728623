// Writes seed packets with correct CRCs for the packet-parser fuzzer: without
// valid checksums a fuzzer rarely gets past the header check.
#include <fstream>
#include <string>

#include "Proto/kelo_proto_util.h"

namespace {

// Serialises the packet, CRCs included, and writes the bytes unchanged.
void write(const std::string& dir, const std::string& name, rpccPacket pkt) {
    const auto out = pkt.serializeAsString();
    std::ofstream(dir + "/" + name, std::ios::binary).write(out->data(), out->size());
}

// Every seed goes from the camera to the AI; only the type, command set and command id vary.
PacketHeader header(int type, int cmdset, int cmdid) {
    PacketHeader h;
    h.pktType = type;
    h.sender = Device::CAMERA;
    h.receiver = Device::AI;
    h.cmdset = cmdset;
    h.cmdid = cmdid;
    return h;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    const std::string dir = argv[1];
    // Header only, with no options and no payload.
    write(dir, "bare", rpccPacket(header(PktType::SYNC_CON, CmdSet::AI, 1)));

    // Carries an error message, a token pair and an async token, so the options parsing gets valid
    // input.
    rpccPacket withOptions(header(PktType::ACK, CmdSet::AI, 448));
    withOptions.set_error_msg(11, "payload size invalid.");
    withOptions.set_token(BufferRaw::make(std::string("ABCDEF")), BufferRaw::make(std::string("123456")));
    withOptions.set_async_token(0x1234);
    write(dir, "options", withOptions);

    // A 64-byte payload together with an async token, on a different command set.
    rpccPacket withPayload(header(PktType::NON, CmdSet::GIMBAL, 5));
    withPayload.set_payload(BufferRaw::make(std::string(64, 'p')));
    withPayload.set_async_token(7);
    write(dir, "payload", withPayload);
    return 0;
}
