// The menu's prompts, digits, recordings and spoken numbers.
#include <chrono>
#include <string>

#include "call/wav_channel.h"
#include "ivr/ivr_menu.h"
#include "ivr/number_words.h"
#include "log/log.h"
#include "platform/text.h"

void CIvrMenu::PlayFile(const std::string& fileName, bool wait) {
  WavChannel* channel = playChannel.load();
  if (channel == nullptr) return;
  // Digits typed before the prompt are not an answer to it.
  connection->ClearDigits();
  channel->QueueFile(fileName, wait, stopped);
}

bool CIvrMenu::WaitDigit(int timeout, int maxDigits, const std::string& terminators, std::string& result) {
  if (stopped.load()) return false;
  result.clear();
  std::string collected;
  bool cut = false;
  bool outcome = false;
  const auto start = std::chrono::steady_clock::now();
  while (!stopped.load()) {
    // Each step takes up to maxDigits more, whatever an earlier step took.
    std::string taken;
    connection->TakeDigits(maxDigits, taken);
    collected += taken;
    if (!cut && !collected.empty()) {
      // Barge-in: the first digit, whichever, cuts off the playing prompt.
      if (WavChannel* channel = playChannel.load()) channel->StopCurrentPrompt();
      cut = true;
    }
    const size_t terminator = collected.find_first_of(terminators);
    if (terminator != std::string::npos) {
      collected.resize(terminator);
      outcome = true;
      break;
    }
    if (static_cast<long>(collected.size()) >= maxDigits) {
      outcome = true;
      break;
    }
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    if (elapsed >= timeout) break;
    // Sleeps until input arrives, the menu stops or the time is up, rather
    // than looking every few milliseconds: a server holds a waiting menu per
    // call, and their polls cost more than the calls' media.
    inputSync.Wait(static_cast<long>(timeout - elapsed));
  }
  result = collected;
  LogLine("[%s] Digit found '%s'", connection->GetCallToken().c_str(), platform::EscapeForLog(collected).c_str());
  return outcome;
}

bool CIvrMenu::StartRecording(const std::string& fileName) {
  WavChannel* channel = recordChannel.load();
  return channel != nullptr && channel->StartRecording(fileName);
}

bool CIvrMenu::StopRecording() {
  WavChannel* channel = recordChannel.load();
  return channel != nullptr && channel->StopRecording();
}

void CIvrMenu::PlayCurrency(const char* number) { SpeakNumber(NumberToWords(number != nullptr ? number : "")); }

std::string CIvrMenu::NumberToWords(std::string number) { return ivr::NumberToWords(std::move(number)); }

std::string CIvrMenu::JoinWords(const char* first, const char* second, const char* third) {
  return ivr::JoinWords(first, second, third);
}

void CIvrMenu::SpeakNumber(const std::string& words) {
  ivr::SpeakNumber(words, connection->GetCallToken(), [this](const std::string& path) { PlayFile(path, true); });
}
