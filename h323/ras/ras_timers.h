// The gatekeeper client's timeouts, on their own so that the endpoint's
// public header can name them without the message types.
#pragma once

namespace h323::ras {

// Timeouts, settable so that tests run fast.
struct Timers {
  int requestTimeoutMs = 3000;      // one try of a request
  int tries = 3;                    // tries of a request before it has no answer
  unsigned timeToLive = 60;         // seconds asked for in a full RRQ; 0 asks for none
  int registrationRetryMs = 30000;  // after a registration was lost and could not be renewed
};

}  // namespace h323::ras
