#pragma once

#include <memory>
#include <string>

namespace webcc {

// What requests and responses share: the body, held whole in memory (the
// server bounds it, see ServerLimits).
class Message {
public:
    virtual ~Message() = default;

    const std::string& data() const { return data_; }
    void SetData(std::string data) { data_ = std::move(data); }

private:
    std::string data_;
};

// A complete request as a view sees it: the method text, the path of the
// target (without query) and the decoded body.
class Request : public Message {
public:
    Request(std::string method, std::string path, std::string data)
        : method_(std::move(method)), path_(std::move(path)) {
        SetData(std::move(data));
    }

    const std::string& method() const { return method_; }
    const std::string& path() const { return path_; }

private:
    std::string method_;
    std::string path_;
};

// A view's answer. The server sends it with Content-Length and never
// compresses it. An empty media type sends no Content-Type.
class Response : public Message {
public:
    explicit Response(int code) : code_(code) {}

    int code() const { return code_; }
    const std::string& media_type() const { return mediaType_; }
    const std::string& charset() const { return charset_; }
    void SetMediaType(std::string mediaType) { mediaType_ = std::move(mediaType); }
    void SetCharset(std::string charset) { charset_ = std::move(charset); }

private:
    int code_;
    std::string mediaType_;
    std::string charset_;
};

using RequestPtr = std::shared_ptr<Request>;
using ResponsePtr = std::shared_ptr<Response>;

}  // namespace webcc
