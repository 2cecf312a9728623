// Feeds arbitrary bytes to the command-packet parser. Any read outside the
// buffer is caught by AddressSanitizer; a parsed packet must serialise again
// and parse back to the same header.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "Proto/kelo_proto_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // An exact-size copy, so that a read past the end lands outside the allocation.
    auto buf = BufferRaw::make(reinterpret_cast<const char*>(data), size);
    rpccPacket pkt;
    if (pkt.parseFromString(buf) != 0) return 0;
    pkt.printOptions();
    print_packet(pkt, "", true);
    const auto again = pkt.serializeAsString();
    if (!again) return 0;
    rpccPacket back;
    if (back.parseFromString(again) != 0 || back.header() != pkt.header()) std::abort();
    return 0;
}
