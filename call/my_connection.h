// The connection of one call in either direction: its menu, its two audio
// channels, the digit buffer, the call identifier of its detail record, its
// room and the member audio buffers of a bridge.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "call/audio_buffer.h"
#include "call/menu_interface.h"
#include "h323/connection.h"
#include "platform/sync.h"

class CADODataBase;
class MyEndPoint;
class WavChannel;

// One AudioBuffer for every other member of the room, by that member's call
// token; the dictionary owns its buffers.
using MemberBufferDictionary = std::map<std::string, std::unique_ptr<AudioBuffer>>;

// The writers of a call's detail record (call_detail.cpp).
enum class CallDetailWriter { Accepted, Connected, Disconnected };
constexpr size_t kCallDetailWriters = 3;

// The stack's view is H323Connection; its menu's view is MenuConnection.
class MyH323Connection : public H323Connection, public MenuConnection {
 public:
  // Builds the call's menu (through the endpoint's menu factory) and a new
  // call identifier and borrows the endpoint's call detail database.
  MyH323Connection(MyEndPoint& endpoint, unsigned callReference);
  // Stops and deletes the menu, deletes the channels and clears the other
  // member of a room.
  ~MyH323Connection() override;

  // ---- Stack hooks
  void OnCleared() override;
  void CleanUpOnCallEnd() override;
  // The menu is asked to stop with the rest of the calls being cleared; the
  // connection is deleted only once the menu's thread has ended (a script
  // stuck in a long call keeps its own connection waiting apart, never the
  // clean-up of other calls; a line says so once it has waited its limit).
  void OnCleanUpStarting() override;
  bool IsReadyForDeletion() override;
  bool OnSendSignalSetup(H323SignalPDU& setup) override;
  bool OnAlerting(const H323SignalPDU& alerting, const std::string& user) override;
  // Also signals the placing menu's wait: a call whose media opened before
  // it was answered is done only now.
  void OnEstablished() override;
  // Attaches a new WavChannel to the codec (not handing it over): the play
  // channel for transmit, the record channel for receive.
  bool OpenAudioChannel(bool isEncoding, unsigned bufferSize, H323AudioCodec& codec) override;

  // ---- What its menu sees of the stack's connection
  const std::string& GetCallToken() const override { return H323Connection::GetCallToken(); }
  std::string GetRemotePartyNumber() const override { return H323Connection::GetRemotePartyNumber(); }
  std::string GetRemotePartyAddress() const override { return H323Connection::GetRemotePartyAddress(); }
  std::string GetRemotePartyName() const override { return H323Connection::GetRemotePartyName(); }
  bool IsEstablished() const override { return H323Connection::IsEstablished(); }
  bool HasMedia() const override { return transmitOpened.load(); }
  bool EndCall() override { return ClearCall(EndedByLocalUser); }
  void TransferCall(const std::string& destination, const std::string& callIdentity) override {
    H323Connection::TransferCall(destination, callIdentity);
  }
  bool ForwardCall(const std::string& destination) override { return H323Connection::ForwardCall(destination); }
  void Unlock() override { H323Connection::Unlock(); }
  MenuEndPoint& GetMenuEndPoint() const override;

  // ---- Digit buffer (each arrival is told to the menu)
  void OnUserInputString(const std::string& value) override;
  void OnUserInputTone(char tone, unsigned duration, unsigned logicalChannel, unsigned rtpTimestamp) override;
  // out := up to max of the oldest digits, which leave the buffer; empty once
  // the connection is being destroyed.
  void TakeDigits(int max, std::string& out) override;
  void ClearDigits() override;

  // ---- Call detail records (each returns false only when records are on
  // and the database is not open)
  bool DB_SetAcceptedCall();
  bool DB_SetConnectedCall();
  bool DB_SetDisconnectedCall();

