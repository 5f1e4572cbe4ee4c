/*
 * Converts bookmark trees to and from XML through libxml2. Reading checks the size, parses the
 * text into a libxml document, copies folder and entry elements recursively into reference-counted
 * nodes and frees the document. Saving walks the same structure the other way and returns the
 * dumped text. The size limit is the one piece of state shared by callers, so it is atomic.
 */
#include "client/browser/BrowserBookmark.h"

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlversion.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace quorvex {

namespace {

// The oldest library the parsing relies on (2.9.2).
constexpr int kLibxmlVersion = 20902;

std::atomic<size_t> g_maxXmlBytes{BrowserBookmark::kDefaultMaxXmlBytes};

// Only CreateFromXML calls this, before its first parse; call_once keeps simultaneous first calls
// from running the check twice.
void VerifyLibxml() {
  static std::once_flag once;
  std::call_once(once, [] { xmlCheckVersion(kLibxmlVersion); });
}

bool Named(const xmlNode* node, const char* name) {
  return std::strcmp(reinterpret_cast<const char*>(node->name), name) == 0;
}

// An attribute's value (entity references resolved), empty when absent.
std::string Attribute(xmlNode* node, const char* name) {
  xmlChar* value = xmlGetProp(node, reinterpret_cast<const xmlChar*>(name));
  if (!value) return std::string();
  std::string text(reinterpret_cast<const char*>(value));
  xmlFree(value);
  return text;
}

// Nesting is bounded by the parser (256 levels without its "huge" option),
// and so is this recursion.
SmartPointer<BrowserBookmark> CreateFromXMLNode(xmlNode* node) {
  // Whitespace between elements arrives as text nodes, so a null result here is ordinary and the
  // caller just skips it.
  if (!node || node->type != XML_ELEMENT_NODE) return nullptr;
  if (Named(node, "folder")) {
    SmartPointer<BrowserBookmark> folder = BrowserBookmark::CreateFolder(Attribute(node, "title"));
    for (xmlNode* child = node->children; child; child = child->next) {
      // An element with another name yields null and is dropped with its whole subtree, while its
      // siblings are still read.
      SmartPointer<BrowserBookmark> entry = CreateFromXMLNode(child);
      if (entry) folder->AddEntry(entry);
    }
    return folder;
  }
  if (Named(node, "entry")) {
    // atoi reads a missing or non-numeric attribute as 0, so such an entry gets visit 0 and counts
    // as not from the server.
    return BrowserBookmark::CreateEntry(Attribute(node, "title"), Attribute(node, "url"),
                                        std::atoi(Attribute(node, "visit").c_str()),
                                        std::atoi(Attribute(node, "fromServer").c_str()) != 0);
  }
  return nullptr;
}

std::string Decimal(int value) {
  // The longest int, -2147483648, takes 11 characters plus the terminator, so 12 of the 16 bytes
  // are enough.
  char text[16];
  std::snprintf(text, sizeof(text), "%d", value);
  return text;
}

xmlNode* SaveToXMLNode(const BrowserBookmark& bookmark) {
  auto name = reinterpret_cast<const xmlChar*>(bookmark.GetType() == BrowserBookmark::kEntry ? "entry" : "folder");
  xmlNode* node = xmlNewNode(nullptr, name);
  auto set = [node](const char* attribute, const std::string& value) {
    xmlNewProp(node, reinterpret_cast<const xmlChar*>(attribute), reinterpret_cast<const xmlChar*>(value.c_str()));
  };
  set("title", bookmark.GetTitle());
  if (bookmark.GetType() == BrowserBookmark::kEntry) {
    set("url", bookmark.GetUrl());
    set("visit", Decimal(bookmark.GetVisit()));
    set("fromServer", Decimal(bookmark.IsFromServer() ? 1 : 0));
    return node;
  }
  // xmlAddChild hands each child to its parent, so freeing the document later frees the whole
  // tree.
  for (unsigned long i = 0; i < bookmark.GetEntryCount(); ++i) xmlAddChild(node, SaveToXMLNode(*bookmark.GetEntryAtIndex(i)));
  return node;
}

}  // namespace

BrowserBookmark::BrowserBookmark(int type, const std::string& title, const std::string& url, int visit,
                                 bool fromServer)
    : m_type(type), m_title(title), m_url(url), m_visit(visit), m_fromServer(fromServer) {}

SmartPointer<BrowserBookmark> BrowserBookmark::CreateFolder(const std::string& title) {
  return SmartPointer<BrowserBookmark>(new BrowserBookmark(kFolder, title, std::string(), 0, false));
}

SmartPointer<BrowserBookmark> BrowserBookmark::CreateEntry(const std::string& title, const std::string& url, int visit,
                                                           bool fromServer) {
  return SmartPointer<BrowserBookmark>(new BrowserBookmark(kEntry, title, url, visit, fromServer));
}

void BrowserBookmark::AddEntry(SmartPointer<BrowserBookmark> entry) {
  if (entry) m_entries.push_back(std::move(entry));
}

SmartPointer<BrowserBookmark> BrowserBookmark::GetEntryAtIndex(unsigned long index) const {
  if (index >= m_entries.size()) return nullptr;
  return m_entries[index];
}

void BrowserBookmark::SetMaxXmlBytes(size_t bytes) { g_maxXmlBytes.store(bytes, std::memory_order_relaxed); }

size_t BrowserBookmark::GetMaxXmlBytes() { return g_maxXmlBytes.load(std::memory_order_relaxed); }

SmartPointer<BrowserBookmark> BrowserBookmark::CreateFromXML(const std::string& xml) {
  VerifyLibxml();
  // The second test protects the cast below: xmlReadMemory takes an int length, and SetMaxXmlBytes
  // accepts limits above INT32_MAX.
  if (xml.size() > GetMaxXmlBytes() || xml.size() > static_cast<size_t>(INT32_MAX)) return nullptr;
  // Text from the server: nothing is fetched, and a document type
  // declaration (which could define entities to expand) is refused; the
  // predefined entities and character references still read as usual.
  xmlDoc* document = xmlReadMemory(xml.data(), static_cast<int>(xml.size()), "", "utf-8", XML_PARSE_NONET);
  if (!document) return nullptr;
  if (document->intSubset || document->extSubset) {
    xmlFreeDoc(document);
    return nullptr;
  }
  SmartPointer<BrowserBookmark> root = CreateFromXMLNode(xmlDocGetRootElement(document));
  // The bookmark nodes hold their own copies of the strings, so the document can go before the
  // tree is returned.
  xmlFreeDoc(document);
  return root;
}

std::string BrowserBookmark::SaveToXML() const {
  xmlDoc* document = xmlNewDoc(reinterpret_cast<const xmlChar*>("1.0"));
  // From here the document owns the nodes, and xmlFreeDoc releases them along with it.
  xmlDocSetRootElement(document, SaveToXMLNode(*this));
  xmlChar* buffer = nullptr;
  int size = 0;
  xmlDocDumpFormatMemoryEnc(document, &buffer, &size, "utf-8", 1);
  std::string text;
  // The dump reports its length in size; when it yields no buffer, the result is an empty string.
  if (buffer) text.assign(reinterpret_cast<const char*>(buffer), static_cast<size_t>(size));
  xmlFree(buffer);
  xmlFreeDoc(document);
  return text;
}

}  // namespace quorvex
