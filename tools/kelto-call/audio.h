// The raw audio channels of kelto-call's calls: the stack's play channel on
// samples that every call shares (a thousand calls playing one file keep one
// copy of it), and one that takes what a call brings and keeps nothing.
#pragma once

#include <atomic>

#include "h323/media/raw_channels.h"
#include "platform/channel.h"

namespace keltocall {

using h323::PlayChannel;
using h323::SharedSamples;

// Takes every frame and keeps nothing.
class DiscardChannel : public PChannel {
 public:
  bool IsOpen() const override { return open.load(); }
  bool Write(const void*, size_t length) override {
    lastWriteCount = open.load() ? length : 0;
    return open.load();
  }
  bool Close() override {
    open = false;
    return true;
  }

 private:
  std::atomic<bool> open{true};
};

}  // namespace keltocall
