/*
 * Turns the device simulator's per-frame JSON trace into TracedFrame values and measures the
 * framing on them. parse_trace_line checks every field it reads and returns nullopt instead of
 * throwing, so read_trace simply drops any line that does not parse. centre_in_view feeds
 * framing_error, and framing_error feeds settle_time; hunting looks only at pan; spread summarises
 * any series of these figures.
 */
#include "support/FramingMeasures.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <nlohmann/json.hpp>

namespace closedloop {

namespace {

// Accepts only an array of exactly four numbers and hands them to BoundBox in the order they
// appear; anything else leaves `out` untouched.
bool box(const nlohmann::json& j, BoundBox<float>& out) {
    if (!j.is_array() || j.size() != 4) return false;
    for (const auto& v : j)
        if (!v.is_number()) return false;
    out = BoundBox<float>(j[0].get<float>(), j[1].get<float>(), j[2].get<float>(), j[3].get<float>());
    return true;
}

}  // namespace

const TracedSubject* TracedFrame::subject(int id) const {
    for (const TracedSubject& s : subjects)
        if (s.id == id) return &s;
    return nullptr;
}

std::optional<TracedFrame> parse_trace_line(const std::string& line) {
    // A null callback and allow_exceptions false make bad JSON come back as a discarded value
    // rather than an exception.
    const nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return std::nullopt;
    TracedFrame f;
    // All five keys are type-checked before any get<>, so the reads below cannot throw on a wrong
    // type.
    for (const char* key : {"seq", "t_us", "pan", "pitch", "zoom"})
        if (!j.contains(key) || !j[key].is_number()) return std::nullopt;
    f.seq = j["seq"].get<uint64_t>();
    f.timeUs = j["t_us"].get<int64_t>();
    f.pan = j["pan"].get<double>();
    f.pitch = j["pitch"].get<double>();
    f.zoom = j["zoom"].get<double>();
    if (!j.contains("view") || !box(j["view"], f.view)) return std::nullopt;
    if (!j.contains("subjects") || !j["subjects"].is_array()) return std::nullopt;
    for (const auto& js : j["subjects"]) {
        TracedSubject s;
        // One malformed subject rejects the whole line, not just that subject.
        if (!js.is_object() || !js.contains("id") || !js["id"].is_number_integer() || !js.contains("box") ||
            !box(js["box"], s.box))
            return std::nullopt;
        s.id = js["id"].get<int>();
        f.subjects.push_back(s);
    }
    return f;
}

std::vector<TracedFrame> read_trace(const std::string& path) {
    std::vector<TracedFrame> frames;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        // Any line that fails to parse is skipped, wherever it is in the file.
        if (auto f = parse_trace_line(line)) frames.push_back(std::move(*f));
    }
    return frames;
}

std::optional<double> centre_in_view(const TracedFrame& frame, int subjectId) {
    const TracedSubject* s = frame.subject(subjectId);
    // !(width > 0) also rejects NaN, and it keeps a zero-width view out of the division.
    if (!s || !(frame.view.width() > 0)) return std::nullopt;
    // Example: a view with x0 0.2 and width 0.5, and a box centre at 0.45, gives (0.45 - 0.2) /
    // 0.5 = 0.5, the middle of the view.
    return (static_cast<double>(s->box.cx()) - frame.view.x0) / frame.view.width();
}

bool in_view(const TracedFrame& frame, int subjectId) {
    const TracedSubject* s = frame.subject(subjectId);
    if (!s) return false;
    const float cx = s->box.cx(), cy = s->box.cy();
    return cx >= frame.view.x0 && cx <= frame.view.x1 && cy >= frame.view.y0 && cy <= frame.view.y1;
}

std::optional<double> framing_error(const TracedFrame& frame, int subjectId, double offsetX) {
    const auto x = centre_in_view(frame, subjectId);
    if (!x) return std::nullopt;
    // Example: offsetX 0 and a centre at 0.62 give 0.12, which is above kSettledError.
    return std::fabs(*x - (0.5 + offsetX));
}

std::optional<double> settle_time(const std::vector<TracedFrame>& frames, int subjectId, double offsetX,
                                  double stepAt, double until, double threshold) {
    // The start of the current run of settled frames; negative when none.
    double settledAt = -1;
    bool any = false;
    for (const TracedFrame& f : frames) {
        const double t = f.seconds();
        // Only frames in [stepAt, until) count.
        if (t < stepAt || t >= until) continue;
        any = true;
        const auto e = framing_error(f, subjectId, offsetX);
        if (e && *e < threshold) {
            if (settledAt < 0) settledAt = t;
        } else {
            // A missing subject or an error at or above the threshold breaks the run. The result
            // is therefore the start of the last unbroken settled run. Example: stepAt 1, settled
            // at 1.2 to 1.4, unsettled at 1.5, settled from 1.6 on gives 0.6.
            settledAt = -1;
        }
    }
    // Nullopt when the last frame in the window is unsettled.
    if (!any || settledAt < 0) return std::nullopt;
    return settledAt - stepAt;
}

double hunting(const std::vector<TracedFrame>& frames, double from, double to, double restSpeed) {
    int reversals = 0;
    int lastSign = 0;
    double first = 0, last = 0;
    bool any = false;
    for (size_t i = 1; i < frames.size(); ++i) {
        const TracedFrame& a = frames[i - 1];
        const TracedFrame& b = frames[i];
        const double t = b.seconds();
        // A pair is used only when its earlier frame is at or after `from` and its later frame is
        // before `to`.
        if (a.seconds() < from || t >= to) continue;
        const double dt = t - a.seconds();
        // Skips pairs with equal or decreasing times, so the speed below never divides by zero.
        if (!(dt > 0)) continue;
        if (!any) first = a.seconds();
        any = true;
        last = t;
        const double speed = (b.pan - a.pan) / dt;
        // A rest leaves lastSign as it was, so a sign change across a pause still counts.
        if (std::fabs(speed) < restSpeed) continue;
        const int sign = speed > 0 ? 1 : -1;
        if (lastSign != 0 && sign != lastSign) ++reversals;
        lastSign = sign;
    }
    const double span = last - first;
    if (!any || !(span > 0)) return 0;
    // `span` runs from the first used frame to the last one. Example: 3 reversals over 6 s give 5
    // per 10 s.
    return reversals * 10.0 / span;
}

Spread spread(std::vector<double> values) {
    Spread s;
    s.count = values.size();
    if (values.empty()) return s;
    std::sort(values.begin(), values.end());
    double sum = 0;
    for (const double v : values) sum += v;
    s.mean = sum / static_cast<double>(values.size());
    // Nearest rank: 20 values give rank 19, which is values[18]; 1 value gives rank 1, which is
    // values[0].
    const size_t rank = static_cast<size_t>(std::ceil(0.95 * static_cast<double>(values.size())));
    s.p95 = values[std::max<size_t>(rank, 1) - 1];
    s.max = values.back();
    return s;
}

}  // namespace closedloop
