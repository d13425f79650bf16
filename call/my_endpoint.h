// The server's one H.323 endpoint: set-up from the options and restart,
// answering and the shutdown request, the call counts and the current call,
// the rooms of bridged calls and the call detail database.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "call/ivr_options.h"
#include "call/menu_interface.h"
#include "call/my_connection.h"
#include "h323/endpoint.h"
#include "platform/line_limit.h"
#include "platform/locked_ptr.h"
#include "platform/sync.h"

class CADODataBase;

// Room id (the calling side's call token) -> the members' call tokens in the
// order in which they joined.
using RoomDictionary = std::map<std::string, std::vector<std::string>>;

// The stack's view is H323EndPoint; the menus' view is MenuEndPoint.
class MyEndPoint : public H323EndPoint, public MenuEndPoint {
 public:
  // options: borrowed for the endpoint's life, never written. menuFactory
  // builds each connection's menu (none without it). Sets the terminal type
  // to an MCU with audio.
  explicit MyEndPoint(const IvrOptions* options, MenuFactory menuFactory = {});
  // Stops listening and clears every call before the endpoint's own parts go
  // (the connections' destructors reach the counts and the rooms), then closes
  // the call detail database.
  ~MyEndPoint() override;

  // ---- Set-up and restart (main thread)
  // Configures and starts the endpoint from the options; always true.
  bool Initialise();
  // Removes the gatekeeper and the listeners, clears every call and waits for
  // them, closes the call detail database, pauses 3000 ms.
  void StopEndpoint();
  bool OpenDatabase();
  void CloseDatabase();
  CADODataBase* GetCdrDatabase() const { return cdrDatabase.get(); }
  // The pace of one writer's lines of failed call detail statements, shared
  // by every call: at most one a second (any thread).
  platform::LineLimit& CallDetailFailureLines(CallDetailWriter writer) {
    return callDetailFailureLines[static_cast<size_t>(writer)];
  }
  const IvrOptions& GetOptions() const override { return *options; }

  // ---- Connections (every connection of this endpoint is a MyH323Connection)
  // The menu of a new connection, from the menu factory; null without one.
  std::unique_ptr<CallMenu> CreateMenu(MenuConnection& connection) const;
  MyH323Connection* MakeCallLocked(const std::string& number, std::string& token) override;
  MyH323Connection* FindConnectionWithLock(const std::string& token) override;

  // ---- Answering, counts and the current call
  void IncrementInProgress();
  void DecrementInProgress();
  int32_t GetInProgress();
  uint32_t GetTotalAnswered();
  bool SetShutdown();
  // Clears the call last established; false (with its console message) when
  // there is none or it cannot be cleared.
  bool ClearCurrentCall();

  // ---- Rooms (lock order: a channel's read mutex, roomsMutex, one member
  // connection through FindConnectionWithLock, its bufferMutex, one AudioBuffer)
  void AddMember(MenuConnection& connection) override;
  void RemoveMember(MyH323Connection& connection);
  // The media side, on a media thread: they never wait for roomsMutex or a
  // member's lock (the media thread runs the frames of other calls too). A
  // member that is busy misses this frame (relay), or the frame is silence
  // (mix). False only when the room is gone.
  bool RelayToRoom(const std::string& senderToken, const void* frame, size_t length, const std::string& room);
  bool MixFromRoom(const std::string& memberToken, void* frame, size_t length, const std::string& room);
  bool HangupAllMember(const std::string& token, const std::string& room);

  // ---- Stack hooks
  void SetVendorIdentifierInfo(h323::VendorIdentifier& info) const override;
  H323Connection::AnswerCallResponse OnAnswerCall(H323Connection& connection, const std::string& caller,
                                                  const H323SignalPDU& setup, H323SignalPDU& connect) override;
  void OnConnectionEstablished(H323Connection& connection, const std::string& token) override;
  void OnConnectionCleared(H323Connection& connection, const std::string& token) override;
  H323Connection* CreateConnection(unsigned callReference) override;
  bool OnStartLogicalChannel(H323Connection& connection, H323Channel& channel) override;
  // The steps of a transfer or a forward, each at its call's token, go the
  // way of the stack's other lines (the log sink: leaf locks only).
  void OnStackLog(const std::string& line) override { Log(line); }
  // A caller cannot make the server place calls for it: a transfer is
  // followed only on a call the server placed itself (a script's call or a
  // bridge leg); a caller's request is answered notAvailable and its call
  // goes on. Forwards reach only calls we placed, so they are followed.
  bool OnFollowCall(H323Connection& from, h323::FollowKind kind, const std::string& destination) override;

 private:
  void SetAliases();
  void SetPortRanges();
  void SetSwitches();
  void SetCapabilities();
  void StartListening();
  void RegisterWithGatekeeper();
  // The connection with that token, locked for the life of the result; empty
  // when it is gone or being cleaned up.
  platform::LockedPtr<MyH323Connection> LockConnection(const std::string& token);
  // As LockConnection, but empty at once while another thread holds it.
  platform::LockedPtr<MyH323Connection> TryLockConnection(const std::string& token);

  const IvrOptions* const options;
  const MenuFactory menuFactory;
  std::string currentCallToken;              // guarded by countMutex
  std::unique_ptr<CADODataBase> cdrDatabase;  // from OpenDatabase to CloseDatabase
  std::array<platform::LineLimit, kCallDetailWriters> callDetailFailureLines;
  PMutex roomsMutex;
  RoomDictionary rooms;
  const std::string productName = "Kelto";
  PMutex countMutex;  // callsInProgress, callsAnswered, currentCallToken
  int32_t callsInProgress = 0;
  std::atomic<bool> shutdownRequested{false};
  uint32_t callsAnswered = 0;
};
