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

void WavChannel::FillSilence(void* frame, size_t length) { std::memset(frame, 0, length); }

bool WavChannel::Read(void* frame, size_t length) {
  PWaitAndSignal lock(readMutex);
  if (!channelOpen.load()) return false;
  if (roomMode.load()) {
    if (!ownerConnection->ReadRoomAudio(frame, length)) FillSilence(frame, length);
  } else if (playQueue.empty() ||
             ownerConnection->GetConnectionState() != H323Connection::EstablishedConnection) {
    // Queued prompts wait for the call to be established.
    FillSilence(frame, length);
  } else {
    PlayFrame(frame, length);
  }
  lastReadCount = length;
  return length > 0;
}

void WavChannel::PlayFrame(void* frame, size_t length) {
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
}

bool WavChannel::Write(const void* frame, size_t length) {
  if (!channelOpen.load()) return false;
  if (roomMode.load()) ownerConnection->WriteRoomAudio(frame, length);
  {
    PWaitAndSignal lock(readMutex);
    if (recordFile != nullptr && recordFile->IsOpen()) recordFile->Write(frame, length);
  }
  lastWriteCount = length;
  return true;
}

bool WavChannel::Close() {
  PWaitAndSignal lock(readMutex);
  channelOpen = false;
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
  if (!file->IsPcm8kMono16()) {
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
