// The per-call menu behind the script classes, and the thread that runs one
// call's script.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "platform/sync.h"
#include "platform/thread.h"

class CIvrMenu;
class MyH323Connection;
class WavChannel;

// Runs the call script "script/inbound.kel" below the program directory and,
// when the script ends by itself, clears the call.
class CIvrMenuThread : public PThread {
 public:
  // Starts at once.
  explicit CIvrMenuThread(CIvrMenu* menu);

 protected:
  void Main() override;

 private:
  CIvrMenu* const menu;  // not owned
};

class CIvrMenu {
 public:
  // How long Stop waits for the script thread before it waits without limit.
  static constexpr long kStopWaitMs = 5000;

  // connection: the call; it owns the menu.
  explicit CIvrMenu(MyH323Connection* connection);
  virtual ~CIvrMenu();
  CIvrMenu(const CIvrMenu&) = delete;
  CIvrMenu& operator=(const CIvrMenu&) = delete;

  // The channels of the two directions; they belong to the connection, which
  // deletes them only after the menu has stopped.
  void SetPlayChannel(WavChannel* channel) { playChannel = channel; }
  void SetRecordChannel(WavChannel* channel) { recordChannel = channel; }
  WavChannel* GetPlayChannel() const { return playChannel.load(); }
  WavChannel* GetRecordChannel() const { return recordChannel.load(); }

  // Starts the script thread; a menu runs its script once.
  void Start();
  // Sets the stop flag (every wait of the script thread ends within 10 ms)
  // and waits for the thread. Returns only once the thread has ended, so
  // that nothing it can reach is freed under it.
  void Stop();
  bool IsRunning() const { return !stopped.load(); }
  // The stop flag, read by the waits of the script thread.
  const std::atomic<bool>& StopFlag() const { return stopped; }
  // Sleeps up to milliseconds in steps of at most 10 ms; returns early once
  // the menu is stopped.
  void Sleep(int milliseconds);
  // The program directory.
  std::string AppDir() const;

  MyH323Connection* GetConnection() const { return connection; }
  // The sync point that an outgoing call placed by this menu signals.
  const std::shared_ptr<PSyncPoint>& GetMediaSync() const { return mediaSync; }

 private:
  friend class CIvrMenuThread;

  MyH323Connection* const connection;
  std::atomic<bool> stopped{false};
  std::atomic<WavChannel*> playChannel{nullptr};
  std::atomic<WavChannel*> recordChannel{nullptr};
  std::unique_ptr<CIvrMenuThread> thread;
  std::shared_ptr<PSyncPoint> mediaSync;
};
