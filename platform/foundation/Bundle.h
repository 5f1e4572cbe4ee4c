#pragma once

#include <string>
#include <string_view>

#include "platform/foundation/Value.h"

namespace platform {

// A directory of resources: the main bundle is the resources directory
// (ResourcesDirectory()), a named one its "<name>.bundle". A plain value;
// any thread.
class Bundle {
 public:
  static Bundle Main();
  static Bundle Named(std::string_view name);
  explicit Bundle(std::string root) : m_root(std::move(root)) {}

  const std::string& Root() const { return m_root; }
  bool Exists() const;
  // The path of resource name.ext ("name" alone when ext is empty), preferring
  // "name@2x.ext" when the screen scale is 2 or more; empty when neither exists.
  std::string Path(std::string_view name, std::string_view ext) const;
  // A value of the bundle's "Info.plist" dictionary; null when absent.
  Value InfoValue(std::string_view key) const;

 private:
  std::string m_root;
};

}  // namespace platform
