#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/foundation/Value.h"

namespace platform {

class ArchiveWriter;
class ArchiveReader;

// An object that can be written into an archive. Its kind names the decoder
// that makes it again (registered with ArchiveDecoders).
class Archivable {
 public:
  virtual ~Archivable() = default;
  virtual std::string ArchiveKind() const = 0;
  virtual void Encode(ArchiveWriter& writer) const = 0;
};

// Archives are binary property lists of nested dictionaries, each object's
// dictionary carrying its kind under "$kind". Writers and readers are plain
// values used by one thread at a time.
class ArchiveWriter {
 public:
  static constexpr const char* kKindKey = "$kind";

  // A value that a property list cannot hold (null, object, opaque) is
  // dropped, and the archive then fails to finish.
  void Put(std::string key, Value value);
  void Put(std::string key, const Archivable& object);
  void Put(std::string key, const std::vector<std::shared_ptr<const Archivable>>& objects);
  bool Failed() const { return !m_error.empty(); }
  const Dictionary& Fields() const { return m_fields; }

  // The archive of root as binary property-list bytes.
  static std::optional<std::string> Archive(const Archivable& root, std::string* error = nullptr);
  // Written atomically (0600).
  static bool WriteFile(const std::string& path, const Archivable& root, std::string* error = nullptr);
  // The dictionary an object encodes to (with its kind).
  static Dictionary Encode(const Archivable& object, std::string* error = nullptr);

 private:
  Dictionary m_fields;
  std::string m_error;
};

// Reads one object's dictionary. Missing keys, values of another type and
// objects of unknown kinds all read as absent.
class ArchiveReader {
 public:
  explicit ArchiveReader(Dictionary fields) : m_fields(std::move(fields)) {}
  static std::optional<ArchiveReader> FromBytes(std::string_view bytes, std::string* error = nullptr);
  static std::optional<ArchiveReader> FromFile(const std::string& path, std::string* error = nullptr);

  std::string Kind() const;
  bool Contains(std::string_view key) const { return m_fields.Contains(key); }
  std::optional<int64_t> GetInt(std::string_view key) const;
  std::optional<double> GetDouble(std::string_view key) const;  // an integer reads too
  std::optional<bool> GetBool(std::string_view key) const;
  std::optional<std::string> GetString(std::string_view key) const;
  std::optional<Bytes> GetBytes(std::string_view key) const;
  std::optional<Date> GetDate(std::string_view key) const;
  std::optional<Array> GetArray(std::string_view key) const;
  std::optional<ArchiveReader> GetNested(std::string_view key) const;

  // This dictionary made into an object by its kind's decoder.
  std::shared_ptr<Archivable> Decode() const;
  template <class T>
  std::shared_ptr<T> GetObject(std::string_view key) const {
    std::optional<ArchiveReader> nested = GetNested(key);
    return nested ? std::dynamic_pointer_cast<T>(nested->Decode()) : nullptr;
  }
  // The decodable objects of an array, in order; others are skipped.
  template <class T>
  std::vector<std::shared_ptr<T>> GetObjects(std::string_view key) const {
    std::vector<std::shared_ptr<T>> out;
    const Array* array = m_fields.Get(key).ArrayPtr();
    if (!array) return out;
    for (const Value& item : *array) {
      const Dictionary* d = item.DictionaryPtr();
      if (!d) continue;
      if (auto object = std::dynamic_pointer_cast<T>(ArchiveReader(*d).Decode())) out.push_back(object);
    }
    return out;
  }

  // The root object of an archive, or null.
  template <class T>
  static std::shared_ptr<T> Unarchive(std::string_view bytes) {
    std::optional<ArchiveReader> reader = FromBytes(bytes);
    return reader ? std::dynamic_pointer_cast<T>(reader->Decode()) : nullptr;
  }

  const Dictionary& Fields() const { return m_fields; }

 private:
  Dictionary m_fields;
};

// Decoders by kind. Process-wide; any thread.
class ArchiveDecoders {
 public:
  using Decoder = std::function<std::shared_ptr<Archivable>(const ArchiveReader&)>;
  static void Register(const std::string& kind, Decoder decoder);
  static Decoder Find(const std::string& kind);
};

}  // namespace platform
