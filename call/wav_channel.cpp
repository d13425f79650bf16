#include "call/wav_channel.h"

#include <cstring>

#include "call/my_connection.h"
#include "log/log.h"
#include "platform/thread.h"

namespace {

constexpr long kRecordingPauseMs = 1000;  // before each recording starts
// A prompt wait wakes when the prompt ends or the channel closes; only a
// stop flag set alone is looked for, this often. (A shorter step made the
// waiting menu threads of a busy server wake a hundred times a second each,
// which cost more than the media.)
constexpr int kPlayWaitStepMs = 100;

}  // namespace

WavChannel::WavChannel(MyH323Connection* owner) : ownerConnection(owner) {}

WavChannel::~WavChannel() { StopRecording(); }

bool WavChannel::Pace(PAdaptiveDelay& delay, size_t bytes) {
  return delay.Delay(static_cast<int>(bytes / kBytesPerMs));
}

void WavChannel::FillSilence(void* frame, size_t length) { std::memset(frame, 0, length); }

// The frame is produced under readMutex; the pacing sleep that follows is
// taken without it, so that queueing, recording and closing never wait
// behind a frame's sleep. In room mode the pacing comes first: a read a whole
// frame late (or the first one) leaves the frame as it was given.
bool WavChannel::Read(void* frame, size_t length) {
  if (roomMode.load()) {
    if (!channelOpen.load()) return false;
    const bool late = Pace(readDelay, lastReadCount);
    PWaitAndSignal lock(readMutex);
    if (!channelOpen.load()) return false;
    if (!late && !ownerConnection->ReadRoomAudio(frame, length)) FillSilence(frame, length);
    lastReadCount = length;
    return true;
  }

  size_t paced = length;
  {
    PWaitAndSignal lock(readMutex);
    if (!channelOpen.load()) return false;
    // Queued prompts wait for the call to be established.
    if (playQueue.empty() || ownerConnection->GetConnectionState() != H323Connection::EstablishedConnection) {
      FillSilence(frame, length);
    } else {
      paced = PlayFrame(frame, length);
    }
    lastReadCount = length;
  }
  Pace(readDelay, paced);
  return length > 0;
}

size_t WavChannel::PlayFrame(void* frame, size_t length) {
  SoundData& prompt = playQueue.front();
  prompt.wavFile->Read(frame, length);
  const size_t count = prompt.wavFile->GetLastReadCount();
  if (count < length || stopRequested.load()) {
    // The end of the prompt, or a cut-off: a short last frame keeps the
    // caller's bytes beyond the audio.
    if (prompt.waitForEnd) playDoneSync.Signal();
    playQueue.pop_front();
    stopRequested = false;
  }
  return count;
}

bool WavChannel::Write(const void* frame, size_t length) {
  if (!channelOpen.load()) return false;
  if (roomMode.load()) ownerConnection->WriteRoomAudio(frame, length);
  {
    PWaitAndSignal lock(readMutex);
    if (recordFile != nullptr && recordFile->IsOpen()) recordFile->Write(frame, length);
  }
  lastWriteCount = length;
  Pace(writeDelay, length);
  return true;
}

bool WavChannel::Close() {
  PWaitAndSignal lock(readMutex);
  channelOpen = false;
  // A media thread pacing a frame of this channel stops waiting: the end of
  // a call never waits for a frame's time.
  readDelay.Interrupt();
  writeDelay.Interrupt();
  playQueue.clear();  // the queued prompts release their files
  playDoneSync.Signal();
  return true;
}

void WavChannel::QueueFile(const std::string& fileName, bool wait, const std::atomic<bool>& stopFlag) {
  const std::string& token = ownerConnection->GetCallToken();
  auto file = std::make_unique<PWAVFile>(fileName, PWAVFile::ReadOnly, PWAVFile::fmt_PCM);
  if (!file->IsOpen()) {
    LogLine("[%s] Failed to open wav file %s", token.c_str(), fileName.c_str());
    ownerConnection->ClearCall(H323Connection::EndedByLocalUser);
    return;
  }
  file->SetPosition(0);
  if (file->GetFormat() != PWAVFile::fmt_PCM || file->GetChannels() != 1 || file->GetSampleRate() != 8000 ||
      file->GetSampleSize() != 16) {
    LogLine("[%s] Wav file %s has wrong format. Format supported is 8Khz-Mono-16Bit-PCM", token.c_str(),
            fileName.c_str());
    file->Close();
    ownerConnection->ClearCall(H323Connection::EndedByLocalUser);
    return;
  }
  {
    PWaitAndSignal lock(readMutex);
    // A cut asked for earlier belongs to the prompt that plays or is next to
    // start; only when there is none is it dropped, so that it cannot cut
    // this prompt. (Dropping it always would let a prompt queued right after
    // a barge-in undo the cut.)
    if (playQueue.empty()) stopRequested = false;
    playQueue.push_back(SoundData{std::move(file), wait});
  }
  if (wait) WaitPlayEnd(stopFlag);
}

// The end of the prompt and Close signal the sync point; the stop flag is
// looked at after each step.
void WavChannel::WaitPlayEnd(const std::atomic<bool>& stopFlag) {
  while (!playDoneSync.Wait(kPlayWaitStepMs)) {
    if (!channelOpen.load() || stopFlag.load()) return;
  }
}

void WavChannel::StopCurrentPrompt() { stopRequested = true; }

void WavChannel::RestartPacing() {
  readDelay.Restart();
  writeDelay.Restart();
}

void WavChannel::SetRoomMode() { roomMode = true; }

bool WavChannel::StartRecording(const std::string& fileName) {
  {
    PWaitAndSignal lock(readMutex);
    if (recordFile != nullptr) {
      recordFile->Close();
      recordFile.reset();
    }
  }
  PThread::Sleep(kRecordingPauseMs);
  auto file = std::make_unique<PWAVFile>(fileName, PWAVFile::WriteOnly, PWAVFile::fmt_PCM);
  PWaitAndSignal lock(readMutex);
  recordFile = std::move(file);
  return true;
}

bool WavChannel::StopRecording() {
  PWaitAndSignal lock(readMutex);
  if (recordFile == nullptr) return false;
  recordFile->Close();
  recordFile.reset();
  return true;
}
