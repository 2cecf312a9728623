#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Proto/kelo_proto_util.h"
#include "Settings/OptionBase.h"
#include "kelo_core/LogLimit.h"

// The one frame of the option commands: a family declares its commands as
// rows, and the frame makes the checks, the name and "Call Data: " lines,
// the one-step store and the answer.
//
// Shapes:
//   GET          payload ignored; answers one field (or a layout).
//   GET-DEFAULT  as GET, but a payload of one byte or more asks for the
//                option's default instead of the current value.
//   GET-ALL      payload ignored; answers the option's binary form.
//   SET          at least `min_size` bytes (codes 10, 11); decodes, logs,
//                stores one field (or hands the value to an operation),
//                runs the row's side effect; answers without payload.
//   SET-PARSED   as SET, but the row's decoder may refuse the payload
//                ("payload parse failed.", code 11, nothing stored).
//   ACTION       payload ignored; runs the row's operation.
enum class OptionShape { Get, GetDefault, GetAll, Set, SetParsed, Action };

// What a SET row's step came to.
enum class SetOutcome {
    Done,         // answered with code 0
    ParseFailed,  // "payload parse failed.", code 11
    Refused,      // the row logged why; code 12
};

// A SET row's outcome and, for a request that answers data (a read by id),
// the answer's payload.
struct SetResult {
    SetResult(SetOutcome o = SetOutcome::Done, Buffer::Ptr p = nullptr) : outcome(o), payload(std::move(p)) {}
    SetOutcome outcome;
    Buffer::Ptr payload;
};

struct OptionCommand {
    int id = 0;
    std::string name;  // the name line's text
    OptionShape shape = OptionShape::Get;
    int min_size = 0;  // SET shapes: the least payload, in bytes

    // GET, GET-DEFAULT: the answer's payload; `fromDefault` when a
    // GET-DEFAULT asks for the option's default.
    std::function<Buffer::Ptr(bool fromDefault)> read;
    // GET-DEFAULT: the line written before a default is read.
    std::string default_line;
    // GET-ALL: the option whose binary form is answered.
    OptionType all = OptionType::Work;
    // SET shapes: decodes the payload (at least `min_size` bytes), writes
    // the "Call Data: " line through `log`, stores and runs the side effect.
    // Requests that take a record and act on it by other means than one
    // field (a list of views, a move) are SET rows with a step of their own.
    using Log = std::function<void(const std::string&)>;
    std::function<SetResult(std::string_view payload, const Log& log)> write;
    // ACTION: the operation.
    std::function<void()> action;
};

// Registers each row on the AI command set, in the given order; a row whose
// id is taken keeps the first handler (the registry logs it).
void register_option_commands(const std::vector<OptionCommand>& rows);

// ---- how values travel ------------------------------------------------------

