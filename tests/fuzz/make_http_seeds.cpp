// Writes seed requests for the HTTP request fuzzer: a plain one, a chunked
// one and a gzip one, each with a body that gets through the POST frame.
#include <zlib.h>

#include <fstream>
#include <string>

namespace {

// "Set" is the fuzz view's own command name, so this body gets past its command table lookup.
const char* const kBody = R"({"cmd":"Set","value":5})";

// Bodies of the AI view's commands, with members of every JSON type.
const char* const kAiBodies[] = {
    R"({"cmd":"AiEnable","enable":true})",
    R"({"cmd":"AiEnable","enable":"+01"})",
    R"({"cmd":"AiGetTarget"})",
    R"({"cmd":"AiSetWorkmode","main_mode":2,"sub_mode":257})",
    R"({"cmd":"AiSetWorkmode","main_mode":"2x","sub_mode":-4294967297})",
    R"({"cmd":"AiSetTargetByPoint","x":0.5,"y":"1e3"})",
    R"({"cmd":"AiSetTargetByBBox","x0":0.1,"y0":0.1,"x1":1e39,"y1":null})",
    R"({"cmd":"AiMoveViewByPoint","x":[0.5],"y":{"v":0.5}})",
    R"({"cmd":"AiCancelTarget","x":1})",
    R"({"cmd":"AiDumpImage"})",
    R"({"cmd":"AiResetFactory","extra":"  "})",
};

// Window bits 15 + 16 make zlib write a gzip wrapper instead of a zlib one. The output is sized by
// deflateBound, so a single deflate call with Z_FINISH completes, and the string is then cut to
// total_out.
std::string gzipped(const std::string& text) {
    z_stream zs{};
    deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY);
    std::string out(deflateBound(&zs, text.size()), '\0');
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    zs.avail_in = static_cast<uInt>(text.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    deflate(&zs, Z_FINISH);
    out.resize(zs.total_out);
    deflateEnd(&zs);
    return out;
}

void write(const std::string& dir, const std::string& name, const std::string& bytes) {
    std::ofstream(dir + "/" + name, std::ios::binary) << bytes;
}

// The caller's header fields must each end in CRLF; the CRLF added after them is the blank line
// that ends the headers.
std::string post(const std::string& path, const std::string& fields, const std::string& body) {
    return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + fields + "\r\n" + body;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    const std::string dir = argv[1];
    const std::string body = kBody;
    write(dir, "plain", post("/fuzz", "Content-Length: " + std::to_string(body.size()) + "\r\n", body));
    // The 13 covers the 12-character JSON plus its trailing newline. "Ai" matches none of the
    // table's names, so this request takes the unknown-command path.
    write(dir, "plain_ai",
          post("/zemrix/vexa5/ai", "Content-Length: 13\r\n",
               R"({"cmd":"Ai"})"
               "\n"));
    // The body is split into two chunks, the first declared as hex a, which is 10 bytes. A
    // zero-size chunk ends the stream.
    write(dir, "chunked",
          post("/fuzz", "Transfer-Encoding: chunked\r\n",
               "a\r\n" + body.substr(0, 10) + "\r\n" + std::to_string(body.size() - 10) + "\r\n" +
                   body.substr(10) + "\r\n0\r\n\r\n"));
    int index = 0;
    // Files are named ai_0, ai_1 and so on in array order, each with the exact Content-Length of
    // its body.
    for (const std::string ai : kAiBodies) {
        write(dir, "ai_" + std::to_string(index++),
              post("/zemrix/vexa5/ai", "Content-Length: " + std::to_string(ai.size()) + "\r\n", ai));
    }
    const std::string coded = gzipped(body);
    // Content-Length counts the compressed bytes, so the reader must decode the body after reading
    // it.
    write(dir, "gzip",
          post("/fuzz", "Content-Encoding: gzip\r\nContent-Length: " + std::to_string(coded.size()) + "\r\n",
               coded));
    // Two body-less GETs in one input, so the reader meets pipelined requests; the second adds a
    // query string.
    write(dir, "get_pipelined",
          "GET /zemrix/vexa5/ai HTTP/1.1\r\n\r\nGET /zemrix/vexa5/ai?x HTTP/1.1\r\n\r\n");
    return 0;
}
