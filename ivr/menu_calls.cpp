// The menu's outgoing calls (an ordinary call, a bridge leg), handing the
// call on (transfer, forward) and the caller's data.
//
// Locks: the menu thread holds at most one connection lock at a time (the new
// call's, from MakeCallLocked or FindConnectionWithLock, each in a guard) and
// none while AddMember runs, which takes the room locks and finds the members
// itself.
#include <chrono>
#include <string>

#include "call/wav_channel.h"
#include "ivr/ivr_menu.h"
#include "log/log.h"
#include "platform/locked_ptr.h"

namespace {

using LockedCall = platform::LockedPtr<MenuConnection>;
using Clock = std::chrono::steady_clock;

}  // namespace

bool CIvrMenu::MakeCall(const std::string& number) {
  const std::string& own = connection->GetCallToken();
  LogLine("[%s] MakeCall to number %s", own.c_str(), number.c_str());
  std::string token;
  {
    LockedCall call(connection->GetMenuEndPoint().MakeCallLocked(number, token));
    if (!call) return false;
    call->SetMediaSync(mediaSync);
  }
  // The new call runs the call script on its own menu; nothing is bridged.
  return FinishPlacing(token, "[" + own + "] MakeCall connected to " + number + ". Now start bridging",
                       "MakeCall failed");
}

bool CIvrMenu::BridgeCall(const std::string& number) {
  MenuEndPoint& endpoint = connection->GetMenuEndPoint();
  const std::string room = connection->GetCallToken();
  // Written before any channel of this call is in room mode, so that its
  // media threads only read it afterwards.
  connection->SetRoomId(room);
  LogLine("[%s] Bridge call to number %s", room.c_str(), number.c_str());
  std::string token;
  {
    LockedCall leg(endpoint.MakeCallLocked(number, token));
    if (!leg) return false;
    // All in place before the lock goes: the leg's thread takes it before it
    // sends the SETUP, where the leg joins the room.
    leg->SetMediaSync(mediaSync);
    leg->SetRoomId(room);
    leg->SetBridgeMode();
    leg->SetCallingPartyNumber(connection->GetRemotePartyNumber());
    // Its call detail updates go into this call's row.
    leg->SetCallUUID(connection->GetCallUUID());
  }
  // A direction that opens later goes into room mode as it opens.
  connection->SetBridgeMode();
  if (WavChannel* channel = playChannel.load()) channel->SetRoomMode();
  if (WavChannel* channel = recordChannel.load()) channel->SetRoomMode();
  endpoint.AddMember(*connection);
  return FinishPlacing(token, "[" + room + "] Call connected to " + number + ". Now start bridging",
                       "Bridge Call failed");
}

bool CIvrMenu::FinishPlacing(const std::string& token, const std::string& connectedLine, const char* failedLine) {
  if (WaitForPlacedCall(token)) {
    ConsoleLog("%s", connectedLine.c_str());
    return true;
  }
  ConsoleLog("%s", failedLine);
  const LockedCall call(connection->GetMenuEndPoint().FindConnectionWithLock(token));
  if (call) call->EndCall();
  return false;
}

// The sync point is the menu's for all its placings, so a call placed
// earlier (one being cleared, say) may signal it during this wait, or may
// have left it set: every wake-up looks at this call and, unless it is done,
// waits again for the rest of the time. A call whose media opened before it
// was answered (fast start in an ALERTING) is done once it is established,
// which signals too.
bool CIvrMenu::WaitForPlacedCall(const std::string& token) {
  MenuEndPoint& endpoint = connection->GetMenuEndPoint();
  const Clock::time_point end = Clock::now() + std::chrono::milliseconds(kPlacingWaitMs);
  for (;;) {
    // Rounded up: the wait never ends before its time.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - Clock::now()).count();
    if (left <= 0 || !mediaSync->Wait(static_cast<long>(left)) || stopped.load()) break;
    const LockedCall call(endpoint.FindConnectionWithLock(token));
    if (!call || (call->IsEstablished() && call->HasMedia())) break;
  }
  const LockedCall call(endpoint.FindConnectionWithLock(token));
  return call && call->IsEstablished();
}

bool CIvrMenu::TransferCall(const std::string& destination) {
  connection->TransferCall(destination, kTransferIdentity);
  return true;
}

bool CIvrMenu::ForwardCall(const std::string& destination) { return connection->ForwardCall(destination); }

std::string CIvrMenu::GetCallerNumber() const { return connection->GetRemotePartyNumber(); }

std::string CIvrMenu::GetCallerAddress() const { return connection->GetRemotePartyAddress(); }

std::string CIvrMenu::GetCallerName() const { return DisplayPart(connection->GetRemotePartyName()); }

std::string CIvrMenu::DisplayPart(const std::string& remotePartyName) {
  const size_t bracket = remotePartyName.find('[');
  if (bracket == std::string::npos) return {};
  std::string display = remotePartyName.substr(0, bracket);
  display.erase(display.find_last_not_of(" \t\r\n\v\f") + 1);  // all blank: npos + 1 is 0
  return display;
}

std::string CIvrMenu::GenerateUUID() const { return NewUniqueId(); }

std::string CIvrMenu::GetUUID() const { return connection->GetCallUUID(); }
