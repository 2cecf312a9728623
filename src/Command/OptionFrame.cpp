/*
 * Turns declared option rows into command handlers: register_option_commands gives each row its
 * own pair of log limiters and registers a handler that calls serve. serve checks the request's
 * size, writes the rate-limited name line, then answers by the row's shape, using only the fields
 * that shape reads (read, all, action or write). A SET row's write step decodes, logs through the
 * callback it is passed and reports an outcome, which serve maps to answer code 0, 11 or 12.
 */
#include "Command/OptionFrame.h"

#include <glog/logging.h>

#include <algorithm>

#include "Command/CommandFrame.h"
#include "Settings/AiOptions.h"

namespace {

// Every request writes its name line and a SET its "Call Data: " line; a
// peer may send them without end, so each command's lines are rate-limited
// on their own.
struct RowLines {
    LogLimiter name;
    LogLimiter data;
};

void serve(const OptionCommand& cmd, RowLines& lines, const rpccPacket& pkt) {
    const bool setShape = cmd.shape == OptionShape::Set || cmd.shape == OptionShape::SetParsed;
    // SET shapes demand at least one byte even for a row built with size 0: request_row with size
    // 0 checks for 1 byte, a Flag row for 1 and an I32 row for 4, while every other shape passes
    // 0.
    if (!accept_request(pkt, setShape ? std::max(cmd.min_size, 1) : 0)) return;
    LOG_IF(WARNING, lines.name.admit(google::GLOG_WARNING, __FILE__, __LINE__))
        << cmd.name << from_sender(pkt);

    switch (cmd.shape) {
        case OptionShape::Get:
        case OptionShape::GetDefault: {
            // Only GET-DEFAULT looks at the payload: one byte or more reads the default and an
            // empty payload reads the current value, while a plain GET always passes false.
            const bool fromDefault = cmd.shape == OptionShape::GetDefault && pkt.payloadSize() >= 1;
            if (fromDefault && !cmd.default_line.empty()) LOG(WARNING) << cmd.default_line;
            answer_request(pkt, AnswerCode::OK, "", cmd.read(fromDefault));
            return;
        }
        case OptionShape::GetAll:
            answer_request(pkt, AnswerCode::OK, "", AiOptions::Instance().serialize(cmd.all));
            return;
        case OptionShape::Action:
            cmd.action();
            answer_request(pkt, AnswerCode::OK, "");
            return;
        case OptionShape::Set:
        case OptionShape::SetParsed: {
            const auto log = [&](const std::string& value) {
                LOG_IF(WARNING, lines.data.admit(google::GLOG_WARNING, __FILE__, __LINE__))
                    << "Call Data: " << value;
            };
            // The step decides when to log; set_field_row logs only after its decode succeeds, so
            // a payload that fails to parse writes no Call Data line.
            const SetResult result = cmd.write(pkt.payload(), log);
            switch (result.outcome) {
                case SetOutcome::Done:
                    answer_request(pkt, AnswerCode::OK, "", result.payload);
                    return;
                case SetOutcome::ParseFailed:
                    LOG_LIMITED(ERROR) << print_packet(pkt, "payload parse failed.");
                    answer_request(pkt, AnswerCode::PAYLOAD_INVALID, "");
                    return;
                case SetOutcome::Refused:
                    answer_request(pkt, AnswerCode::REFUSED, "");
                    return;
            }
            return;
        }
    }
}

}  // namespace

void register_option_commands(const std::vector<OptionCommand>& rows) {
    for (const auto& row : rows) {
        auto lines = std::make_shared<RowLines>();
        // The row is copied into the handler, so the vector passed in may be a temporary, and the
        // shared limiters live as long as any copy of the handler.
        register_command(row.id, [row, lines](const rpccPacket& pkt) { serve(row, *lines, pkt); });
    }
}

OptionCommand get_all_row(int id, std::string name, OptionType type) {
    OptionCommand c;
    c.id = id;
    c.name = std::move(name);
    c.shape = OptionShape::GetAll;
    c.all = type;
    return c;
}

OptionCommand request_row(int id, std::string name, int size,
                          std::function<SetResult(std::string_view, const OptionCommand::Log&)> step) {
    OptionCommand c;
    c.id = id;
    c.name = std::move(name);
    c.shape = OptionShape::Set;
    c.min_size = size;
    c.write = std::move(step);
    return c;
}

OptionCommand action_row(int id, std::string name, std::function<void()> action) {
    OptionCommand c;
    c.id = id;
    c.name = std::move(name);
    c.shape = OptionShape::Action;
    c.action = std::move(action);
    return c;
}
