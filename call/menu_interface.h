// The seam between a call and its menu. call/ knows a connection's menu only
// as a CallMenu, built by the MenuFactory that the endpoint is given; the
// menu (ivr/) knows its call only as a MenuConnection and the endpoint as a
// MenuEndPoint, and so never sees the H.323 stack.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/sync.h"

class CADODataBase;
class MenuConnection;
class WavChannel;
struct IvrOptions;

// A new call identifier: the text of a new globally unique identifier,
// 8-4-4-4-12 lowercase hexadecimal digits.
std::string NewUniqueId();

// What a connection needs of its menu.
class CallMenu {
 public:
  virtual ~CallMenu() = default;

  // The channel of each direction, as the connection creates it. The
  // channels belong to the connection, which deletes them only after Stop.
  virtual void SetPlayChannel(WavChannel* channel) = 0;
  virtual void SetRecordChannel(WavChannel* channel) = 0;
  // Starts the script thread; a menu runs its script once.
  virtual void Start() = 0;
  // Stops the menu; returns only once its thread can no longer reach the
  // connection or the channels.
  virtual void Stop() = 0;
  // Asks the menu to stop and returns at once: every wait of its script ends
  // soon, but a script inside a long call out of our hands (os.execute, a
  // query to a dead database) goes on until that call returns.
  virtual void RequestStop() = 0;
  // Its thread has ended (or never ran): nothing of the menu reaches the
  // connection or the channels any more. Answers at once.
  virtual bool HasStopped() const = 0;
  // Any thread: the call's digit buffer has new input (a waiting menu
  // looks at it now rather than on a poll).
  virtual void OnUserInput() = 0;
};

// Builds the menu of a new connection; the connection owns it. Called in the
// connection's constructor: the menu may keep the reference, but must not
// use it before its first channel arrives.
using MenuFactory = std::function<std::unique_ptr<CallMenu>(MenuConnection& connection)>;

// What a menu needs of the endpoint: placing and finding calls, rooms.
class MenuEndPoint {
 public:
  // Places a call to number; the new connection comes back locked (its
  // fields are set before its SETUP goes; Unlock then), null when the call
  // cannot be started. token receives the new call's token.
  virtual MenuConnection* MakeCallLocked(const std::string& number, std::string& token) = 0;
  // The live call with that token, locked; null when there is none or it is
  // being cleared.
  virtual MenuConnection* FindConnectionWithLock(const std::string& token) = 0;
  // Puts the connection into the room its room id names, with member
  // buffers towards the members already there; marks it joined. Takes the
  // room locks itself: call it holding no connection lock.
  virtual void AddMember(MenuConnection& connection) = 0;
  // The start-up options.
  virtual const IvrOptions& GetOptions() const = 0;

 protected:
  ~MenuEndPoint() = default;
};

// What a menu needs of its call (or of a call it placed or found, while it
// holds that call's lock).
class MenuConnection {
 public:
  // ---- Identity and the far end
  virtual const std::string& GetCallToken() const = 0;
  virtual std::string GetRemotePartyNumber() const = 0;
  virtual std::string GetRemotePartyAddress() const = 0;
  // "display [address]" when the peer sent a display name, else the address.
  virtual std::string GetRemotePartyName() const = 0;
  virtual bool IsEstablished() const = 0;
  // True once the call's transmit direction has opened.
  virtual bool HasMedia() const = 0;

  // ---- Digit buffer
  // out := up to max of the oldest digits, which leave the buffer.
  virtual void TakeDigits(int max, std::string& out) = 0;
  virtual void ClearDigits() = 0;

  // ---- Ending and handing on the call
  // Asks the stack to clear the call as ended by the local user and returns
  // at once; false when the stack no longer knows it.
  virtual bool EndCall() = 0;
  virtual void TransferCall(const std::string& destination, const std::string& callIdentity) = 0;
  // A FACILITY that forwards the caller; false for an empty destination or
  // when it cannot be sent.
  virtual bool ForwardCall(const std::string& destination) = 0;

  // ---- Call detail record and database
  // The endpoint's call detail database; null when there is none.
  virtual CADODataBase* GetCdrDatabase() const = 0;
  virtual std::string GetCallUUID() const = 0;
  virtual void SetCallUUID(const std::string& identifier) = 0;

  // ---- Bridge and placing (set on a new call while its lock is held)
  virtual void SetBridgeMode() = 0;
  virtual void SetRoomId(const std::string& room) = 0;
  virtual std::string GetRoomId() const = 0;
  virtual void SetCallingPartyNumber(const std::string& number) = 0;
  // The placing menu's wait, signalled when the call's transmit direction
  // opens, when it is established and when it is cleared.
  virtual void SetMediaSync(std::shared_ptr<PSyncPoint> sync) = 0;
  // Releases the lock of MakeCallLocked or FindConnectionWithLock.
  virtual void Unlock() = 0;

  virtual MenuEndPoint& GetMenuEndPoint() const = 0;

 protected:
  ~MenuConnection() = default;
};
