/*
 * Converts between Value trees and property-list bytes, in XML or binary form. Reading goes
 * through libplist: Parse builds a node tree and FromNode copies it into Values. Writing has two
 * routes: Serialize turns the Value into nodes with ToNode and lets libplist encode them, while
 * SerializeXml appends the XML text itself when WrittenDirectly finds no number or date, and
 * otherwise falls back to Serialize. The two routes are meant to give the same text, so a change
 * to the layout in AppendXml or AppendData has to follow libplist. Failures come back as an empty
 * result or false, with a reason in error when the caller passed one.
 */
#include "platform/foundation/PropertyList.h"

#include <plist/plist.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <memory>

#include "platform/foundation/AtomicFile.h"
#include "platform/foundation/String.h"

namespace platform {
namespace {

// Frees a whole node tree, since plist_free also frees the children. A node handed to a parent
// must therefore be released from its Node first, or it would be freed twice.
struct NodeDeleter {
  void operator()(void* node) const { plist_free(static_cast<plist_t>(node)); }
};
using Node = std::unique_ptr<void, NodeDeleter>;

// Deep enough for any real document, shallow enough for the stack.
constexpr int kMaxDepth = 512;

// Guards text that is about to be stored. libplist takes strings and keys as C strings, so an
// embedded NUL would silently cut them short.
bool CheckText(const std::string& text, const char* what, std::string* error) {
  if (text.find('\0') != std::string::npos) {
    if (error) *error = std::string(what) + " holds a NUL character";
    return false;
  }
  if (!IsValidUtf8(text)) {
    if (error) *error = std::string(what) + " is not UTF-8";
    return false;
  }
  return true;
}

// Builds the libplist tree for a value, recursively; the root has depth 0. A null result means
// failure, and the containers built so far are freed as their Node owners go out of scope.
Node ToNode(const Value& value, int depth, std::string* error) {
  if (depth > kMaxDepth) {
    if (error) *error = "nested too deeply";
    return nullptr;
  }
  switch (value.GetType()) {
    case Value::Type::kBool:
      return Node(plist_new_bool(value.AsBool() ? 1 : 0));
    case Value::Type::kInt:
      // A negative number travels as its two's complement bits, so -1 becomes 2^64 - 1; the cast
      // in FromNode turns it back into -1.
      return Node(plist_new_uint(static_cast<uint64_t>(*value.Get<int64_t>())));
    case Value::Type::kDouble:
      return Node(plist_new_real(*value.Get<double>()));
    case Value::Type::kString: {
      const std::string& s = *value.StringPtr();
      if (!CheckText(s, "a string", error)) return nullptr;
      return Node(plist_new_string(s.c_str()));
    }
    case Value::Type::kBytes: {
      Bytes b = *value.Get<Bytes>();
      return Node(plist_new_data(reinterpret_cast<const char*>(b.data()), b.size()));
    }
    case Value::Type::kDate: {
      double seconds = value.Get<Date>()->seconds;
      // floor keeps the microseconds non-negative for dates before the zero point: -0.25 splits
      // into -1 second and 750000 microseconds.
      double whole = std::floor(seconds);
      // The finite test is needed for NaN, which would pass both range comparisons.
      if (!std::isfinite(seconds) || whole < std::numeric_limits<int32_t>::min() ||
          whole > std::numeric_limits<int32_t>::max()) {
        if (error) *error = "a date out of range";
        return nullptr;
      }
      int64_t usec = std::llround((seconds - whole) * 1e6);
      int64_t sec = static_cast<int64_t>(whole);
      // Rounding can reach a full second: 1.9999999 gives 1 and 1000000 microseconds, which is
      // carried over to 2 and 0.
      if (usec >= 1000000) {
        usec -= 1000000;
        ++sec;
      }
      return Node(plist_new_date(static_cast<int32_t>(sec), static_cast<int32_t>(usec)));
    }
    case Value::Type::kArray: {
      Node array(plist_new_array());
      for (const Value& item : *value.ArrayPtr()) {
        Node child = ToNode(item, depth + 1, error);
        if (!child) return nullptr;
        // The array owns the child from here on, hence release and not get.
        plist_array_append_item(array.get(), child.release());
      }
      return array;
    }
    case Value::Type::kDictionary: {
      Node dict(plist_new_dict());
      for (const auto& [key, item] : *value.DictionaryPtr()) {
        if (!CheckText(key, "a key", error)) return nullptr;
        Node child = ToNode(item, depth + 1, error);
        if (!child) return nullptr;
        plist_dict_set_item(dict.get(), key.c_str(), child.release());
      }
      return dict;
    }
    case Value::Type::kNull:
    case Value::Type::kObject:
    case Value::Type::kOpaque:
      if (error) *error = "a " + value.Describe() + " value cannot be stored in a property list";
      return nullptr;
  }
  return nullptr;
}

// Copies a node and everything below it into a Value. The node is borrowed and stays owned by the
// caller's tree, so nothing here frees it. One bad descendant fails the whole conversion.
std::optional<Value> FromNode(plist_t node, int depth, std::string* error) {
  if (depth > kMaxDepth) {
    if (error) *error = "nested too deeply";
    return std::nullopt;
  }
  switch (plist_get_node_type(node)) {
    case PLIST_BOOLEAN: {
      uint8_t b = 0;
      plist_get_bool_val(node, &b);
      return Value(b != 0);
    }
    case PLIST_UINT: {
      uint64_t u = 0;
      plist_get_uint_val(node, &u);
      return Value(static_cast<int64_t>(u));
    }
    // A UID becomes a plain integer, so writing the value again stores an integer and not a UID.
    case PLIST_UID: {
      uint64_t u = 0;
      plist_get_uid_val(node, &u);
      return Value(static_cast<int64_t>(u));
    }
    case PLIST_REAL: {
      double d = 0;
      plist_get_real_val(node, &d);
      return Value(d);
    }
    case PLIST_STRING:
    case PLIST_KEY: {
      uint64_t length = 0;
      const char* p = plist_get_string_ptr(node, &length);
      // The pointer belongs to the node, so the text is copied and not freed. Passing the length
      // avoids a scan for the terminator.
      return Value(std::string(p ? p : "", p ? length : 0));
    }
    case PLIST_DATA: {
      uint64_t length = 0;
      const char* p = plist_get_data_ptr(node, &length);
      const uint8_t* u = reinterpret_cast<const uint8_t*>(p);
      return Value(Bytes(u, u + (p ? length : 0)));
    }
    case PLIST_DATE: {
      int32_t sec = 0, usec = 0;
      plist_get_date_val(node, &sec, &usec);
      return Value(Date{static_cast<double>(sec) + static_cast<double>(usec) / 1e6});
    }
    case PLIST_ARRAY: {
      Array array;
      uint32_t n = plist_array_get_size(node);
      for (uint32_t i = 0; i < n; ++i) {
        std::optional<Value> item = FromNode(plist_array_get_item(node, i), depth + 1, error);
        if (!item) return std::nullopt;
        array.Append(std::move(*item));
      }
      return Value(std::move(array));
    }
    case PLIST_DICT: {
      Dictionary dict;
      plist_dict_iter it = nullptr;
      plist_dict_new_iter(node, &it);
      bool ok = true;
      while (it) {
        char* key = nullptr;
        plist_t item = nullptr;
        // The key is allocated for the caller and must be freed on every path out of the loop
        // body; the item still belongs to the dictionary.
        plist_dict_next_item(node, it, &key, &item);
        // A null item marks the end of the iteration.
        if (!item) {
          free(key);
          break;
        }
        std::optional<Value> v = FromNode(item, depth + 1, error);
        if (!v) {
          free(key);
          ok = false;
          break;
        }
        dict.Set(key ? key : "", std::move(*v));
        free(key);
      }
      // The iterator is a separate allocation, freed on success and on failure alike.
      free(it);
      if (!ok) return std::nullopt;
      return Value(std::move(dict));
    }
    default:
      if (error) *error = "an unknown property-list node";
      return std::nullopt;
  }
}

// Whether the XML writer below writes value itself: booleans, strings,
// data, arrays and dictionaries. Numbers and dates go through libplist,
// whose text for them the writer does not repeat.
bool WrittenDirectly(const Value& value, int depth) {
  // True here means that the direct writer gets the value and fails at the same depth with its own
  // error.
  if (depth > kMaxDepth) return true;  // the writer reports it
  switch (value.GetType()) {
    case Value::Type::kBool:
    case Value::Type::kString:
    case Value::Type::kBytes:
      return true;
    case Value::Type::kArray:
      for (const Value& item : *value.ArrayPtr()) {
        // One number or date anywhere sends the whole document through libplist: an array of a
        // thousand strings and one integer is not written directly.
        if (!WrittenDirectly(item, depth + 1)) return false;
      }
      return true;
    case Value::Type::kDictionary:
      for (const auto& [key, item] : *value.DictionaryPtr()) {
        if (!WrittenDirectly(item, depth + 1)) return false;
      }
      return true;
    default:
      // Null, object and opaque values fail in the writer, as in ToNode.
      return value.GetType() == Value::Type::kNull || value.GetType() == Value::Type::kObject ||
             value.GetType() == Value::Type::kOpaque;
  }
}

// Text as XML character data: '&', '<' and '>' as references, as libplist
// writes them; everything else as it is.
void AppendEscaped(std::string& out, const std::string& text) {
  // Start of the run not yet copied. For "a<b" the loop stops at index 1, appends "a" and the
  // reference, and sets from to 2; the final append adds "b".
  size_t from = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const char* reference;
    switch (text[i]) {
      case '&':
        reference = "&amp;";
        break;
      case '<':
        reference = "&lt;";
        break;
      case '>':
        reference = "&gt;";
        break;
      default:
        // Continues the for loop, leaving the character in the pending run.
        continue;
    }
    out.append(text, from, i - from);
    out.append(reference);
    from = i + 1;
  }
  out.append(text, from, std::string::npos);
}

// Base64 in lines as libplist lays them out: 76 - 8 x depth characters
// (depth counted up to 8), each line indented by that many tabs.
void AppendData(std::string& out, const Bytes& bytes, int depth) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const int indent = std::min(depth, 8);
  // Whole groups of three bytes, so only the last line can need padding. Depth 0 gives 76
  // characters from 57 bytes, depth 1 gives 68 from 51, and depth 8 or more gives 12 from 9.
  const size_t perLine = static_cast<size_t>(76 - 8 * indent) / 4 * 3;
  const uint8_t* p = bytes.data();
  size_t left = bytes.size();
  // An upper bound that avoids regrowth: four characters for each full group, and for each line
  // its tabs, a newline and room for a padded group.
  out.reserve(out.size() + left / 3 * 4 + (left / perLine + 1) * (static_cast<size_t>(indent) + 6));
  while (left > 0) {
    out.append(static_cast<size_t>(indent), '\t');
    const size_t line = std::min(left, perLine);
    size_t i = 0;
    for (; i + 3 <= line; i += 3) {
      // Packs three bytes into 24 bits and cuts them into four 6-bit indexes, highest first.
      const uint32_t v = (uint32_t{p[i]} << 16) | (uint32_t{p[i + 1]} << 8) | p[i + 2];
      const char quad[4] = {kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63], kAlphabet[(v >> 6) & 63], kAlphabet[v & 63]};
      out.append(quad, 4);
    }
    // One or two bytes are left, and the missing ones count as zero bits. The single byte 0x4D
    // gives indexes 19 and 16, hence "TQ==".
    if (i < line) {
      const uint32_t v = (uint32_t{p[i]} << 16) | (i + 1 < line ? uint32_t{p[i + 1]} << 8 : 0);
      const char quad[4] = {kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63],
                            i + 1 < line ? kAlphabet[(v >> 6) & 63] : '=', '='};
      out.append(quad, 4);
    }
    out.push_back('\n');
    p += line;
    left -= line;
  }
}

