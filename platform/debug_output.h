// The debugger output: diagnostic texts that go neither to the log nor to the
// console.
#pragma once

#include <string_view>

namespace platform {

// Appends text and a line end to the file named by the environment variable
// KELTO_DEBUG_OUTPUT; does nothing when it is not set.
void DebugOutput(std::string_view text);

}  // namespace platform
