/*
 * Builds the messages one side of a session sends and tracks how much of each has been read out
 * for sending. Simple kinds write their header and fields in the constructor; package and jumbo
 * messages keep their body apart and build the header in Finalize(), because its kind byte and
 * length depend on profile data set in the meantime. The stream and the send counters finalize the
 * message on first access, then work through a send iterator whose sent and remaining counts are
 * cached. Attribute and create messages grow record by record, each one rewinding that iterator.
 */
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

// Packs up to four characters in memory order and pads with zero bytes, so on a little-endian
// machine "AB" becomes 0x00004241. Longer text is cut to four characters; null gives 0.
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

RepSendMessage::RepSendMessage(int priority, uint32_t objectId, uint32_t firstBlockSize)
    : m_priority(priority), m_objectId(objectId), m_dataStream(firstBlockSize) {}

RepSendMessage::~RepSendMessage() = default;

void RepSendMessage::WriteHeader(uint8_t kind) {
  m_dataStream << m_objectId << kind;
}

void RepSendMessage::Finalize() {
  if (m_finalized) return;
  // Set before the hook runs, so the header is built once even if the hook reaches an accessor
  // that finalizes.
  m_finalized = true;
  FinalizeDataStream();
  RewindSendIterator();
  // A size known in advance spares GetSendRemaining() from asking the iterator. This must follow
  // the rewind, which clears the cached value.
  if (m_finalSizeKnown) {
    m_sendRemaining = m_finalSize;
    m_sendRemainingKnown = true;
  }
}

BlockStream& RepSendMessage::DataStream() {
  Finalize();
  return m_dataStream;
}

// The caller may advance the returned iterator, so both cached counts are dropped here. Fetch it
// again for each advance: a reference kept across a later count query would move the iterator
// behind the cache.
BlockStream::Iterator& RepSendMessage::GetSendIterator() {
  Finalize();
  m_sendRemainingKnown = false;
  m_sentBytesKnown = false;
  return m_sendIterator;
}

uint32_t RepSendMessage::GetSentBytes() {
  Finalize();
  if (!m_sentBytesKnown) {
    m_sentBytes = static_cast<uint32_t>(m_sendIterator - m_sendBegin);
    m_sentBytesKnown = true;
  }
  return m_sentBytes;
}

uint32_t RepSendMessage::GetSendRemaining() {
  Finalize();
  if (!m_sendRemainingKnown) {
    m_sendRemaining = m_sendIterator.GetRemainSize();
    m_sendRemainingKnown = true;
  }
  return m_sendRemaining;
}

// Reads through the iterator while keeping both counts current, so neither has to be measured
// again. With 100 bytes remaining, a read that delivers 30 leaves 70 and adds 30 to the sent
// count. The count actually delivered is used, even when the read fails.
bool RepSendMessage::ReadSendDataCounting(uint8_t* destination, uint32_t n) {
  const uint32_t remaining = GetSendRemaining();
  uint32_t count = 0;
  const bool ok = n == 0 || m_sendIterator.GetData(destination, n, &count);
  m_sendRemaining = remaining - std::min(count, remaining);
  m_sentBytes += count;
  return ok;
}

// A message not yet finalized counts as being at its beginning; this const query does not trigger
// the build.
bool RepSendMessage::IsSendBOD() const { return !m_finalized || m_sendIterator.IsSamePosition(m_sendBegin); }

// False before finalizing, so a message whose header is still to be built is not taken for one
// already sent.
bool RepSendMessage::IsSendEOD() const { return m_finalized && m_sendIterator.IsEnd(); }

// Takes a new iterator over the stream as it now stands and starts the counts over: zero bytes
// sent, remaining to be measured on demand.
void RepSendMessage::RewindSendIterator() {
  m_sendIterator = m_dataStream.GetIterator();
  m_sendBegin = m_sendIterator;
  m_sendRemainingKnown = false;
  m_sentBytes = 0;
  m_sentBytesKnown = true;
}

void RepSendMessage::SetCompletion(Closure completion) {
  if (completion) {
    m_completion = std::make_unique<Closure>(std::move(completion));
  } else {
    m_completion.reset();
  }
}

void RepSendMessage::OnSendComplete() {
  if (!m_completion) return;
  // Moved out and cleared before posting, so a second call posts nothing. The closure is posted to
  // the session's default thread instead of running inside the sender's call.
  Closure completion = std::move(*m_completion);
  m_completion.reset();
  RepSession::GetDefaultThread()->PostClosure(FROM_HERE, std::move(completion));
}

void RepSendMessage::SetProfileData(const RepMessageProfileData& data) {
  if (m_profileData) {
    *m_profileData = data;
  } else {
    m_profileData = std::make_unique<RepMessageProfileData>(data);
  }
}