// Appends one element with its indentation and trailing newline, and recurses for containers. On
// failure the text appended so far stays in out, so the caller must not use it. The checks and
// error texts match those of ToNode, so both routes refuse a value for the same reason.
bool AppendXml(std::string& out, const Value& value, int depth, std::string* error) {
  if (depth > kMaxDepth) {
    if (error) *error = "nested too deeply";
    return false;
  }
  out.append(static_cast<size_t>(depth), '\t');
  switch (value.GetType()) {
    case Value::Type::kBool:
      out.append(value.AsBool() ? "<true/>\n" : "<false/>\n");
      return true;
    case Value::Type::kString: {
      const std::string& s = *value.StringPtr();
      if (!CheckText(s, "a string", error)) return false;
      out.append("<string>");
      AppendEscaped(out, s);
      out.append("</string>\n");
      return true;
    }
    case Value::Type::kBytes: {
      out.append("<data>\n");
      // The data lines get the depth of the tag itself, not one more, unlike the children of
      // arrays and dictionaries.
      AppendData(out, *value.Get<Bytes>(), depth);
      out.append(static_cast<size_t>(depth), '\t');
      out.append("</data>\n");
      return true;
    }
    case Value::Type::kArray: {
      const Array& array = *value.ArrayPtr();
      // Empty containers take the short tag, as an opening and closing pair would differ from the
      // other route's text.
      if (array.Empty()) {
        out.append("<array/>\n");
        return true;
      }
      out.append("<array>\n");
      for (const Value& item : array) {
        if (!AppendXml(out, item, depth + 1, error)) return false;
      }
      out.append(static_cast<size_t>(depth), '\t');
      out.append("</array>\n");
      return true;
    }
    case Value::Type::kDictionary: {
      const Dictionary& dict = *value.DictionaryPtr();
      if (dict.Empty()) {
        out.append("<dict/>\n");
        return true;
      }
      out.append("<dict>\n");
      for (const auto& [key, item] : dict) {
        // Keys are checked before anything of the entry is appended, under the same rules as
        // strings but with their own wording in the error.
        if (!CheckText(key, "a key", error)) return false;
        out.append(static_cast<size_t>(depth + 1), '\t');
        out.append("<key>");
        AppendEscaped(out, key);
        out.append("</key>\n");
        if (!AppendXml(out, item, depth + 1, error)) return false;
      }
      out.append(static_cast<size_t>(depth), '\t');
      out.append("</dict>\n");
      return true;
    }
    default:
      if (error) *error = "a " + value.Describe() + " value cannot be stored in a property list";
      return false;
  }
}

}  // namespace

