// The per-call menu behind the script classes, and the thread that runs one
// call's script.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "call/menu_interface.h"
#include "platform/sync.h"
#include "platform/thread.h"
#include "platform/wakeable_sleep.h"

class CADODataBase;
class CADORecordset;
class CIvrMenu;
class WavChannel;

// Runs the call script "script/inbound.kel" below the program directory and,
// when the script ends by itself, clears the call.
class CIvrMenuThread : public PThread {
 public:
  // Resume starts it.
  explicit CIvrMenuThread(CIvrMenu* menu);

 protected:
  void Main() override;

 private:
  CIvrMenu* const menu;  // not owned
};

class CIvrMenu : public CallMenu {
 public:
  // How long Stop waits for the script thread before it waits without limit.
  static constexpr long kStopWaitMs = 5000;

  // connection: the call; it owns the menu.
  explicit CIvrMenu(MenuConnection* connection);
  ~CIvrMenu() override;
  CIvrMenu(const CIvrMenu&) = delete;
  CIvrMenu& operator=(const CIvrMenu&) = delete;

  // The menu factory of the server's endpoint.
  static std::unique_ptr<CallMenu> Create(MenuConnection& connection);

  // The channels of the two directions; they belong to the connection, which
  // deletes them only after the menu has stopped.
  void SetPlayChannel(WavChannel* channel) override { playChannel = channel; }
  void SetRecordChannel(WavChannel* channel) override { recordChannel = channel; }
  WavChannel* GetPlayChannel() const { return playChannel.load(); }
  WavChannel* GetRecordChannel() const { return recordChannel.load(); }

  // Starts the script thread; a menu runs its script once, and not at all
  // once stopped. Without a thread (the system refused one) the call ends.
  void Start() override;
  // Sets the stop flag and ends every wait of the script thread, then waits
  // for the thread. Returns only once the thread has ended, so that nothing
  // it can reach is freed under it.
  void Stop() override;
  // Sets the stop flag and ends every wait, without waiting for the thread.
  void RequestStop() override;
  bool HasStopped() const override;
  // Any thread: a digit wait in progress (or the next one) looks at the
  // digit buffer now.
  void OnUserInput() override { inputSync.Signal(); }
  bool IsRunning() const { return !stopped.load(); }
  // Sleeps milliseconds; returns at once when the menu is or becomes stopped.
  void Sleep(int milliseconds);
  // The program directory.
  std::string AppDir() const;

  // ---- Prompts, digits and recording (menu thread)
  // Empties the call's digit buffer and queues the prompt file on the play
  // channel; with wait, returns once it has played, the channel has closed
  // or the menu has stopped. Nothing happens without a play channel.
  void PlayFile(const std::string& fileName, bool wait);
  // Collects digits from the call's digit buffer, a step at the start and
  // one each time input arrives (up to maxDigits a step); the first digit
  // cuts off the playing prompt. True when a terminator (not kept) or
  // maxDigits ended the wait; false on the timeout, on a stop, and at once on
  // a stopped menu (result then untouched). Logs the digits found.
  bool WaitDigit(int timeout, int maxDigits, const std::string& terminators, std::string& result);
  // Records the caller into a new file after a 1000 ms pause; false without a
  // record channel.
  bool StartRecording(const std::string& fileName);
  // Closes the running recording; false without one or without a record channel.
  bool StopRecording();

  // ---- Numbers (menu thread)
  // Speaks a text of decimal digits as English number words; returns when
  // the last word has played.
  void PlayCurrency(const char* number);
  static std::string NumberToWords(std::string number);
  static std::string JoinWords(const char* first, const char* second, const char* third);
  // Logs the words and plays the number prompt of each, waiting for each.
  void SpeakNumber(const std::string& words);

  // ---- The script's database (menu thread)
  // Opens the data source as the script's own database, in place of the one
  // held before (an own database is closed and deleted at once).
  bool OpenDatabase(const std::string& dsn, const std::string& user, const std::string& password);
  // Borrows the server's call detail database; false when the server has none.
  bool AttachDatabase();
  // Closes and deletes the own database and the query result; a borrowed
  // database stays. Always true.
  bool CloseDatabase();
  // A statement without records; a failure is logged with its error text.
  bool Execute(const std::string& sql);
  // A query whose records become the query result.
  bool Query(const std::string& sql);
  // The records of the query result; 0 without one.
  long GetRecordCount();
  // The field at index of the current record as the type word says
  // ("double", "long", "int", "string", "date", "currency", "bool").
  bool GetFieldValue(int index, std::string& value, const std::string& type);

  // ---- Outgoing calls, handing the call on, the caller's data (menu thread)
  // How long a placing waits for the new call's media.
  static constexpr long kPlacingWaitMs = 30000;
  // The call identity that a transfer carries.
  static constexpr char kTransferIdentity[] = "Kelto_IVR";
  // Places an ordinary call, which runs the call script itself, and waits
  // for it; true when it is established by then. Cleared when it is not.
  bool MakeCall(const std::string& number);
  // Places a bridge leg, puts this call and the leg into the room named by
  // this call's token (this call's audio is the room's from now on, whatever
  // the result) and waits like MakeCall; true when the leg is established.
  bool BridgeCall(const std::string& number);
  // Asks the stack to transfer this call; always true.
  bool TransferCall(const std::string& destination);
  // A FACILITY that sends the caller to destination; false for an empty one
  // or when it cannot be sent.
  bool ForwardCall(const std::string& destination);
  std::string GetCallerNumber() const;
  std::string GetCallerAddress() const;
  // The display name the caller sent; empty when it sent none.
  std::string GetCallerName() const;
  // The display part of a remote party name "display [address]": the text
  // before the first "[" without its trailing blanks; empty without a "[".
  static std::string DisplayPart(const std::string& remotePartyName);
  // A new identifier; this call's own does not change.
  std::string GenerateUUID() const;
  // This call's identifier, the key of its call detail row.
  std::string GetUUID() const;

  // The sync point that an outgoing call placed by this menu signals.
  const std::shared_ptr<PSyncPoint>& GetMediaSync() const { return mediaSync; }

 private:
  friend class CIvrMenuThread;

  // After a placing: waits until the call with that token is established
  // with its media, or is gone, or the menu stops, or kPlacingWaitMs have
  // passed; then whether it is established.
  bool WaitForPlacedCall(const std::string& token);
  // The wait and its outcome: connectedLine on the console when the call is
  // established; else failedLine, and the call cleared when it can still be
  // found.
  bool FinishPlacing(const std::string& token, const std::string& connectedLine, const char* failedLine);

  MenuConnection* const connection;
  std::atomic<bool> stopped{false};
  std::atomic<WavChannel*> playChannel{nullptr};
  std::atomic<WavChannel*> recordChannel{nullptr};
  mutable std::mutex threadMutex;  // the thread pointer: started on a call's thread, looked at by the clean-up
  std::unique_ptr<CIvrMenuThread> thread;
  // Signalled by the calls this menu places (also by those placed before the
  // current one, and after the menu has gone: hence shared) and by Stop.
  std::shared_ptr<PSyncPoint> mediaSync;
  // Signalled by input into the digit buffer and by Stop.
  PSyncPoint inputSync;
  // Ended for good by Stop.
  platform::WakeableSleep stopSleep;
  // The script's database: the own one (ownDatabase) or the borrowed call
  // detail database; and the result of its last query, bound to it.
  std::unique_ptr<CADODataBase> ownDatabase;
  CADODataBase* database = nullptr;
  std::unique_ptr<CADORecordset> recordset;
};
