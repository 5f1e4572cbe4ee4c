/*
 * Turns objects into nested dictionaries and property-list bytes, and back. Encode gives each
 * object a writer of its own, and the object fills it through Put, which calls Encode again for
 * nested objects. The first error at each level is kept and handed up, and Archive then returns
 * nothing. Reading goes the other way: a reader wraps one dictionary, and Decode looks up its kind
 * in a process-wide table, so a kind must be registered before it is decoded.
 */
#include "platform/foundation/Archive.h"

#include <map>
#include <mutex>

#include "platform/foundation/AtomicFile.h"
#include "platform/foundation/PropertyList.h"

namespace platform {
namespace {
std::mutex g_decoderMutex;
// Allocated once and never freed, so the table still stands while static objects are destroyed at
// exit. Callers hold g_decoderMutex.
std::map<std::string, ArchiveDecoders::Decoder>& Decoders() {
  static auto* decoders = new std::map<std::string, ArchiveDecoders::Decoder>;
  return *decoders;
}
}  // namespace

void ArchiveWriter::Put(std::string key, Value value) {
  if (!value.IsPersistable()) {
    if (m_error.empty()) m_error = "the value under \"" + key + "\" cannot be archived";
    return;
  }
  m_fields.Set(std::move(key), std::move(value));
}

void ArchiveWriter::Put(std::string key, const Archivable& object) {
  std::string error;
  Dictionary nested = Encode(object, &error);
  if (!error.empty() && m_error.empty()) m_error = error;
  // The nested dictionary is stored even after an error; m_error is what makes Archive give up the
  // whole result.
  m_fields.Set(std::move(key), Value(std::move(nested)));
}

void ArchiveWriter::Put(std::string key, const std::vector<std::shared_ptr<const Archivable>>& objects) {
  Array array;
  for (const auto& object : objects) {
    // Null pointers leave no gap: {a, null, b} becomes an array of two, so positions may shift
    // from those of the input.
    if (!object) continue;
    std::string error;
    array.Append(Value(Encode(*object, &error)));
    if (!error.empty() && m_error.empty()) m_error = error;
  }
  m_fields.Set(std::move(key), Value(std::move(array)));
}

Dictionary ArchiveWriter::Encode(const Archivable& object, std::string* error) {
  ArchiveWriter writer;
  // GetObject and GetObjects also need the kind on nested objects, so it is set here for each one
  // and not just for the root.
  writer.m_fields.Set(kKindKey, Value(object.ArchiveKind()));
  object.Encode(writer);
  // error is written only on failure, so callers pass in an empty string and test whether it is
  // still empty.
  if (error && !writer.m_error.empty()) *error = writer.m_error;
  return writer.m_fields;
}

std::optional<std::string> ArchiveWriter::Archive(const Archivable& root, std::string* error) {
  // A local string, so that a failure is noticed even when the caller passed no error pointer.
  std::string failure;
  Dictionary fields = Encode(root, &failure);
  if (!failure.empty()) {
    if (error) *error = failure;
    return std::nullopt;
  }
  return PropertyList::Serialize(Value(std::move(fields)), PropertyList::Format::kBinary, error);
}

bool ArchiveWriter::WriteFile(const std::string& path, const Archivable& root, std::string* error) {
  std::optional<std::string> bytes = Archive(root, error);
  if (!bytes) return false;
  return WriteFileAtomically(path, *bytes, error);
}

std::optional<ArchiveReader> ArchiveReader::FromBytes(std::string_view bytes, std::string* error) {
  std::optional<Value> value = PropertyList::Parse(bytes, error);
  if (!value) return std::nullopt;
  const Dictionary* fields = value->DictionaryPtr();
  // Bytes can parse well and still hold, say, an array at the root, which has no keys to read.
  if (!fields) {
    if (error) *error = "the archive's root is not a dictionary";
    return std::nullopt;
  }
  // The reader holds its dictionary by value, so it does not depend on the parsed value, which
  // ends with this call.
  return ArchiveReader(*fields);
}

std::optional<ArchiveReader> ArchiveReader::FromFile(const std::string& path, std::string* error) {
  std::optional<Value> value = PropertyList::ReadFile(path, error);
  if (!value) return std::nullopt;
  const Dictionary* fields = value->DictionaryPtr();
  if (!fields) {
    if (error) *error = "the archive's root is not a dictionary";
    return std::nullopt;
  }
  return ArchiveReader(*fields);
}

std::string ArchiveReader::Kind() const {
  const std::string* kind = m_fields.Get(ArchiveWriter::kKindKey).StringPtr();
  return kind ? *kind : std::string();
}

std::optional<int64_t> ArchiveReader::GetInt(std::string_view key) const {
  return m_fields.Get(key).Get<int64_t>();
}

std::optional<double> ArchiveReader::GetDouble(std::string_view key) const {
  const Value& v = m_fields.Get(key);
  if (auto d = v.Get<double>()) return d;
  // A whole number may have been stored as an integer: 3 reads as 3.0. GetInt makes no such
  // conversion from a double.
  if (auto i = v.Get<int64_t>()) return static_cast<double>(*i);
  return std::nullopt;
}

std::optional<bool> ArchiveReader::GetBool(std::string_view key) const {
  return m_fields.Get(key).Get<bool>();
}

std::optional<std::string> ArchiveReader::GetString(std::string_view key) const {
  return m_fields.Get(key).Get<std::string>();
}

std::optional<Bytes> ArchiveReader::GetBytes(std::string_view key) const {
  return m_fields.Get(key).Get<Bytes>();
}

std::optional<Date> ArchiveReader::GetDate(std::string_view key) const {
  return m_fields.Get(key).Get<Date>();
}

std::optional<Array> ArchiveReader::GetArray(std::string_view key) const {
  return m_fields.Get(key).Get<Array>();
}

std::optional<ArchiveReader> ArchiveReader::GetNested(std::string_view key) const {
  const Dictionary* d = m_fields.Get(key).DictionaryPtr();
  if (!d) return std::nullopt;
  return ArchiveReader(*d);
}

std::shared_ptr<Archivable> ArchiveReader::Decode() const {
  std::string kind = Kind();
  if (kind.empty()) return nullptr;
  ArchiveDecoders::Decoder decoder = ArchiveDecoders::Find(kind);
  // A missing kind and an unregistered one both give null, which GetObjects skips.
  return decoder ? decoder(*this) : nullptr;
}

void ArchiveDecoders::Register(const std::string& kind, Decoder decoder) {
  std::lock_guard<std::mutex> lock(g_decoderMutex);
  // Registering a kind again replaces its earlier decoder.
  Decoders()[kind] = std::move(decoder);
}

ArchiveDecoders::Decoder ArchiveDecoders::Find(const std::string& kind) {
  std::lock_guard<std::mutex> lock(g_decoderMutex);
  auto it = Decoders().find(kind);
  // Returns a copy, so Decode runs the decoder after the lock is released. A decoder may itself
  // decode nested objects and come back here; with the mutex still held, that would deadlock.
  return it == Decoders().end() ? Decoder() : it->second;
}

}  // namespace platform