namespace optionwire {

// Request encodings. Each has the C++ value it decodes to, its size on the
// wire, its decoder and its "Call Data" text. A kind whose decoder can
// refuse a payload (kParsed) makes its rows SET-PARSED.
struct Flag {  // one byte, any value but 0 is true; printed "true"/"false"
    using Value = bool;
    static constexpr int kSize = 1;
    static constexpr bool kParsed = false;
    static bool decode(std::string_view p, Value& v) {
        v = p[0] != 0;
        return true;
    }
    static std::string print(Value v) { return v ? "true" : "false"; }
};
struct Flag01 {  // as Flag, printed 1 or 0
    using Value = bool;
    static constexpr int kSize = 1;
    static constexpr bool kParsed = false;
    static bool decode(std::string_view p, Value& v) { return Flag::decode(p, v); }
    static std::string print(Value v) { return v ? "1" : "0"; }
};
struct Byte {  // one byte, 0 to 255, printed in decimal
    using Value = uint8_t;
    static constexpr int kSize = 1;
    static constexpr bool kParsed = false;
    static bool decode(std::string_view p, Value& v) {
        v = static_cast<uint8_t>(p[0]);
        return true;
    }
    static std::string print(Value v) { return std::to_string(v); }
};
template <typename T>
bool decodeLe(std::string_view p, T& v) {
    std::memcpy(&v, p.data(), sizeof(T));
    return true;
}
// As the log stream writes a float widened to double: six significant digits.
inline std::string printFloat(float v) {
    std::ostringstream s;
    s << static_cast<double>(v);
    return s.str();
}
struct I32 {
    using Value = int32_t;
    static constexpr int kSize = 4;
    static constexpr bool kParsed = false;
    static bool decode(std::string_view p, Value& v) { return decodeLe(p, v); }
    static std::string print(Value v) { return std::to_string(v); }
};
struct F32 {  // any float, NaN and infinities included
    using Value = float;
    static constexpr int kSize = 4;
    static constexpr bool kParsed = false;
    static bool decode(std::string_view p, Value& v) { return decodeLe(p, v); }
    static std::string print(Value v) { return printFloat(v); }
};
struct NumberF32 {  // a float that is a number; NaN is refused
    using Value = float;
    static constexpr int kSize = 4;
    static constexpr bool kParsed = true;
    static bool decode(std::string_view p, Value& v) { return decodeLe(p, v) && !std::isnan(v); }
    static std::string print(Value v) { return printFloat(v); }
};
struct FiniteF32 {  // a float that is a number and finite; others are refused
    using Value = float;
    static constexpr int kSize = 4;
    static constexpr bool kParsed = true;
    static bool decode(std::string_view p, Value& v) { return decodeLe(p, v) && std::isfinite(v); }
    static std::string print(Value v) { return printFloat(v); }
};

// The answer of a GET: a bool in one byte (0 or 1), other values in the
// bytes they take in memory.
template <typename T>
Buffer::Ptr answer(const T& v) {
    return getBufOfPayload<T>(v);
}
inline Buffer::Ptr answer(bool v) {
    return getBufOfPayload<unsigned char>(v ? 1 : 0);
}

}  // namespace optionwire

// ---- rows of one field --------------------------------------------------------

// Where an option is taken from, at each request.
template <typename Opt>
using OptionSource = std::shared_ptr<Opt> (*)();

// Whether a SET writes the settings of both orientations or only the current one's.
enum class Orientations { Current, Both };

// What a SET of one field does around its store.
template <typename Value>
struct SetSteps {
    Orientations where = Orientations::Current;
    // Runs before the store; false refuses the value (it logs why): nothing
    // is stored and the answer is code 12.
    std::function<bool(Value)> before;
    // Runs after the store.
    std::function<void(Value)> after;
};

// A GET of one field: `field(const stData&)` gives the value answered.
template <typename Opt, typename Field>
OptionCommand get_field_row(int id, std::string name, OptionSource<Opt> option, Field field) {
    OptionCommand c;
    c.id = id;
    c.name = std::move(name);
    c.shape = OptionShape::Get;
    c.read = [option, field](bool) { return optionwire::answer(field(option()->get())); };
    return c;
}

// A SET of one field: the payload decodes as `Wire`, and `assign(stData&,
// value)` changes the field in one step on the option (Option::update),
// stored with the settings file written, between the row's steps.
template <typename Wire, typename Opt, typename Assign>
OptionCommand set_field_row(int id, std::string name, OptionSource<Opt> option, Assign assign,
                            SetSteps<typename Wire::Value> steps = {}) {
    OptionCommand c;
    c.id = id;
    c.name = std::move(name);
    c.shape = Wire::kParsed ? OptionShape::SetParsed : OptionShape::Set;
    c.min_size = Wire::kSize;
    c.write = [option, assign, steps](std::string_view payload, const OptionCommand::Log& log) -> SetResult {
        typename Wire::Value v{};
        if (!Wire::decode(payload, v)) return SetOutcome::ParseFailed;
        log(Wire::print(v));
        if (steps.before && !steps.before(v)) return SetOutcome::Refused;
        option()->update([&](typename Opt::stData& d) { assign(d, v); }, true,
                         steps.where == Orientations::Both);
        if (steps.after) steps.after(v);
        return SetOutcome::Done;
    };
    return c;
}

// A GET-ALL: the option's binary form.
OptionCommand get_all_row(int id, std::string name, OptionType type);

// A request of at least `size` bytes whose `step` does what the command
// asks (a SET row with a step of its own).
OptionCommand request_row(int id, std::string name, int size,
                          std::function<SetResult(std::string_view, const OptionCommand::Log&)> step);
// An ACTION.
OptionCommand action_row(int id, std::string name, std::function<void()> action);

// Code 0 when the operation was done, else 12.
inline SetResult done_or_refused(bool done) {
    return done ? SetOutcome::Done : SetOutcome::Refused;
}