// Package and jumbo messages copy the profile record into their header when finalized; a stamp set
// after that stays local and does not reach the wire.
void RepSendMessage::SetProfileTimestamp(ProfileEvent event, const TickTimestamp& stamp) {
  if (!m_profileData) m_profileData = std::make_unique<RepMessageProfileData>();
  m_profileData->SetTimestamp(event, stamp);
}

const RepMessageProfileData& RepSendMessage::ProfileData() const {
  // One shared empty record lets callers take a reference without a null check or an allocation.
  static const RepMessageProfileData kNone;
  return m_profileData ? *m_profileData : kNone;
}

// ---------------------------------------------------------------- records

void RepAttributeRecordWriter::Write(BlockStream& stream, int32_t key, const PackValue& value) {
  stream << static_cast<uint8_t>(0) << key << value;
}

bool RepAttributeRecordWriter::Write(BlockStream& stream, const std::string& name, const PackValue& value) {
  // Length 0 announces a key record: an empty name would be read back as a
  // key made of the value's first bytes.
  if (name.empty() || name.size() > 255) return false;
  // The length byte also tells the record kinds apart: 1 to 255 announces a name of that many
  // bytes, so "ab" is written as 2, 'a', 'b', then the value.
  stream << static_cast<uint8_t>(name.size());
  stream.PushBack(name.data(), static_cast<uint32_t>(name.size()));
  stream << value;
  return true;
}

// ---------------------------------------------------------------- kinds

namespace {

// A message of a fixed kind holds its header and at most four bytes more.
constexpr uint32_t kFixedFirstBlock = RepMessage::kHeaderSize + 4;
// An attribute or create message: room for a few records before the
// stream's blocks start doubling.
constexpr uint32_t kRecordsFirstBlock = 64;

}  // namespace

RepSendAttributeMessage::RepSendAttributeMessage(int priority, uint32_t objectId)
    : RepSendMessage(priority, objectId, kRecordsFirstBlock) {
  WriteHeader(KIND_ATTRIBUTES);
}

bool RepSendAttributeMessage::SetAttribute(int32_t key, const PackValue& value) {
  RepAttributeRecordWriter::Write(m_dataStream, key, value);
  // Restarts sending at the header, with an iterator taken after the new record was appended.
  RewindSendIterator();
  return true;
}

bool RepSendAttributeMessage::SetAttribute(const std::string& name, const PackValue& value) {
  if (!RepAttributeRecordWriter::Write(m_dataStream, name, value)) return false;
  RewindSendIterator();
  return true;
}

RepSendCreateMessage::RepSendCreateMessage(int priority, uint32_t objectId)
    : RepSendMessage(priority, objectId, kRecordsFirstBlock) {
  WriteHeader(KIND_CREATE);
  // The priority sits between header and records, so it has to be written before the first
  // SetAttribute() call.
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
    : RepSendMessage(priority, objectId, kFixedFirstBlock) {
  WriteHeader(KIND_DELETE);
}

RepSendDeleteMessage::RepSendDeleteMessage(int priority, uint32_t objectId, bool flag)
    : RepSendMessage(priority, objectId, kFixedFirstBlock) {
  WriteHeader(KIND_DELETE);
  // This byte is present only with this constructor; the other delete message ends at its header.
  m_dataStream << static_cast<uint8_t>(flag ? 1 : 0);
}

RepSendAddRefMessage::RepSendAddRefMessage(int priority, uint32_t objectId)
    : RepSendMessage(priority, objectId, kFixedFirstBlock) {
  WriteHeader(KIND_ADDREF);
}

RepSendReleaseMessage::RepSendReleaseMessage(int priority, uint32_t objectId)
    : RepSendMessage(priority, objectId, kFixedFirstBlock) {
  WriteHeader(KIND_RELEASE);
}

RepSendHeartBeatMessage::RepSendHeartBeatMessage() : RepSendMessage(0, 0, kFixedFirstBlock) {
  WriteHeader(KIND_HEARTBEAT);
  m_dataStream << GetTickTimestamp().GetMilliseconds();
}

RepSendAliveMessage::RepSendAliveMessage(uint32_t clock) : RepSendMessage(0, 0, kFixedFirstBlock) {
  WriteHeader(KIND_ALIVE);
  m_dataStream << clock;
}

RepSendSuspendMessage::RepSendSuspendMessage(bool suspend) : RepSendMessage(0, 0, kFixedFirstBlock) {
  WriteHeader(KIND_SUSPEND);
  m_dataStream << static_cast<uint8_t>(suspend ? 1 : 0);
}

RepSendDisconnectMessage::RepSendDisconnectMessage(int32_t reason) : RepSendMessage(0, 0, kFixedFirstBlock) {
  // A mark on the local message object only; the bytes written carry just the kind and the reason.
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
// Returns the header's size; 0 when it could not be stored.
uint32_t WriteDelayedHeader(BlockStream& stream, BlockStream& body, uint32_t idField, uint8_t plainKind,
                            uint8_t profileKind, const RepMessageProfileData& profile, bool withTag) {
  const bool tagged = profile.HasEvents();
  uint32_t size = RepMessage::kHeaderSize;
  // Each event takes an id byte and four bytes of milliseconds; the 5 is room for a tag and the 1
  // for the closing zero. This is an upper bound: two events without a tag reserve 10 + 5 + 1
  // bytes after the header but fill only 11, so the code below stores 'at' bytes, not 'size'.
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
    // A zero id closes the list, telling the reader where the body starts.
    bytes[at++] = 0;
  }
  bool stored = true;
  // With room in front, the header becomes part of the body's own first block and nothing is added
  // to the stream here; otherwise it goes in ahead of the body, which is why the body is pushed
  // last.
  if (!PutInFrontRoom(body, bytes, at)) {
    AutoBlock* block = BlockStream::NewBlock(at, 0);
    if (block) {
      std::memcpy(block->GetMutableData(), bytes, at);
      block->SetSize(at);
      stream.PushBack(block);
    } else {
      stored = stream.PushBack(bytes, at);
    }
  }
  if (bytes != local) delete[] bytes;
  stream.PushBack(&body);
  return stored ? at : 0;
}

}  // namespace

