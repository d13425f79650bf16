/*
 * Runs one call's connection. Opening a direction creates its WavChannel, writes the detail
 * records and, outside bridge mode, hands the channel to the menu and starts it. Clean-up closes
 * the channels, leaves the room and asks the menu to stop, and deletion waits for the menu's
 * thread. Digits from stack threads gather in a guarded buffer and wake the menu. The placing
 * menu's sync point is signalled on transmit open, establishment and clearing.
 */
#include "call/my_connection.h"

#include <algorithm>

#include "call/my_endpoint.h"
#include "call/wav_channel.h"
#include "h323/media/h323_codec.h"
#include "log/log.h"
#include "platform/debug_output.h"
#include "platform/text.h"

namespace {

// A script that has not stopped this long after it was asked is stuck in a
// call out of our hands; the log says so once.
constexpr long kMenuStopLimitMs = 5000;

}  // namespace

// The identifier is drawn once here; SetCallUUID may replace it, and each detail writer uses
// whichever value is current when it runs.
MyH323Connection::MyH323Connection(MyEndPoint& endpoint, unsigned callReference)
    : H323Connection(endpoint, callReference, 0),
      myEndPoint(&endpoint),
      ivrMenu(endpoint.CreateMenu(*this)),
      cdrDatabase(endpoint.GetCdrDatabase()) {
  callUUID = NewUniqueId();
}

MyH323Connection::~MyH323Connection() {
  platform::DebugOutput("MyH323Connection want to shutdown");
  // Set first: from here TakeDigits returns nothing and SetBridgeMode no longer turns bridge mode
  // on while the menu is stopped.
  closing = true;
  // Only a call marked by SetCounted gives its count back, and only here.
  if (counted.load()) myEndPoint->DecrementInProgress();
  if (ivrMenu != nullptr) {
    // Stop comes before the channels are deleted: the menu holds raw pointers to them, and Stop
    // returns only once its thread can no longer reach them.
    ivrMenu->Stop();
    ivrMenu.reset();
  }
  // Deleted outside every lock: a channel's destructor takes its read mutex,
  // which a media thread holds while it takes this connection's locks.
  std::unique_ptr<WavChannel> play, record;
  {
    std::lock_guard<std::mutex> lock(channelsMutex);
    play = std::move(playChannel);
    record = std::move(recordChannel);
  }
  play.reset();
  record.reset();
  if (roomJoined.load()) myEndPoint->HangupAllMember(GetCallToken(), GetRoomId());
  LogLine("[%s] Connection destroyed", GetCallToken().c_str());
}

// ---------------------------------------------------------------------------
// Stack hooks

bool MyH323Connection::OnSendSignalSetup(H323SignalPDU& setup) {
  // A placed bridge call joins its room before its SETUP is sent.
  if (IsBridgeMode()) myEndPoint->AddMember(*this);
  return H323Connection::OnSendSignalSetup(setup);
}

bool MyH323Connection::OnAlerting(const H323SignalPDU& alerting, const std::string& user) {
  return H323Connection::OnAlerting(alerting, user);
}

void MyH323Connection::OnEstablished() {
  H323Connection::OnEstablished();
  SignalMediaSync();
}

bool MyH323Connection::OpenAudioChannel(bool isEncoding, unsigned, H323AudioCodec& codec) {
  // A direction opened again keeps its channel (its prompts and its menu).
  WavChannel* channel;
  {
    std::lock_guard<std::mutex> lock(channelsMutex);
    channel = isEncoding ? playChannel.get() : recordChannel.get();
  }
  // With no channel yet in that direction, the Open path creates it and does the direction's
  // one-time work.
  if (channel == nullptr) channel = isEncoding ? OpenTransmitChannel() : OpenReceiveChannel();
  return codec.AttachChannel(channel, false);
}

