#include "webcc/Logger.h"

namespace webcc {

void LogInit(const std::string& /*dir*/, int /*modes*/) {}

}  // namespace webcc
