// The member audio buffers of a room: one AudioBuffer per other member, what
// that member said and this one has not yet played.
#include "call/my_connection.h"
#include "call/my_endpoint.h"

#include <cstring>

void MyH323Connection::AddMemberBuffer(const std::string& token) {
  PWaitAndSignal lock(bufferMutex);
  // A token already present gets a fresh, empty buffer, and what the old one held is dropped.
  memberBuffers[token] = std::make_unique<AudioBuffer>();
}

void MyH323Connection::RemoveMemberBuffer(const std::string& token) {
  PWaitAndSignal lock(bufferMutex);
  memberBuffers.erase(token);
}

bool MyH323Connection::WriteMemberBuffer(const std::string& senderToken, const void* data, size_t length) {
  PWaitAndSignal lock(bufferMutex);
  auto it = memberBuffers.find(senderToken);
  // Audio from a sender with no buffer here is dropped silently; the result is true either way.
  if (it != memberBuffers.end()) it->second->Write(data, length);
  return true;
}

bool MyH323Connection::MixMemberBuffers(const std::string&, void* frame, size_t length) {
  PWaitAndSignal lock(bufferMutex);
  // Zeroed first, so that with no member buffers the frame is silence; each buffer then keeps, per
  // sample, the one with the larger magnitude.
  std::memset(frame, 0, length);
  for (auto& [token, buffer] : memberBuffers) buffer->ReadMix(frame, length);
  return true;
}

// The endpoint does the mixing, by this call's token and its room id.
bool MyH323Connection::ReadRoomAudio(void* frame, size_t length) {
  return myEndPoint->MixFromRoom(GetCallToken(), frame, length, GetRoomId());
}

bool MyH323Connection::WriteRoomAudio(const void* data, size_t length) {
  return myEndPoint->RelayToRoom(GetCallToken(), data, length, GetRoomId());
}
