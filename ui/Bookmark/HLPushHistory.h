#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace talvo {

// What the client keeps of a list the configuration server pushes: the
// version it applied last and the items it placed ("version" string and
// "list" array of strings of an XML property list in the caches
// directory). A plain value; any thread.
struct HLPushHistory {
  bool exists = false;
  std::string version;
  std::vector<std::string> list;

  // The file at path; none when missing. A file that exists but is no such
  // dictionary is renamed "<path>.bad" with one log line naming owner, and
  // reads as none.
  static HLPushHistory Read(const std::string& path, const char* owner);
  // Replaced atomically, 0600.
  bool Write(const std::string& path) const;
  // Whether a push of version is to be applied: always without a history,
  // else when it is strictly newer than the stored one.
  bool Accepts(std::string_view candidate) const;
  bool Contains(std::string_view item) const;

  // Orders versions as text in which runs of digits compare by their
  // numbers ("10" after "9", "1.10" after "1.9"): <0, 0 or >0.
  static int CompareVersions(std::string_view a, std::string_view b);
};

}  // namespace talvo
