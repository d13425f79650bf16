// The operator's console: the command loop on the main thread and the
// termination signals.
#pragma once

#include <cstddef>
#include <iosfwd>
#include <optional>
#include <string>

class AppProcess;
class MyEndPoint;

namespace server {

// Blocks SIGTERM and SIGINT in the calling thread, and so in every thread
// started after it, and starts the thread that takes them: either ends the
// process as a confirmed console exit does. Call before any other thread
// exists.
void HandleTerminationSignals();

// The console command loop: prompt, one line of input, its command. At the
// end of input it stops reading and the server runs on until it is ended by
// a signal. Returns only when the process object's termination sync point is
// signalled.
void RunConsole(AppProcess& process, MyEndPoint& endpoint, std::istream& input);

// The longest console line that is kept; the rest of a longer line is read
// and dropped, so a huge line cannot take the server's memory.
constexpr size_t kMaxConsoleLine = 64 * 1024;

// One console line: every character up to a line feed or the end of input
// (at most kMaxConsoleLine of them), without a carriage return before the
// line feed. Nothing at the end of input.
std::optional<std::string> ReadLine(std::istream& input);

}  // namespace server