  // ---- Member buffers and room audio
  void AddMemberBuffer(const std::string& token);
  void RemoveMemberBuffer(const std::string& token);
  bool WriteMemberBuffer(const std::string& senderToken, const void* data, size_t length);
  bool MixMemberBuffers(const std::string& ownToken, void* frame, size_t length);
  // The room mix for this member; false when its room no longer exists.
  bool ReadRoomAudio(void* frame, size_t length);
  bool WriteRoomAudio(const void* data, size_t length);

  // ---- Bridge and placing fields (set by the menu that bridges or places
  // the call; for a new outgoing call while the placing thread holds it locked)
  void SetBridgeMode() override;
  bool IsBridgeMode();
  void SetRoomId(const std::string& room) override;
  std::string GetRoomId() const override;
  void SetCallingPartyNumber(const std::string& number) override;
  void SetCallUUID(const std::string& identifier) override;
  std::string GetCallUUID() const override;
  // The placing menu's wait, signalled when the transmit direction opens,
  // when the call is established and when it is cleared. Shared, so that a
  // menu that has gone before this call ends leaves a live sync point behind.
  void SetMediaSync(std::shared_ptr<PSyncPoint> sync) override;

  // ---- For the endpoint and the menu
  void SetRoomJoined() { roomJoined = true; }
  void SetCounted() { counted = true; }
  bool IsCounted() const { return counted.load(); }
  MyEndPoint& GetMyEndPoint() const { return *myEndPoint; }
  // Null when the endpoint has no menu factory.
  CallMenu* GetMenu() const { return ivrMenu.get(); }
  WavChannel* GetPlayChannel() const;
  WavChannel* GetRecordChannel() const;
  CADODataBase* GetCdrDatabase() const override { return cdrDatabase; }

 private:
  // The transmit direction opens: a bridge leg's connected-call record, the
  // placing menu's wait, and outside bridge mode the accepted-call record
  // and the menu's start.
  WavChannel* OpenTransmitChannel();
  WavChannel* OpenReceiveChannel();
  // A new channel in slot; closed at once when the call's clean-up has begun.
  WavChannel* NewChannel(std::unique_ptr<WavChannel>& slot);
  void SignalMediaSync();
  // Logs the writer's query line and runs the statement; a statement that
  // fails is logged with the driver's error, at the writer's pace.
  bool WriteCallDetail(CallDetailWriter writer, const std::string& sql, const std::vector<std::string>& values);

  MyEndPoint* const myEndPoint;

  std::mutex digitMutex;  // digitBuffer, for writers and reader alike
  std::string digitBuffer;

  std::unique_ptr<CallMenu> ivrMenu;
  std::atomic<bool> closing{false};
  // Clean-up thread only: when the menu was asked to stop, and whether the
  // line about a menu that outlived its limit was written.
  std::chrono::steady_clock::time_point menuStopAsked{};
  bool menuOverrunLogged = false;

  // Guards bridgeMode and memberBuffers.
  PMutex bufferMutex;
  bool bridgeMode = false;
  MemberBufferDictionary memberBuffers;

  // The channels are created on a signalling or control thread and closed on
  // the clean-up thread; channelsMutex guards the two pointers against that
  // race. It is taken before a channel's read mutex and for nothing else.
  mutable std::mutex channelsMutex;
  std::unique_ptr<WavChannel> playChannel;
  std::unique_ptr<WavChannel> recordChannel;
  bool channelsClosed = false;
  CADODataBase* const cdrDatabase;  // borrowed from the endpoint; may be null

  // Guards the texts and the sync point below: they are set on the placing
  // or menu thread and read on stack threads. Taken for a copy only.
  mutable std::mutex fieldsMutex;
  std::string callUUID;
  std::string roomId;
  std::string callingPartyNumber;
  std::shared_ptr<PSyncPoint> mediaSync;

  std::atomic<bool> roomJoined{false};
  std::atomic<bool> counted{false};
  // Set before the placing menu's wait is signalled, so that the menu, once
  // woken, never finds the media not yet open.
  std::atomic<bool> transmitOpened{false};
};