std::optional<std::string> PropertyList::Serialize(const Value& value, Format format, std::string* error) {
  Node root = ToNode(value, 0, error);
  if (!root) return std::nullopt;
  char* out = nullptr;
  uint32_t length = 0;
  if (format == Format::kXml) {
    plist_to_xml(root.get(), &out, &length);
  } else {
    plist_to_bin(root.get(), &out, &length);
  }
  // The return codes are not looked at; a pointer that is still null is the sign of failure.
  if (!out) {
    if (error) *error = "the property list could not be encoded";
    return std::nullopt;
  }
  // The bytes are copied so that libplist's buffer can go back through the free function that
  // matches its encoder.
  std::string bytes(out, length);
  if (format == Format::kXml)
    plist_to_xml_free(out);
  else
    plist_to_bin_free(out);
  return bytes;
}

std::optional<Value> PropertyList::Parse(std::string_view bytes, std::string* error) {
  // libplist takes 32-bit lengths, so a larger input would be truncated by the casts below.
  if (bytes.empty() || bytes.size() > std::numeric_limits<uint32_t>::max()) {
    if (error) *error = bytes.empty() ? "empty input" : "input too large";
    return std::nullopt;
  }
  plist_t raw = nullptr;
  if (plist_is_binary(bytes.data(), static_cast<uint32_t>(bytes.size()))) {
    plist_from_bin(bytes.data(), static_cast<uint32_t>(bytes.size()), &raw);
  } else {
    plist_from_xml(bytes.data(), static_cast<uint32_t>(bytes.size()), &raw);
  }
  if (!raw) {
    if (error) *error = "not a property list";
    return std::nullopt;
  }
  // Takes ownership of the tree. FromNode copies everything out, so the result stays valid after
  // the tree is freed on return.
  Node root(raw);
  return FromNode(root.get(), 0, error);
}

