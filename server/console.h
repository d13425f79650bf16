// The operator's console: the command loop on the main thread and the
// termination signals.
#pragma once

#include <iosfwd>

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

}  // namespace server
