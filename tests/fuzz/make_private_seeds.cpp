// Writes seed streams with correct CRC-8 for the private frame fuzzer. The
// first byte of each seed is the fuzzer's read-size selector.
#include <fstream>
#include <string>

#include "Server/AiPrivateProtoHeader.h"

namespace {

std::string frame(uint8_t cmd, const std::string& payload, uint8_t msgType) {
    AiPrivateProtoHeader h;
    h.CommandID = cmd;
    h.msgType = msgType;
    h.seq = 3;
    return h.serializeToString(payload.empty() ? nullptr : BufferRaw::make(payload))->toString();
}

void write(const std::string& dir, const std::string& name, char step, const std::string& bytes) {
    std::ofstream(dir + "/" + name, std::ios::binary) << step << bytes;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    const std::string dir = argv[1];
    write(dir, "bare", 63, frame(16, "", 0));
    write(dir, "switch", 5, frame(16, "\x01", 0));
    write(dir, "two", 2, frame(16, "\x01", 1) + frame(32, std::string(516, 'f'), 1));
    write(dir, "garbage", 7, "zz" + frame(16, std::string(1, '\0'), 0) + "q");
    return 0;
}
