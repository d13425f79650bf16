// Fast start in both roles. Caller: our proposals for the SETUP (per format
// in our order, one to receive and one to transmit) and the peer's choice
// from its answer. Callee: our choice from the peer's proposals (per
// direction the first of our formats it proposes), started once the answer
// is on its way. The chosen channels live in the logical-channel table and
// start without OpenLogicalChannel; H.245 procedures still run afterwards.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "h323/asn/per.h"
#include "h323/h245/logical_channels.h"

namespace h323 {

class FastStart {
 public:
  enum class State { None, Proposed, Selected, Active, Refused };

  // mayOpen: fast start was refused or abandoned; our channel may open by H.245.
  FastStart(H245Session& session, LogicalChannels& channels, std::function<void()> mayOpen);
  ~FastStart();

  bool BuildProposals(std::vector<asn::Bytes>& proposals);
  bool HandleAnswer(const std::vector<asn::Bytes>& answer);
  void Abandon();
  bool Select(const std::vector<asn::Bytes>& proposals, std::vector<asn::Bytes>& answer);
  bool StartChannels();
  // Our proposals are out, or our choice is made, and the answer decides.
  bool IsPending() const { return state == State::Proposed || state == State::Selected; }
  bool IsActive() const { return state == State::Active; }
  // No channel will come from our proposals any more (the media ends).
  void ClearProposals() { proposals.clear(); }

 private:
  // One fast-start proposal of ours.
  struct Proposal {
    std::unique_ptr<H323AudioCapability> capability;
    unsigned number;
    bool transmit;  // we transmit on it
  };

  H245Session& session;
  LogicalChannels& channels;
  std::function<void()> mayOpen;
  State state = State::None;
  std::vector<Proposal> proposals;
};

}  // namespace h323
