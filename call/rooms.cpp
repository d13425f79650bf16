// The rooms of bridged calls. Every operation holds roomsMutex for its whole
// run and reaches the other members one at a time through the stack's
// find-with-lock; a member that cannot be found (gone, or being cleaned up)
// is skipped.
#include "call/my_connection.h"
#include "call/my_endpoint.h"
#include "log/log.h"

void MyEndPoint::AddMember(MenuConnection& member) {
  // Every connection of this endpoint is a MyH323Connection (CreateConnection).
  auto& connection = static_cast<MyH323Connection&>(member);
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
    MyH323Connection* other = FindConnectionWithLock(member);
    if (other == nullptr) continue;
    other->AddMemberBuffer(token);
    connection.AddMemberBuffer(member);
    other->Unlock();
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
    MyH323Connection* other = FindConnectionWithLock(member);
    if (other == nullptr) continue;
    other->RemoveMemberBuffer(token);
    connection.RemoveMemberBuffer(member);
    LogLine("RemoveMember delete member token %s from token", member.c_str());
    other->Unlock();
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
  PWaitAndSignal lock(roomsMutex);
  auto it = rooms.find(room);
  if (it == rooms.end()) return false;
  for (const std::string& member : it->second) {
    if (member == senderToken) continue;
    MyH323Connection* other = FindConnectionWithLock(member);
    if (other == nullptr) continue;
    other->WriteMemberBuffer(senderToken, frame, length);
    other->Unlock();
  }
  return true;
}

bool MyEndPoint::MixFromRoom(const std::string& memberToken, void* frame, size_t length, const std::string& room) {
  PWaitAndSignal lock(roomsMutex);
  auto it = rooms.find(room);
  if (it == rooms.end()) return false;
  for (const std::string& member : it->second) {
    if (member != memberToken) continue;
    MyH323Connection* self = FindConnectionWithLock(member);
    if (self != nullptr) {
      self->MixMemberBuffers(memberToken, frame, length);
      self->Unlock();
    }
    break;
  }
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
    MyH323Connection* other = FindConnectionWithLock(member);
    if (other == nullptr) continue;
    other->ClearCall(H323Connection::EndedByLocalUser);
    other->Unlock();
    return true;
  }
  return false;
}
