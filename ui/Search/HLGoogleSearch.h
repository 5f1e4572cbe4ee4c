#pragma once

#include <memory>
#include <string>
#include <vector>

namespace talvo {

// Web search suggestions: one blocking https request to the suggestion
// host per text, its XML answer read without network access, DTDs or entity
// substitution (an answer with a document type is refused).
// Threads: Suggest on any thread but the main thread (checked); the object
// has no state after creation. Ownership: SharedInstance belongs to the
// kit's Environment; Create makes one the caller owns.
class HLGoogleSearch {
 public:
  struct Locations {
    std::string host;    // "host" or "host:port"
    std::string caFile;  // trust file (DER); empty: the system's anchors
  };

  static std::shared_ptr<HLGoogleSearch> SharedInstance();
  static std::shared_ptr<HLGoogleSearch> Create(Locations locations);
  explicit HLGoogleSearch(Locations locations) : m_locations(std::move(locations)) {}

  // Empty text: none at once. Otherwise the first attribute's value of the
  // first element of each child of a "toplevel" root, in order ("" where
  // there is none); a failure of any kind gives none.
  std::vector<std::string> Suggest(const std::string& text) const;
  std::string RequestUrl(const std::string& text) const;
  // The answer's suggestions as above.
  static std::vector<std::string> ParseAnswer(const std::string& body);

 private:
  const Locations m_locations;
};

}  // namespace talvo
