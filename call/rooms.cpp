// The rooms of bridged calls. Every operation holds roomsMutex for its whole
// run and reaches the other members one at a time through the stack's
// find-with-lock; a member that cannot be found (gone, or being cleaned up)
// is skipped. The media side (relay and mix) only tries the locks: a media
// thread runs the frames of many calls and never waits for one.
#include <cstring>
#include <mutex>

#include "call/my_connection.h"
#include "call/my_endpoint.h"
#include "log/log.h"

platform::LockedPtr<MyH323Connection> MyEndPoint::LockConnection(const std::string& token) {
  return platform::LockedPtr<MyH323Connection>(FindConnectionWithLock(token));
}

platform::LockedPtr<MyH323Connection> MyEndPoint::TryLockConnection(const std::string& token) {
  // Every connection of this endpoint is a MyH323Connection (CreateConnection).
  return platform::LockedPtr<MyH323Connection>(static_cast<MyH323Connection*>(TryFindConnectionWithLock(token)));
}

void MyEndPoint::AddMember(MenuConnection& joining) {
  // Every connection of this endpoint is a MyH323Connection (CreateConnection).
  auto& connection = static_cast<MyH323Connection&>(joining);
  const std::string token = connection.GetCallToken();
  const std::string room = connection.GetRoomId();
  PWaitAndSignal lock(roomsMutex);
  auto it = rooms.find(room);
  if (it == rooms.end()) {
    it = rooms.emplace(room, std::vector<std::string>()).first;
    LogLine("AddMember create new room %s", room.c_str());
  }
  std::vector<std::string>& members = it->second;
  members.push_back(token);
  LogLine("AddMember append connection %s to room %s", token.c_str(), room.c_str());
  connection.SetRoomJoined();
  for (const std::string& member : members) {
    if (member == token) continue;
    const auto other = LockConnection(member);
    if (!other) continue;
    other->AddMemberBuffer(token);
    connection.AddMemberBuffer(member);
  }
}

void MyEndPoint::RemoveMember(MyH323Connection& connection) {
  const std::string token = connection.GetCallToken();
  const std::string room = connection.GetRoomId();
  PWaitAndSignal lock(roomsMutex);
  auto it = rooms.find(room);
  if (it == rooms.end()) return;
  std::vector<std::string>& members = it->second;
  for (const std::string& member : members) {
    if (member == token) continue;
    const auto other = LockConnection(member);
    if (!other) continue;
    other->RemoveMemberBuffer(token);
    connection.RemoveMemberBuffer(member);
    LogLine("RemoveMember delete member token %s from token", member.c_str());
  }
  for (auto member = members.begin(); member != members.end(); ++member) {
    if (*member == token) {
      members.erase(member);
      break;
    }
  }
  if (members.empty()) {
    LogLine("RemoveMember delete room %s", room.c_str());
    rooms.erase(it);
  }
}

bool MyEndPoint::RelayToRoom(const std::string& senderToken, const void* frame, size_t length,
                             const std::string& room) {
  std::unique_lock<PMutex> lock(roomsMutex, std::try_to_lock);
  if (!lock) return true;  // a member joins or leaves: this frame is not relayed
  auto it = rooms.find(room);
  if (it == rooms.end()) return false;
  for (const std::string& member : it->second) {
    if (member == senderToken) continue;
    const auto other = TryLockConnection(member);
    if (!other) continue;
    other->WriteMemberBuffer(senderToken, frame, length);
  }
  return true;
}

bool MyEndPoint::MixFromRoom(const std::string& memberToken, void* frame, size_t length, const std::string& room) {
  std::unique_lock<PMutex> lock(roomsMutex, std::try_to_lock);
  if (lock) {
    auto it = rooms.find(room);
    if (it == rooms.end()) return false;
    for (const std::string& member : it->second) {
      if (member != memberToken) continue;
      if (const auto self = TryLockConnection(member)) return self->MixMemberBuffers(memberToken, frame, length);
      break;
    }
  }
  // Not mixed now (a member joins or leaves, or this call is busy): a frame
  // of silence rather than whatever the frame held before.
  std::memset(frame, 0, length);
  return true;
}

bool MyEndPoint::HangupAllMember(const std::string& token, const std::string& room) {
  PWaitAndSignal lock(roomsMutex);
  if (room.empty()) return false;
  LogLine("HangupAllMember token : %s, roomID %s", token.c_str(), room.c_str());
  auto it = rooms.find(room);
  if (it == rooms.end()) return false;
  for (const std::string& member : it->second) {
    if (member == token) continue;
    const auto other = LockConnection(member);
    if (!other) continue;
    other->ClearCall(H323Connection::EndedByLocalUser);
    return true;
  }
  return false;
}
