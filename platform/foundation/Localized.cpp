/*
 * Turns a key into user-visible text and fills printf-like formats with Value arguments. Localized
 * walks the language chain, gets each language's table through LoadTable and returns the first
 * string it finds. The tables are cached in a Singleton, so they go away when the Environment is
 * reset. FormatLocalizedValues passes the text on to FormatValues, which rebuilds each directive
 * as an snprintf spec matching the type its argument is converted to.
 */
#include "platform/foundation/Localized.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/foundation/Bundle.h"
#include "platform/foundation/Device.h"
#include "platform/foundation/Environment.h"
#include "platform/foundation/PropertyList.h"

namespace platform {
namespace {

// Loaded tables of the current Environment, by path (a missing table too).
struct LocalizedTables {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<const Dictionary>> byPath;
};

// The file is read with the mutex released, so two threads may both read the same path; emplace
// then keeps the first entry. A null result is cached as well, so a file added later is not
// noticed within the same Environment.
std::shared_ptr<const Dictionary> LoadTable(const std::string& path) {
  auto tables = Singleton<LocalizedTables>::Shared();
  {
    std::lock_guard<std::mutex> lock(tables->mutex);
    auto it = tables->byPath.find(path);
    if (it != tables->byPath.end()) return it->second;
  }
  std::shared_ptr<const Dictionary> table;
  // A file whose root is not a dictionary ends up as null, just like a missing one.
  if (std::optional<Value> value = PropertyList::ReadFile(path)) {
    if (const Dictionary* d = value->DictionaryPtr()) table = std::make_shared<const Dictionary>(*d);
  }
  std::lock_guard<std::mutex> lock(tables->mutex);
  tables->byPath.emplace(path, table);
  return table;
}

// "pt_BR.UTF-8@euro" -> "pt_BR", "pt-BR", "pt".
void AddVariants(std::string name, std::vector<std::string>& out) {
  size_t cut = name.find_first_of(".@");
  if (cut != std::string::npos) name.resize(cut);
  // "C" and "POSIX" are locale names that stand for no language.
  if (name.empty() || name == "C" || name == "POSIX") return;
  // A language name never holds a path separator.
  if (name.find('/') != std::string::npos || name.find("..") != std::string::npos) return;
  auto add = [&out](const std::string& n) {
    // A repeated name keeps its earlier place, and with it its higher priority.
    for (const std::string& have : out)
      if (have == n) return;
    out.push_back(n);
  };
  // Only the first separator is rewritten: "zh-Hant_TW" gives "zh_Hant_TW", "zh-Hant_TW" and "zh".
  size_t sep = name.find_first_of("_-");
  if (sep == std::string::npos) {
    add(name);
    return;
  }
  std::string underscore = name, dash = name;
  underscore[sep] = '_';
  dash[sep] = '-';
  add(underscore);
  add(dash);
  add(name.substr(0, sep));
}

std::string TextOf(const Value& value) {
  switch (value.GetType()) {
    case Value::Type::kNull: return "(null)";
    case Value::Type::kString: return *value.StringPtr();
    case Value::Type::kBool: return value.AsBool() ? "1" : "0";
    case Value::Type::kInt: return std::to_string(value.AsInt());
    case Value::Type::kDouble: {
      char buf[64];
      // Fifteen significant digits hide binary rounding noise: 0.1 prints as "0.1".
      snprintf(buf, sizeof buf, "%.15g", value.AsDouble());
      return buf;
    }
    default: return value.Describe();
  }
}

// Text is parsed up to its first non-digit, so "42abc" gives 42 and text without a leading number
// gives 0.
long long IntOf(const Value& value) {
  if (const std::string* s = value.StringPtr()) return strtoll(s->c_str(), nullptr, 10);
  return value.AsInt();
}

double DoubleOf(const Value& value) {
  if (const std::string* s = value.StringPtr()) return strtod(s->c_str(), nullptr);
  return value.AsDouble();
}

}  // namespace

std::vector<std::string> LocalizationLanguages() {
  std::vector<std::string> out;
  for (const std::string& language : CurrentDeviceProfile().languages) AddVariants(language, out);
  if (const char* list = getenv("LANGUAGE"); list && *list) {
    std::string all(list);
    size_t start = 0;
    // For "de:fr" this adds "de", then "fr", and stops at start 6. Empty items, as in "de::fr" or
    // after a trailing colon, are dropped by AddVariants.
    while (start <= all.size()) {
      size_t colon = all.find(':', start);
      if (colon == std::string::npos) colon = all.size();
      AddVariants(all.substr(start, colon - start), out);
      start = colon + 1;
    }
  }
  const char* messages = getenv("LC_MESSAGES");
  // A variable set to the empty string counts as unset.
  if (!messages || !*messages) messages = getenv("LANG");
  if (messages && *messages) AddVariants(messages, out);
  AddVariants("en", out);
  return out;
}

std::string Localized(std::string_view key, std::string_view table, std::string_view fallback) {
  std::string root = Bundle::Main().Root() + "/strings/";
  std::string tableName(table.empty() ? std::string_view("Localizable") : table);
  // A table name with a slash would reach outside the language directory, so it skips the lookup
  // and gets the fallback or the key.
  if (tableName.find('/') == std::string::npos) {
    for (const std::string& language : LocalizationLanguages()) {
      std::shared_ptr<const Dictionary> t = LoadTable(root + language + "/" + tableName + ".plist");
      if (!t) continue;
      // A key that is missing or not a string here moves the search on to the next language.
      if (const std::string* text = t->Get(key).StringPtr()) return *text;
    }
  }
  return std::string(fallback.empty() ? key : fallback);
}

std::string FormatValues(std::string_view format, const std::vector<Value>& args) {
  std::string out;
  size_t next = 0;  // the next sequential argument
  size_t i = 0;
  while (i < format.size()) {
    char c = format[i];
    if (c != '%') {
      out.push_back(c);
      ++i;
      continue;
    }
    // Remembers the '%' so that an unknown or unfinished directive can be copied as written.
    size_t start = i++;
    // Position: digits followed by '$'.
    std::optional<size_t> position;
    size_t j = i;
    while (j < format.size() && isdigit(static_cast<unsigned char>(format[j]))) ++j;
    // Without a '$' after them the digits are flags or a width, so i stays put and the loops below
    // read them. "%2$d" gives position 2, while "%05d" gives none.
    if (j > i && j < format.size() && format[j] == '$') {
      position = static_cast<size_t>(atoi(std::string(format.substr(i, j - i)).c_str()));
      i = j + 1;
    }
    std::string spec = "%";
    while (i < format.size() && strchr("-+ 0#", format[i])) spec.push_back(format[i++]);
    while (i < format.size() && isdigit(static_cast<unsigned char>(format[i])) && spec.size() < 12)
      spec.push_back(format[i++]);
    if (i < format.size() && format[i] == '.') {
      spec.push_back(format[i++]);
      while (i < format.size() && isdigit(static_cast<unsigned char>(format[i])) && spec.size() < 16)
        spec.push_back(format[i++]);
    }
    // Length modifiers are left out of spec, since integers are always passed as long long. The
    // count only decides whether an unsigned value is cut to 32 bits, and 'h' does not add to it.
    int longs = 0;
    while (i < format.size() && (format[i] == 'l' || format[i] == 'q' || format[i] == 'h' || format[i] == 'z')) {
      if (format[i] == 'l' || format[i] == 'q' || format[i] == 'z') ++longs;
      ++i;
    }
    // The format ended inside a directive, so "100%" keeps its percent sign.
    if (i >= format.size()) {
      out.append(format.substr(start));
      break;
    }
    char conv = format[i++];
    if (conv == '%') {
      out.push_back('%');
      continue;
    }
    if (!strchr("@diuxXfFgGeEs", conv)) {
      out.append(format.substr(start, i - start));
      continue;
    }
    // Positions count from 1, and position 0 is mapped past the end so that it prints nothing. A
    // positional directive leaves next alone: "%2$@ %@" with a and b gives "b a".
    size_t index = position ? (*position == 0 ? args.size() : *position - 1) : next++;
    if (index >= args.size()) continue;
    const Value& arg = args[index];
    char buf[512];
    switch (conv) {
      case '@':
      case 's':
        spec += "s";
        snprintf(buf, sizeof buf, spec.c_str(), TextOf(arg).c_str());
        if (spec == "%s") {
          out += TextOf(arg);  // no width: any length
          continue;
        }
        break;
      case 'd':
      case 'i':
        spec += "lld";
        snprintf(buf, sizeof buf, spec.c_str(), IntOf(arg));
        break;
      case 'u':
      case 'x':
      case 'X': {
        spec += "ll";
        spec.push_back(conv);
        unsigned long long v = static_cast<unsigned long long>(IntOf(arg));
        // With -1, %u prints 4294967295 and %lu prints 18446744073709551615.
        if (longs == 0) v &= 0xffffffffULL;  // a plain %u is 32 bits wide
        snprintf(buf, sizeof buf, spec.c_str(), v);
        break;
      }
      default:
        spec.push_back(conv);
        snprintf(buf, sizeof buf, spec.c_str(), DoubleOf(arg));
        break;
    }
    out += buf;
  }
  return out;
}

std::string FormatLocalizedValues(std::string_view key, const std::vector<Value>& args,
                                  std::string_view table) {
  return FormatValues(Localized(key, table), args);
}

}  // namespace platform
