/*
 * Runs H.245 master/slave determination. Start sends a request carrying a fresh random 24-bit
 * status number and arms a timer. OnDetermination answers the peer's request by comparing terminal
 * types, then numbers. OnAck, OnReject, OnRelease and HandleTimeout finish a run through Decided
 * or Failed; both return the state to Idle and call onSettled, so the owner hears the outcome
 * either way. A tie makes us resend while our own request is outstanding, up to masterSlaveRetries
 * times, and otherwise makes us reject the peer's request.
 */
#include "h323/h245/master_slave.h"

#include "h323/asn/gen/h245.h"

namespace h323 {

namespace {

constexpr uint32_t kStatusNumberRange = 1u << 24;  // statusDeterminationNumber is 0..2^24-1

H245::ResponseMessage MasterSlaveAck(H245Negotiator::MasterSlaveStatus ours) {
  // The decision names what the receiver of the ack is.
  H245::ResponseMessage r;
  H245::MasterSlaveDeterminationAck& ack = r.set_masterSlaveDeterminationAck();
  if (ours == H245Negotiator::MasterSlaveStatus::Master) {
    ack.decision.set_slave();
  } else {
    ack.decision.set_master();
  }
  return r;
}

}  // namespace

MasterSlaveDetermination::MasterSlaveDetermination(H245Session& s, std::function<void()> settled)
    : session(s), onSettled(std::move(settled)), random(std::random_device{}()) {}

bool MasterSlaveDetermination::Start() {
  // Returns false while a run is in progress, once a status is settled, or after the session's end
  // was sent.
  if (state != State::Idle || status != Status::Indeterminate || session.endSessionSent) return false;
  retries = 0;
  Send();
  return true;
}

uint32_t MasterSlaveDetermination::NewStatusNumber() {
  return std::uniform_int_distribution<uint32_t>(0, kStatusNumberRange - 1)(random);
}

void MasterSlaveDetermination::Send() {
  // Each send draws a new number, so a retry after a tie compares fresh values.
  number = NewStatusNumber();
  H245::RequestMessage r;
  H245::MasterSlaveDetermination& msd = r.set_masterSlaveDetermination();
  msd.terminalType = session.settings.terminalType;
  msd.statusDeterminationNumber = number;
  state = State::OutgoingAwaitingResponse;
  timer.Start(session.Now(), session.settings.masterSlaveTimeout);
  session.SendRequest(std::move(r));
}

MasterSlaveDetermination::Status MasterSlaveDetermination::Determine(unsigned remoteType,
                                                                     uint32_t remoteNumber) const {
  if (session.settings.terminalType > remoteType) return Status::Master;
  if (session.settings.terminalType < remoteType) return Status::Slave;
  // Unsigned subtraction wraps modulo 2^32, a multiple of 2^24, so this is the true difference
  // modulo 2^24. Example: ours 10 and theirs 5 give 2^24-5, which is above half the range, so we
  // are Master.
  uint32_t difference = (remoteNumber - number) % kStatusNumberRange;
  if (difference == 0 || difference == kStatusNumberRange / 2) return Status::Indeterminate;
  // The larger number (modulo 2^24) wins.
  return difference < kStatusNumberRange / 2 ? Status::Slave : Status::Master;
}

void MasterSlaveDetermination::OnDetermination(const H245::MasterSlaveDetermination& pdu) {
  unsigned remoteType = static_cast<unsigned>(pdu.terminalType);
  uint32_t remoteNumber = static_cast<uint32_t>(pdu.statusDeterminationNumber);
  // Keeps the number of our outstanding request so both sides compare the same values; with no
  // request of ours in flight, a new one is drawn.
  if (state != State::OutgoingAwaitingResponse) number = NewStatusNumber();
  Status determined = Determine(remoteType, remoteNumber);

  if (determined == Status::Indeterminate) {
    if (state == State::OutgoingAwaitingResponse) {
      // Both sides see identical numbers; both try again with new ones.
      if (++retries < session.settings.masterSlaveRetries) {
        Send();
      } else {
        Failed("identical status numbers on every try", false);
      }
      return;
    }
    timer.Stop();
    state = State::Idle;
    H245::ResponseMessage r;
    r.set_masterSlaveDeterminationReject().cause.set_identicalNumbers();
    session.SendResponse(std::move(r));
    return;
  }
  status = determined;
  // After our ack, the peer's ack must confirm the same decision before the timer expires.
  state = State::IncomingAwaitingResponse;
  timer.Start(session.Now(), session.settings.masterSlaveTimeout);
  session.SendResponse(MasterSlaveAck(determined));
}

void MasterSlaveDetermination::OnAck(const H245::MasterSlaveDeterminationAck& pdu) {
  // The decision in a received ack names what we are.
  Status told = pdu.decision.is_master() ? Status::Master
                                         : (pdu.decision.is_slave() ? Status::Slave : Status::Indeterminate);
  switch (state) {
    case State::OutgoingAwaitingResponse:
      if (told == Status::Indeterminate) {
        Failed("an acknowledgement without a decision", true);
        return;
      }
      // On our own request we confirm with an ack that names the peer's status, the opposite of
      // ours.
      session.SendResponse(MasterSlaveAck(told));
      Decided(told);
      return;
    case State::IncomingAwaitingResponse:
      // The peer's ack must agree with what we determined in OnDetermination.
      if (told != status) {
        Failed("the peer's decision contradicts ours", false);
        return;
      }
      Decided(told);
      return;
    case State::Idle:
      return;  // a late or repeated acknowledgement
  }
}

void MasterSlaveDetermination::OnReject() {
  switch (state) {
    case State::OutgoingAwaitingResponse:
      if (++retries < session.settings.masterSlaveRetries) {
        Send();
      } else {
        Failed("rejected on every try", false);
      }
      return;
    case State::IncomingAwaitingResponse:
      Failed("rejected after we acknowledged", false);
      return;
    case State::Idle:
      return;
  }
}

void MasterSlaveDetermination::OnRelease() {
  if (state == State::Idle) return;
  Failed("released by the peer", false);
}

void MasterSlaveDetermination::HandleTimeout(Clock::time_point now) {
  if (timer.IsDue(now)) Failed("no answer to master/slave determination", true);
}

void MasterSlaveDetermination::Failed(const std::string& detail, bool sendRelease) {
  timer.Stop();
  state = State::Idle;
  status = Status::Indeterminate;
  failed = true;
  // Only the timeout and an ack without a decision send a release.
  if (sendRelease) {
    H245::IndicationMessage i;
    i.set_masterSlaveDeterminationRelease();
    session.SendIndication(std::move(i));
  }
  session.ReportFailure(H245Negotiator::Failure::MasterSlave, detail);
  onSettled();
}

void MasterSlaveDetermination::Decided(Status decided) {
  timer.Stop();
  state = State::Idle;
  status = decided;
  // Clears a failure left by an earlier run.
  failed = false;
  onSettled();
}

}  // namespace h323
