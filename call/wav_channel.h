// The audio channel of one direction of a call: the codec's raw channel of
// 16-bit linear PCM at 8000 Hz. The transmit side plays queued prompts (or the
// room mix), the receive side records (and relays into the room). The stack's
// media scheduler calls each direction once a frame, in real time; a read or
// write only produces or takes its frame and never waits for the clock.
#pragma once

#include <atomic>
#include <cstddef>
#include <deque>
#include <memory>
#include <string>

#include "platform/channel.h"
#include "platform/sync.h"
#include "platform/wavfile.h"

class MyH323Connection;

// One queued prompt.
struct SoundData {
  std::unique_ptr<PWAVFile> wavFile;  // open, at its next unread byte
  bool waitForEnd = false;            // the queuer waits for this prompt
};

class WavChannel : public PIndirectChannel {
 public:
  // owner: the call (not owned); it gives the token, the state, the clearing
  // and the room relay.
  explicit WavChannel(MyH323Connection* owner);
  // Ends a running recording and drops the queued prompts.
  ~WavChannel() override;

  // Always true, also after Close: the codec keeps its channel interface.
  bool IsOpen() const override { return true; }
  // Transmit media thread: fills a frame with the room mix, silence or the
  // playing prompt. Every read of an open channel returns a whole frame;
  // false only after Close.
  bool Read(void* frame, size_t length) override;
  // Receive media thread: relays the frame into the room (room mode) and
  // appends it to the recording; false only after Close.
  bool Write(const void* frame, size_t length) override;
  // Ends the channel: reads and writes fail from now on, the queued prompts
  // release their files, a prompt wait ends. Always true.
  bool Close() override;

  // Checks a prompt file and queues it; with wait, returns when it has
  // played, the channel is closed or EndPromptWait is called, or within
  // 100 ms of stopFlag being set otherwise (the wait does not poll faster: a
  // busy server holds a waiting menu per call). A file that cannot be
  // opened or is not 8000 Hz mono 16-bit PCM is logged and clears the call.
  void QueueFile(const std::string& fileName, bool wait, const std::atomic<bool>& stopFlag);
  // The playing prompt (or the next to start) sends one more frame and ends.
  void StopCurrentPrompt();
  // Any thread: a prompt wait in progress (or the next one) ends now; for a
  // menu that stops.
  void EndPromptWait() { playDoneSync.Signal(); }
  // From the next read and write on, the channel carries room audio; for good.
  void SetRoomMode();

  // Closes a running recording, pauses 1000 ms, and records into a new file
  // from then on. True also when the file cannot be created (nothing is
  // recorded then).
  bool StartRecording(const std::string& fileName);
  // Closes the running recording with a complete header; false when none runs.
  bool StopRecording();

 private:
  // The next frame of the first queued prompt; at its end or on a cut-off
  // the prompt leaves the queue. readMutex held.
  void PlayFrame(void* frame, size_t length);
  static void FillSilence(void* frame, size_t length);
  void WaitPlayEnd(const std::atomic<bool>& stopFlag);

  // In queue order; the first one plays once the call is established and
  // leaves the queue when it has ended.
  std::deque<SoundData> playQueue;
  MyH323Connection* const ownerConnection;
  std::unique_ptr<PWAVFile> recordFile;
  PSyncPoint playDoneSync;
  // Held while a Read produces its frame (the room mix included); guards
  // playQueue and recordFile.
  PMutex readMutex;
  std::atomic<bool> channelOpen{true};
  std::atomic<bool> roomMode{false};
  std::atomic<bool> stopRequested{false};
};
