/*
 * Fetches search suggestions and turns the XML answer into a list of strings. A lookup builds the
 * address from the host and the encoded text, does one blocking fetch with a size limit, and hands
 * the body to a static parser that needs no instance. Failures in the fetch and in the parse both
 * come out as an empty list, so callers can't tell them from an answer without suggestions.
 */
#include "ui/Search/HLGoogleSearch.h"

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <limits>

#include "platform/foundation/Environment.h"
#include "platform/foundation/MainThread.h"
#include "ui/Utility/HLFetch.h"
#include "ui/Utility/HLServiceHosts.h"
#include "ui/Utility/HLStringUtils.h"

namespace talvo {

std::shared_ptr<HLGoogleSearch> HLGoogleSearch::SharedInstance() {
  auto made = platform::Environment::Current().GetOrCreate(typeid(HLGoogleSearch), [] {
    const HLServiceHosts& hosts = HLServiceHosts::Get();
    return std::static_pointer_cast<void>(std::make_shared<HLGoogleSearch>(Locations{hosts.suggestHost, hosts.caFile}));
  });
  return std::static_pointer_cast<HLGoogleSearch>(made);
}

std::shared_ptr<HLGoogleSearch> HLGoogleSearch::Create(Locations locations) {
  return std::make_shared<HLGoogleSearch>(std::move(locations));
}

std::string HLGoogleSearch::RequestUrl(const std::string& text) const {
  return "https://" + m_locations.host + "/complete/search?output=toolbar&q=" + HLStringUtils::UrlEncode(text);
}

std::vector<std::string> HLGoogleSearch::Suggest(const std::string& text) const {
  // Comes before the thread check, so an empty text is answered on the main thread too.
  if (text.empty()) return {};
  PLATFORM_NOT_MAIN();
  HLFetch::Answer answer = HLFetch::Get(RequestUrl(text), HLFetch::kMaxRecordBytes, m_locations.caFile);
  if (!answer.ok) return {};
  return ParseAnswer(answer.body);
}

std::vector<std::string> HLGoogleSearch::ParseAnswer(const std::string& body) {
  std::vector<std::string> suggestions;
  // xmlReadMemory takes the length as an int, so a larger body has to be turned away before the
  // cast.
  if (body.empty() || body.size() > static_cast<size_t>(std::numeric_limits<int>::max())) return suggestions;
  LIBXML_TEST_VERSION
  // No network, no DTD loading, entities left unsubstituted; the library's
  // own amplification limits stay on (no XML_PARSE_HUGE).
  xmlDocPtr doc = xmlReadMemory(body.data(), static_cast<int>(body.size()), "suggest.xml", "UTF-8",
                                XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
  if (!doc) return suggestions;
  xmlNodePtr root = xmlDocGetRootElement(doc);
  // A suggestion answer carries no document type; one that does may declare
  // entities whose expansion would cost without bound, so it is refused.
  if (!doc->intSubset && !doc->extSubset && root && xmlStrcmp(root->name, BAD_CAST "toplevel") == 0) {
    for (xmlNodePtr child = root->children; child; child = child->next) {
      if (child->type != XML_ELEMENT_NODE) continue;
      std::string value;
      xmlNodePtr element = child->children;
      while (element && element->type != XML_ELEMENT_NODE) element = element->next;
      // The first attribute counts whatever its name; an absent or empty one leaves the string
      // empty.
      if (element && element->properties) {
        xmlChar* text = xmlNodeListGetString(doc, element->properties->children, 1);
        if (text) value = reinterpret_cast<const char*>(text);
        xmlFree(text);
      }
      // Pushed even when empty, so the list has one entry per child element.
      suggestions.push_back(std::move(value));
    }
  }
  // The nodes belong to the document, so it is freed only after the walk.
  xmlFreeDoc(doc);
  return suggestions;
}

}  // namespace talvo