std::optional<Value> PropertyList::ReadFile(const std::string& path, std::string* error) {
  std::optional<std::string> bytes = ReadWholeFile(path);
  if (!bytes) {
    if (error) *error = "cannot read " + path;
    return std::nullopt;
  }
  return Parse(*bytes, error);
}

bool PropertyList::SerializeXml(const Value& value, std::string& out, std::string* error) {
  // Clearing first lets a caller pass the same string again and again; its old content never mixes
  // with the new.
  out.clear();
  if (!WrittenDirectly(value, 0)) {
    std::optional<std::string> bytes = Serialize(value, Format::kXml, error);
    if (!bytes) return false;
    out.assign(*bytes);
    return true;
  }
  out.append(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n");
  // The root element starts at depth 0, so it is not indented inside the plist tag.
  if (!AppendXml(out, value, 0, error)) return false;
  out.append("</plist>\n");
  return true;
}

// The buffer belongs to the caller, who can keep it between writes and reuse its memory. The file
// is touched only after the whole text has been produced, so a value that cannot be stored leaves
// the old file as it was.
bool PropertyList::WriteXmlFileAtomically(const std::string& path, const Value& value, std::string& buffer,
                                          std::string* error) {
  if (!SerializeXml(value, buffer, error)) return false;
  return platform::WriteFileAtomically(path, buffer, error);
}

bool PropertyList::WriteFileAtomically(const std::string& path, const Value& value, Format format,
                                       std::string* error) {
  std::optional<std::string> bytes = Serialize(value, format, error);
  if (!bytes) return false;
  // The namespace qualifier is required: inside the class the plain name finds this member
  // function, not the one that writes raw bytes.
  return platform::WriteFileAtomically(path, *bytes, error);
}

}  // namespace platform
