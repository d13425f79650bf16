// Master/slave determination: our terminal type and a 24-bit random number
// against the peer's, up to a number of tries on identical numbers or a
// reject, with ack, reject and release and a timer.
#pragma once

#include <cstdint>
#include <functional>
#include <random>
#include <string>

#include "h323/h245/session.h"

namespace h323 {

class MasterSlaveDetermination {
 public:
  using Status = H245Negotiator::MasterSlaveStatus;
  using Clock = H245Session::Clock;

  // onSettled runs once the procedure ends, decided or failed.
  MasterSlaveDetermination(H245Session& session, std::function<void()> onSettled);

  // Starts unless running or already decided; false when it does not.
  bool Start();
  void OnDetermination(const H245::MasterSlaveDetermination& pdu);
  void OnAck(const H245::MasterSlaveDeterminationAck& pdu);
  void OnReject();
  void OnRelease();
  void HandleTimeout(Clock::time_point now);
  void StopTimer() { timer.Stop(); }
  void ConsiderTimer(std::optional<Clock::time_point>& next) const { timer.Consider(next); }

  Status GetStatus() const { return status; }
  // Neither running nor waiting for a decision: decided, or given up.
  bool IsSettled() const { return state == State::Idle && (status != Status::Indeterminate || failed); }

 private:
  enum class State { Idle, OutgoingAwaitingResponse, IncomingAwaitingResponse };

  void Send();
  void Failed(const std::string& detail, bool sendRelease);
  void Decided(Status decided);
  Status Determine(unsigned remoteType, uint32_t remoteNumber) const;
  uint32_t NewStatusNumber();

  H245Session& session;
  std::function<void()> onSettled;
  std::mt19937 random;
  State state = State::Idle;
  Status status = Status::Indeterminate;
  bool failed = false;
  uint32_t number = 0;
  unsigned retries = 0;
  H245Timer timer;
};

}  // namespace h323
