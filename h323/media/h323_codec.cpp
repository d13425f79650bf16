/*
 * Connects a codec to a raw data channel that is guarded by two mutexes. ioMutex serializes reads
 * and writes, channelMutex covers closing, and the pointer changes only while both are held. The
 * audio codec reads one frame of PCM, pads a short read with zeros, and encodes it onto the end of
 * a payload; WriteFrame writes one decoded frame.
 */
#include "h323/media/h323_codec.h"

#include <algorithm>

H323Codec::H323Codec(Direction direction) : direction(direction) {}

H323Codec::~H323Codec() {
  // scoped_lock takes both mutexes together, with no deadlock whatever order other code takes them
  // in.
  std::scoped_lock lock(ioMutex, channelMutex);
  DropChannel();
}

void H323Codec::DropChannel() {
  // Only a channel attached with autoDelete is closed and deleted; any other is simply forgotten.
  if (rawDataChannel != nullptr && deleteChannel) {
    rawDataChannel->Close();
    delete rawDataChannel;
  }
  rawDataChannel = nullptr;
  deleteChannel = false;
}

bool H323Codec::AttachChannel(PChannel* rawChannel, bool autoDelete) {
  std::scoped_lock lock(ioMutex, channelMutex);
  // Attaching the same channel again keeps it rather than deleting it, and only updates whether it
  // is owned.
  if (rawChannel != rawDataChannel) DropChannel();
  rawDataChannel = rawChannel;
  deleteChannel = rawChannel != nullptr && autoDelete;
  // A closed channel still stays attached; false only reports that it is null or not open.
  return rawChannel != nullptr && rawChannel->IsOpen();
}

bool H323Codec::CloseRawDataChannel() {
  // Not under ioMutex: a reader may hold it while blocked in the channel.
  std::lock_guard lock(channelMutex);
  // Only an owned channel is closed here, and it stays attached until DropChannel.
  return rawDataChannel != nullptr && deleteChannel && rawDataChannel->Close();
}

// The pointer changes only with ioMutex held too, so a reader holding
// ioMutex may use it without channelMutex.
bool H323Codec::ReadRaw(void* buffer, size_t length, size_t& count) {
  std::lock_guard lock(ioMutex);
  count = 0;
  if (rawDataChannel == nullptr || !rawDataChannel->Read(buffer, length)) return false;
  // Clamped so that count never exceeds the buffer, even if the channel reports more.
  count = std::min(rawDataChannel->GetLastReadCount(), length);
  return true;
}

bool H323Codec::WriteRaw(const void* buffer, size_t length) {
  std::lock_guard lock(ioMutex);
  return rawDataChannel != nullptr && rawDataChannel->Write(buffer, length);
}

H323AudioCodec::H323AudioCodec(Direction direction, std::unique_ptr<h323::AudioEngine> engine)
    : H323Codec(direction),
      engine(std::move(engine)),
      pcm(this->engine->GetSamplesPerFrame()) {}

// A request for 0 frames per packet becomes 1.
void H323AudioCodec::SetTxFramesInPacket(unsigned frames) { txFramesInPacket = std::max(frames, 1u); }

bool H323AudioCodec::EncodeFrame(std::vector<uint8_t>& payload) {
  const size_t bytes = pcm.size() * sizeof(int16_t);
  size_t count = 0;
  if (!ReadRaw(pcm.data(), bytes, count)) return false;
  // A short read is padded with silence: for 160 samples (320 bytes) and a read of 200 bytes,
  // bytes 200 to 319 are set to zero.
  if (count < bytes) std::fill(reinterpret_cast<uint8_t*>(pcm.data()) + count, reinterpret_cast<uint8_t*>(pcm.data()) + bytes, 0);
  // Straight into the payload: room for the largest frame, then what the engine wrote.
  const size_t start = payload.size();
  payload.resize(start + engine->GetBytesPerFrame());
  // Shrinks the payload back to what Encode wrote, keeping what was already in it, so several
  // frames can be appended to one payload.
  payload.resize(start + engine->Encode(pcm.data(), payload.data() + start));
  return true;
}

bool H323AudioCodec::WriteFrame(const int16_t* samples) {
  // Writes exactly one full frame of samples, as the engine sizes it.
  return WriteRaw(samples, size_t(engine->GetSamplesPerFrame()) * sizeof(int16_t));
}
