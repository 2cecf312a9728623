/*
 * Collects a response's code, body, media type and charset in a builder whose setters return the
 * builder for chaining; the call operator copies them into a new Response, so one builder can
 * produce several answers.
 */
#pragma once

#include <memory>
#include <string>

#include "webcc/Message.h"

namespace webcc {

// Builds a view's answer in one expression:
//   return webcc::ResponseBuilder{}.Code(400).Body("data cannot be parsed by json")();
//   return webcc::ResponseBuilder{}.OK().Body(text).Json().Utf8()();
class ResponseBuilder {
public:
    ResponseBuilder& Code(int code) {
        code_ = code;
        return *this;
    }
    ResponseBuilder& OK() { return Code(200); }
    ResponseBuilder& BadRequest() { return Code(400); }

    ResponseBuilder& Body(std::string body) {
        body_ = std::move(body);
        return *this;
    }
    ResponseBuilder& MediaType(std::string mediaType) {
        mediaType_ = std::move(mediaType);
        return *this;
    }
    ResponseBuilder& Charset(std::string charset) {
        charset_ = std::move(charset);
        return *this;
    }
    ResponseBuilder& Json() { return MediaType("application/json"); }
    ResponseBuilder& Utf8() { return Charset("utf-8"); }

    // Copies body_ instead of moving it, leaving the builder unchanged; the code is 200 unless
    // Code was called, and an unset media type or charset stays empty.
    ResponsePtr operator()() const {
        auto response = std::make_shared<Response>(code_);
        response->SetData(body_);
        response->SetMediaType(mediaType_);
        response->SetCharset(charset_);
        return response;
    }

private:
    int code_ = 200;
    std::string body_;
    std::string mediaType_;
    std::string charset_;
};

}  // namespace webcc
