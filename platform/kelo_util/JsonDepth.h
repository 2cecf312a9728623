#pragma once

// The nesting limit shared by the stand-in's JSON loaders (configuration,
// enum and parameter files) and the HTTP interface's request bodies, a
// bounded parse for the loaders that build a whole document, and a scan that
// checks a text's nesting before anything is parsed. Included by sources,
// not by other headers.
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace jsondepth {

// The deepest nesting of objects and arrays a file may have, the top-level
// object being level 1. Real files use a handful of levels; the limit keeps a
// small hostile file from costing memory out of proportion to its size.
constexpr int kMaxNesting = 64;

inline std::string tooDeepError() {
    return "nesting deeper than " + std::to_string(kMaxNesting) + " levels";
}

// Parses `text` into `doc`. Returns false with the reason in `error` on
// malformed JSON or on nesting deeper than kMaxNesting; the parse stops at the
// first container that is too deep instead of building the rest.
inline bool parse(const std::string& text, nlohmann::json& doc, std::string& error) {
    struct TooDeep {};
    const nlohmann::json::parser_callback_t limit = [](int depth, nlohmann::json::parse_event_t event,
                                                       nlohmann::json&) {
        // `depth` is the number of containers already open around this one.
        const bool opens = event == nlohmann::json::parse_event_t::object_start ||
                           event == nlohmann::json::parse_event_t::array_start;
        if (opens && depth >= kMaxNesting) throw TooDeep{};
        return true;
    };
    try {
        doc = nlohmann::json::parse(text, limit);
        return true;
    } catch (const TooDeep&) {
        error = tooDeepError();
    } catch (const nlohmann::json::exception& e) {
        error = e.what();
    }
    doc = nullptr;
    return false;
}

// Whether `text` nests objects and arrays no deeper than kMaxNesting, found
// by one pass over the bytes that builds nothing and stops at the first
// bracket too deep. Brackets inside strings (escaped quotes included) do not
// count. Says nothing else about whether the text is JSON: a parse follows.
inline bool withinNesting(std::string_view text) {
    int depth = 0;
    bool inString = false;
    bool escaped = false;
    for (const char c : text) {
        if (inString) {
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                inString = false;
            }
            continue;
        }
        if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            if (++depth > kMaxNesting) return false;
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return true;
}

}  // namespace jsondepth
