// Codecs as the connection sees them: a codec converts between the audio of
// a raw channel (16-bit linear PCM at 8000 Hz) and the media stream. The
// encoder reads its raw channel, the decoder writes it.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "h323/codecs/audio_engine.h"
#include "platform/channel.h"

class H323Codec {
 public:
  enum Direction { Encoder, Decoder };

  H323Codec(const H323Codec&) = delete;
  H323Codec& operator=(const H323Codec&) = delete;
  // Closes and deletes the raw channel when the codec owns it.
  virtual ~H323Codec();

  Direction GetDirection() const { return direction; }

  // Attaches the raw channel that the encoder reads and the decoder writes.
  // With autoDelete the codec owns the channel: it closes and deletes it when
  // another is attached or the codec goes. Without it the channel is only
  // borrowed: the codec never closes it (its owner may attach it to the
  // codec of a reopened channel, and closes it itself), and each of its reads
  // and writes must return within about a frame. False when the channel is
  // null or not open.
  bool AttachChannel(PChannel* rawChannel, bool autoDelete = true);

  // Closes an owned raw channel without deleting it, so that a thread blocked
  // in a read or write of it returns (the channel's Close must allow that
  // from another thread); a borrowed channel is left to its owner. True when
  // a channel was closed.
  bool CloseRawDataChannel();

 protected:
  explicit H323Codec(Direction direction);

  // Reads or writes the raw channel; the channel stays attached meanwhile.
  bool ReadRaw(void* buffer, size_t length, size_t& count);
  bool WriteRaw(const void* buffer, size_t length);

 private:
  void DropChannel();  // with both mutexes held

  const Direction direction;
  // ioMutex is held through each read and write and while the channel is
  // replaced; channelMutex guards the pointer and is held while the channel
  // is closed, so that a close from another thread never meets a deletion.
  std::mutex ioMutex;
  std::mutex channelMutex;
  PChannel* rawDataChannel = nullptr;
  bool deleteChannel = false;
};

// An audio codec over an engine: frames of GetFrameSamples() samples
// (twice as many bytes) from or to the raw channel, and a number of frames
// in each transmitted packet.
class H323AudioCodec : public H323Codec {
 public:
  H323AudioCodec(Direction direction, std::unique_ptr<h323::AudioEngine> engine);

  h323::AudioEngine& GetEngine() { return *engine; }
  unsigned GetFrameSamples() const { return engine->GetSamplesPerFrame(); }

  // Frames per transmitted packet (at least 1; default 1).
  void SetTxFramesInPacket(unsigned frames);
  unsigned GetTxFramesInPacket() const { return txFramesInPacket; }

  // Encoder: reads one frame from the raw channel and appends its encoding
  // to payload. A short read is completed with silence. False when the read
  // fails (the channel closed or ended).
  bool EncodeFrame(std::vector<uint8_t>& payload);

  // Decoder: writes one frame of samples to the raw channel. False when the
  // write fails.
  bool WriteFrame(const int16_t* pcm);

 private:
  std::unique_ptr<h323::AudioEngine> engine;
  unsigned txFramesInPacket = 1;
  std::vector<int16_t> pcm;
};