WavChannel* MyH323Connection::NewChannel(std::unique_ptr<WavChannel>& slot) {
  auto channel = std::make_unique<WavChannel>(this);
  std::lock_guard<std::mutex> lock(channelsMutex);
  // A channel created after CleanUpOnCallEnd closed the others is closed as well, yet still stored
  // in the slot so that the destructor deletes it.
  if (channelsClosed) channel->Close();  // the call is being cleaned up already
  slot = std::move(channel);
  return slot.get();
}

WavChannel* MyH323Connection::OpenTransmitChannel() {
  const std::string room = GetRoomId();
  // A room id that is set and differs from the call's own token marks a bridge leg. Room "abc" on
  // call "xyz" writes the connected record; a room named after the call's own token writes none.
  if (!room.empty() && room != GetCallToken()) DB_SetConnectedCall();  // a bridge leg
  transmitOpened = true;
  SignalMediaSync();
  WavChannel* channel = NewChannel(playChannel);
  if (IsBridgeMode()) {
    channel->SetRoomMode();
  } else {
    // The menu gets its play channel before Start, so its script thread begins with a channel to
    // play on.
    DB_SetAcceptedCall();
    if (ivrMenu != nullptr) {
      ivrMenu->SetPlayChannel(channel);
      ivrMenu->Start();
    }
  }
  return channel;
}

WavChannel* MyH323Connection::OpenReceiveChannel() {
  WavChannel* channel = NewChannel(recordChannel);
  // Decided and handed over under bufferMutex: a bridge that the menu makes
  // at this moment either finds the channel in the menu or has set bridge
  // mode before, so that the channel goes into room mode either way.
  PWaitAndSignal lock(bufferMutex);
  if (bridgeMode) {
    channel->SetRoomMode();
  } else if (ivrMenu != nullptr) {
    ivrMenu->SetRecordChannel(channel);
  }
  return channel;
}

void MyH323Connection::CleanUpOnCallEnd() {
  {
    std::lock_guard<std::mutex> lock(channelsMutex);
    // Set under the same lock that NewChannel checks, so a channel made at this moment is either
    // closed here or closed at its creation.
    channelsClosed = true;
    if (playChannel != nullptr) playChannel->Close();
    if (recordChannel != nullptr) recordChannel->Close();
  }
  // Only a member that joined is taken out, before the stack's own clean-up runs.
  if (roomJoined.load()) myEndPoint->RemoveMember(*this);
  H323Connection::CleanUpOnCallEnd();
}

void MyH323Connection::OnCleanUpStarting() {
  // The start of the wait that IsReadyForDeletion measures against kMenuStopLimitMs.
  menuStopAsked = std::chrono::steady_clock::now();
  if (ivrMenu != nullptr) ivrMenu->RequestStop();
}

bool MyH323Connection::IsReadyForDeletion() {
  if (ivrMenu == nullptr) return true;
  ivrMenu->RequestStop();  // also when the clean-up came another way
  if (ivrMenu->HasStopped()) return true;
  const auto waited = std::chrono::steady_clock::now() - menuStopAsked;
  // The flag makes the line appear once: a poll at 4999 ms writes nothing, the first poll at 5000
  // ms or later writes it, and later polls stay silent; deletion keeps waiting either way.
  if (!menuOverrunLogged && waited >= std::chrono::milliseconds(kMenuStopLimitMs)) {
    menuOverrunLogged = true;
    LogLine("[%s] The call's script has not stopped within %ld ms; its connection waits apart until it does",
            GetCallToken().c_str(), kMenuStopLimitMs);
  }
  return false;
}

void MyH323Connection::OnCleared() {
  // The placing menu's wait is signalled first, so that it also wakes on a call that ends without
  // media; then the disconnected record is written.
  SignalMediaSync();
  LogLine("[%s] Connection cleared %d", GetCallToken().c_str(), static_cast<int>(GetCallEndReason()));
  DB_SetDisconnectedCall();
  H323Connection::OnCleared();
}

