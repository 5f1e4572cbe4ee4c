#include "app/StoreWire.h"

#include <cstring>
#include <vector>

namespace quorvex {
namespace store_wire {

std::string FieldReader::Text() {
  if (m_it.HasParseError()) return std::string();
  PackValue value;
  m_it >> value;
  if (m_it.HasParseError() || !value.IsString()) return std::string();
  return value.GetString();
}

std::string FieldReader::Rest() {
  std::string bytes;
  if (m_it.HasParseError()) return bytes;
  BlockStream::Iterator::StringWriter writer(bytes);
  m_it.GetData(writer, m_it.GetRemainSize());
  return bytes;
}

void WriteText(BlockStream& stream, const std::string& text) { stream << PackValue(text); }

bool ReadSignature(BlockStream::Iterator& it, const char* signature, uint32_t size) {
  std::vector<char> bytes(size);
  if (!it.GetData(bytes.data(), size)) return false;
  return std::memcmp(bytes.data(), signature, size) == 0;
}

}  // namespace store_wire
}  // namespace quorvex
