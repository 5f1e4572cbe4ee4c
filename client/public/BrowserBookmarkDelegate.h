#pragma once

#include <string>

namespace quorvex {

// The embedder's bookmark store, as bookmark XML (BrowserBookmark). Called
// on the main thread; the export is filled before it returns. Not owned.
class BrowserBookmarkDelegate {
 public:
  virtual bool OnBrowserBookmarkImport(const std::string& xml) = 0;
  virtual void OnBrowserBookmarkExport(std::string& xml) = 0;

 protected:
  ~BrowserBookmarkDelegate() = default;
};

}  // namespace quorvex
