#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "base/memory/SmartObjectBase.h"
#include "base/memory/SmartPointer.h"

namespace quorvex {

// A bookmark tree (folders and entries) and its one XML form, as bookmarks
// cross between the device, the server and the app's own store:
//   <folder title="..."> holding folder and entry elements in order;
//   <entry title="..." url="..." visit="N" fromServer="0|1"/>.
// Threads: a tree is not locked; one thread builds or reads it at a time.
// Nodes are reference counted; a folder holds its children, with no parent
// links, so a tree dies with its last outside reference.
class BrowserBookmark : public SmartObjectBase {
 public:
  enum Type { kFolder = 0, kEntry = 1 };

  static SmartPointer<BrowserBookmark> CreateFolder(const std::string& title);
  static SmartPointer<BrowserBookmark> CreateEntry(const std::string& title, const std::string& url, int visit,
                                                   bool fromServer);
  // The tree of the text's root element; null when the text is not XML, is
  // longer than the limit, carries a document type declaration, or its
  // root is neither a folder nor an entry. Nothing is fetched.
  static SmartPointer<BrowserBookmark> CreateFromXML(const std::string& xml);

  // The longest text CreateFromXML reads (any thread).
  static constexpr size_t kDefaultMaxXmlBytes = 32u << 20;
  static void SetMaxXmlBytes(size_t bytes);
  static size_t GetMaxXmlBytes();

  // Appends a child (meaningful for folders only: an entry's are not saved).
  void AddEntry(SmartPointer<BrowserBookmark> entry);

  int GetType() const { return m_type; }
  const std::string& GetTitle() const { return m_title; }
  const std::string& GetUrl() const { return m_url; }
  int GetVisit() const { return m_visit; }
  bool IsFromServer() const { return m_fromServer; }
  unsigned long GetEntryCount() const { return m_entries.size(); }
  // Null past the end.
  SmartPointer<BrowserBookmark> GetEntryAtIndex(unsigned long index) const;

  // The whole document of this node and its subtree: an XML declaration,
  // then one element per line, indented.
  std::string SaveToXML() const;

 protected:
  ~BrowserBookmark() override = default;

 private:
  BrowserBookmark(int type, const std::string& title, const std::string& url, int visit, bool fromServer);

  int m_type;
  std::string m_title;
  std::string m_url;
  int m_visit;
  bool m_fromServer;
  std::vector<SmartPointer<BrowserBookmark>> m_entries;
};

}  // namespace quorvex
