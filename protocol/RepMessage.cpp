#include "protocol/RepMessage.h"

#include <algorithm>
#include <cstring>

#include "protocol/RepSession.h"

namespace quorvex {

// ---------------------------------------------------------------- RepMessageProfileData

TickTimestamp RepMessageProfileData::GetTimestamp(RepMessage::ProfileEvent event) const {
  auto it = m_events.find(event);
  return it == m_events.end() ? TickTimestamp() : it->second;
}

uint32_t RepMessageProfileData::StringToTag(const char* text) {
  uint8_t raw[4] = {0, 0, 0, 0};
  if (text) {
    for (int i = 0; i < 4 && text[i]; ++i) raw[i] = static_cast<uint8_t>(text[i]);
  }
  uint32_t tag;
  std::memcpy(&tag, raw, sizeof(tag));
  return tag;
}

std::string RepMessageProfileData::TagToString(uint32_t tag) {
  char raw[4];
  std::memcpy(raw, &tag, sizeof(tag));
  std::string text;
  for (char c : raw) {
    if (!c) break;
    text.push_back(c);
  }
  return text;
}

// ---------------------------------------------------------------- RepSendMessage

RepSendMessage::RepSendMessage(int priority, uint32_t objectId) : m_priority(priority), m_objectId(objectId) {}

RepSendMessage::~RepSendMessage() = default;

void RepSendMessage::WriteHeader(uint8_t kind) {
  m_dataStream << m_objectId << kind;
}

void RepSendMessage::Finalize() {
  if (m_finalized) return;
  m_finalized = true;
  FinalizeDataStream();
  RewindSendIterator();
}

BlockStream& RepSendMessage::DataStream() {
  Finalize();
  return m_dataStream;
}

BlockStream::Iterator& RepSendMessage::GetSendIterator() {
  Finalize();
  m_sendRemainingKnown = false;
  return m_sendIterator;
}

uint32_t RepSendMessage::GetSendRemaining() {
  Finalize();
  if (!m_sendRemainingKnown) {
    m_sendRemaining = m_sendIterator.GetRemainSize();
    m_sendRemainingKnown = true;
  }
  return m_sendRemaining;
}

bool RepSendMessage::ReadSendData(uint8_t* destination, uint32_t n) {
  const uint32_t remaining = GetSendRemaining();
  uint32_t count = 0;
  const bool ok = n == 0 || m_sendIterator.GetData(destination, n, &count);
  m_sendRemaining = remaining - std::min(count, remaining);
  return ok;
}

bool RepSendMessage::IsSendBOD() const { return !m_finalized || m_sendIterator.IsSamePosition(m_sendBegin); }

bool RepSendMessage::IsSendEOD() const { return m_finalized && m_sendIterator.IsEnd(); }

void RepSendMessage::RewindSendIterator() {
  m_sendIterator = m_dataStream.GetIterator();
  m_sendBegin = m_sendIterator;
  m_sendRemainingKnown = false;
}

void RepSendMessage::SetCompletion(Closure completion) { m_completion = std::move(completion); }

void RepSendMessage::OnSendComplete() {
  if (!m_completion) return;
  RepSession::GetDefaultThread()->PostClosure(FROM_HERE, std::move(m_completion));
}

// ---------------------------------------------------------------- records

void RepAttributeRecordWriter::Write(BlockStream& stream, int32_t key, const PackValue& value) {
  stream << static_cast<uint8_t>(0) << key << value;
}

bool RepAttributeRecordWriter::Write(BlockStream& stream, const std::string& name, const PackValue& value) {
  // Length 0 announces a key record: an empty name would be read back as a
  // key made of the value's first bytes.
  if (name.empty() || name.size() > 255) return false;
  stream << static_cast<uint8_t>(name.size());
  stream.PushBack(name.data(), static_cast<uint32_t>(name.size()));
  stream << value;
  return true;
}

// ---------------------------------------------------------------- kinds

RepSendAttributeMessage::RepSendAttributeMessage(int priority, uint32_t objectId)
    : RepSendMessage(priority, objectId) {
  WriteHeader(KIND_ATTRIBUTES);
}

bool RepSendAttributeMessage::SetAttribute(int32_t key, const PackValue& value) {
  RepAttributeRecordWriter::Write(m_dataStream, key, value);
  RewindSendIterator();
  return true;
}

bool RepSendAttributeMessage::SetAttribute(const std::string& name, const PackValue& value) {
  if (!RepAttributeRecordWriter::Write(m_dataStream, name, value)) return false;
  RewindSendIterator();
  return true;
}

RepSendCreateMessage::RepSendCreateMessage(int priority, uint32_t objectId)
    : RepSendMessage(priority, objectId) {
  WriteHeader(KIND_CREATE);
  m_dataStream << static_cast<int32_t>(priority);
}

bool RepSendCreateMessage::SetAttribute(int32_t key, const PackValue& value) {
  RepAttributeRecordWriter::Write(m_dataStream, key, value);
  RewindSendIterator();
  return true;
}

bool RepSendCreateMessage::SetAttribute(const std::string& name, const PackValue& value) {
  if (!RepAttributeRecordWriter::Write(m_dataStream, name, value)) return false;
  RewindSendIterator();
  return true;
}

RepSendDeleteMessage::RepSendDeleteMessage(int priority, uint32_t objectId)
    : RepSendMessage(priority, objectId) {
  WriteHeader(KIND_DELETE);
}

RepSendDeleteMessage::RepSendDeleteMessage(int priority, uint32_t objectId, bool flag)
    : RepSendMessage(priority, objectId) {
  WriteHeader(KIND_DELETE);
  m_dataStream << static_cast<uint8_t>(flag ? 1 : 0);
}

RepSendAddRefMessage::RepSendAddRefMessage(int priority, uint32_t objectId)
    : RepSendMessage(priority, objectId) {
  WriteHeader(KIND_ADDREF);
}

RepSendReleaseMessage::RepSendReleaseMessage(int priority, uint32_t objectId)
    : RepSendMessage(priority, objectId) {
  WriteHeader(KIND_RELEASE);
}

RepSendHeartBeatMessage::RepSendHeartBeatMessage() : RepSendMessage(0, 0) {
  WriteHeader(KIND_HEARTBEAT);
  m_dataStream << GetTickTimestamp().GetMilliseconds();
}

RepSendAliveMessage::RepSendAliveMessage(uint32_t clock) : RepSendMessage(0, 0) {
  WriteHeader(KIND_ALIVE);
  m_dataStream << clock;
}

RepSendSuspendMessage::RepSendSuspendMessage(bool suspend) : RepSendMessage(0, 0) {
  WriteHeader(KIND_SUSPEND);
  m_dataStream << static_cast<uint8_t>(suspend ? 1 : 0);
}

RepSendDisconnectMessage::RepSendDisconnectMessage(int32_t reason) : RepSendMessage(0, 0) {
  m_endsConnection = true;
  WriteHeader(KIND_DISCONNECT);
  m_dataStream << reason;
}

namespace {

// Puts bytes in the room the body's first block keeps before its content;
// false (nothing changed) when there is not enough.
bool PutInFrontRoom(BlockStream& body, const uint8_t* bytes, uint32_t size) {
  const uint8_t* data = nullptr;
  BlockStream::Block* block = nullptr;
  if (!body.GetIterator().GetCurrentBlock(&data, nullptr, &block) || !block->IsBlockBuffer()) return false;
  auto* buffer = static_cast<BlockStream::BlockBuffer*>(block);
  // Bytes already read away from the block are not its front room.
  if (data != buffer->GetData() || buffer->GetPrefixCapacity() < size) return false;
  return buffer->InsertPrefix(bytes, size);
}

// Header and optional profile tag list of a package or jumbo message, then
// the body's blocks without a copy: the header goes in the room the body's
// first block keeps in front, or else in a block of its own.
void WriteDelayedHeader(BlockStream& stream, BlockStream& body, uint32_t idField, uint8_t plainKind,
                        uint8_t profileKind, const RepMessageProfileData& profile, bool withTag) {
  const bool tagged = profile.HasEvents();
  uint32_t size = RepMessage::kHeaderSize;
  if (tagged) size += static_cast<uint32_t>(profile.Events().size()) * 5 + 5 + 1;
  uint8_t local[512];
  uint8_t* bytes = size <= sizeof(local) ? local : new uint8_t[size];
  uint32_t at = 0;
  wire::StoreLE(bytes + at, idField);
  at += 4;
  bytes[at++] = tagged ? profileKind : plainKind;
  if (tagged) {
    for (const auto& [event, stamp] : profile.Events()) {
      bytes[at++] = static_cast<uint8_t>(event);
      wire::StoreLE(bytes + at, stamp.GetMilliseconds());
      at += 4;
    }
    if (withTag && profile.GetTag() != 0) {
      bytes[at++] = RepMessage::kProfileTagEvent;
      wire::StoreLE(bytes + at, profile.GetTag());
      at += 4;
    }
    bytes[at++] = 0;
  }
  if (!PutInFrontRoom(body, bytes, at)) {
    AutoBlock* block = BlockStream::NewBlock(at, 0);
    if (block) {
      std::memcpy(block->GetMutableData(), bytes, at);
      block->SetSize(at);
      stream.PushBack(block);
    } else {
      stream.PushBack(bytes, at);
    }
  }
  if (bytes != local) delete[] bytes;
  stream.PushBack(&body);
}

}  // namespace

RepSendPackageMessage::RepSendPackageMessage(int priority, uint32_t objectId, BlockStream* package)
    : RepSendMessage(priority, objectId) {
  if (package) m_body.Swap(*package);
}

void RepSendPackageMessage::FinalizeDataStream() {
  WriteDelayedHeader(m_dataStream, m_body, GetObjectId(), KIND_PACKAGE, KIND_PACKAGE_PROFILE, ProfileData(), true);
}

RepSendJumboMessage::RepSendJumboMessage(int priority, BlockStream* compressed) : RepSendMessage(priority, 0) {
  if (compressed) m_body.Swap(*compressed);
}

void RepSendJumboMessage::FinalizeDataStream() {
  WriteDelayedHeader(m_dataStream, m_body, static_cast<uint32_t>(GetPriority()), KIND_JUMBO, KIND_JUMBO_PROFILE,
                     ProfileData(), false);
}

}  // namespace quorvex