namespace {

// Packages up to this size are moved into a block of their own size.
constexpr uint32_t kSmallPackage = 256;

// Moves a small package held in a much larger block (a stream's first block
// takes a kilobyte however little it holds, and a queued package would keep
// all of it) into a block of its size, with the usual room in front for the
// message header. A package in several blocks stays as it is.
void CompactSmallBody(BlockStream& body) {
  BlockStream::Iterator it = body.GetIterator();
  const uint8_t* data = nullptr;
  uint32_t length = 0;
  BlockStream::Block* block = nullptr;
  if (!it.GetCurrentBlock(&data, &length, &block) || !block->IsBlockBuffer()) return;
  // Asking for one byte more than this block holds shows whether another block follows.
  if (length > kSmallPackage || it.HasAtLeast(length + 1)) return;
  const auto* buffer = static_cast<const BlockStream::BlockBuffer*>(block);
  const uint32_t tight = length + BlockStream::kFirstBlockFrontRoom;
  // Copies only when the block, front room included, is more than twice the size needed; below
  // that the saving is not worth a new block.
  if (buffer->GetPrefixCapacity() + buffer->GetCapacity() <= 2 * tight) return;
  AutoBlock* compact = BlockStream::NewBlock(tight, BlockStream::kFirstBlockFrontRoom);
  if (!compact) return;
  std::memcpy(compact->GetMutableData(), data, length);
  compact->SetSize(length);
  BlockStream replacement;
  replacement.PushBack(compact);
  // The old, larger block ends up in the local stream and is let go with it on return.
  body.Swap(replacement);
}

}  // namespace

RepSendPackageMessage::RepSendPackageMessage(int priority, uint32_t objectId, BlockStream* package)
    : RepSendMessage(priority, objectId) {
  if (!package) return;
  // Takes over the caller's blocks without copying and leaves the caller's stream empty.
  m_body.Swap(*package);
  CompactSmallBody(m_body);
  // Measured now because finalizing moves the blocks out of the body into the data stream.
  m_bodySize = m_body.GetSize();
}

void RepSendPackageMessage::FinalizeDataStream() {
  const uint32_t header =
      WriteDelayedHeader(m_dataStream, m_body, GetObjectId(), KIND_PACKAGE, KIND_PACKAGE_PROFILE, ProfileData(), true);
  // For example, a plain 5-byte header and a 100-byte body give 105. Without a stored header no
  // size is set, and the remaining count is measured from the stream instead.
  if (header > 0) SetFinalSize(header + m_bodySize);
}

RepSendJumboMessage::RepSendJumboMessage(int priority, BlockStream* compressed) : RepSendMessage(priority, 0) {
  if (compressed) m_body.Swap(*compressed);
}

void RepSendJumboMessage::FinalizeDataStream() {
  // A jumbo message belongs to no single object, so the header's id field carries the priority
  // instead. The profile tag is left out, and the final size is not set, so the remaining count
  // comes from the iterator.
  WriteDelayedHeader(m_dataStream, m_body, static_cast<uint32_t>(GetPriority()), KIND_JUMBO, KIND_JUMBO_PROFILE,
                     ProfileData(), false);
}

}  // namespace quorvex