MenuEndPoint& MyH323Connection::GetMenuEndPoint() const { return *myEndPoint; }

WavChannel* MyH323Connection::GetPlayChannel() const {
  std::lock_guard<std::mutex> lock(channelsMutex);
  return playChannel.get();
}

WavChannel* MyH323Connection::GetRecordChannel() const {
  std::lock_guard<std::mutex> lock(channelsMutex);
  return recordChannel.get();
}

// ---------------------------------------------------------------------------
// Digit buffer

void MyH323Connection::OnUserInputString(const std::string& value) {
  LogLine("[%s] Receive user input string %s", GetCallToken().c_str(), platform::EscapeForLog(value).c_str());
  {
    std::lock_guard<std::mutex> lock(digitMutex);
    digitBuffer += value;
  }
  if (ivrMenu != nullptr) ivrMenu->OnUserInput();
}

void MyH323Connection::OnUserInputTone(char tone, unsigned, unsigned, unsigned) {
  LogLine("[%s] Receive user input tone %s", GetCallToken().c_str(),
          platform::EscapeForLog(std::string(1, tone)).c_str());
  {
    std::lock_guard<std::mutex> lock(digitMutex);
    digitBuffer += tone;
  }
  if (ivrMenu != nullptr) ivrMenu->OnUserInput();
}

void MyH323Connection::TakeDigits(int max, std::string& out) {
  out.clear();
  if (closing.load()) return;
  std::lock_guard<std::mutex> lock(digitMutex);
  // A max of zero or less gives empty out and leaves the buffer as it was. For example, buffer
  // "123#" with max 2 gives "12" and leaves "3#".
  if (digitBuffer.empty() || max <= 0) return;
  const size_t n = std::min(static_cast<size_t>(max), digitBuffer.size());
  out = digitBuffer.substr(0, n);
  digitBuffer.erase(0, n);
}

void MyH323Connection::ClearDigits() {
  std::lock_guard<std::mutex> lock(digitMutex);
  digitBuffer.clear();
}

// ---------------------------------------------------------------------------
// Bridge and placing fields

void MyH323Connection::SetBridgeMode() {
  PWaitAndSignal lock(bufferMutex);
  // Once the destructor has set closing, the call can no longer become a bridge.
  if (!closing.load()) bridgeMode = true;
}

bool MyH323Connection::IsBridgeMode() {
  PWaitAndSignal lock(bufferMutex);
  return bridgeMode;
}

void MyH323Connection::SetRoomId(const std::string& room) {
  std::lock_guard<std::mutex> lock(fieldsMutex);
  roomId = room;
}

std::string MyH323Connection::GetRoomId() const {
  std::lock_guard<std::mutex> lock(fieldsMutex);
  return roomId;
}

void MyH323Connection::SetCallingPartyNumber(const std::string& number) {
  {
    std::lock_guard<std::mutex> lock(fieldsMutex);
    callingPartyNumber = number;
  }
  LogLine("SetCallingPartyNumber %s", platform::EscapeForLog(number).c_str());
}

void MyH323Connection::SetCallUUID(const std::string& identifier) {
  std::lock_guard<std::mutex> lock(fieldsMutex);
  callUUID = identifier;
}

std::string MyH323Connection::GetCallUUID() const {
  std::lock_guard<std::mutex> lock(fieldsMutex);
  return callUUID;
}

void MyH323Connection::SetMediaSync(std::shared_ptr<PSyncPoint> sync) {
  std::lock_guard<std::mutex> lock(fieldsMutex);
  mediaSync = std::move(sync);
}

void MyH323Connection::SignalMediaSync() {
  std::shared_ptr<PSyncPoint> sync;
  {
    std::lock_guard<std::mutex> lock(fieldsMutex);
    // The pointer is copied under the lock and signalled outside it, so a concurrent SetMediaSync
    // cannot delete the sync point while Signal runs.
    sync = mediaSync;
  }
  if (sync != nullptr) sync->Signal();
}
