/*
 * Finds resource files below a root directory and reads values from its Info.plist. Named bundles
 * lie inside the main one, so both follow ResourcesDirectory. Nothing is cached: each lookup goes
 * to the disk again.
 */
#include "platform/foundation/Bundle.h"

#include <sys/stat.h>

#include "platform/foundation/AppDataRoot.h"
#include "platform/foundation/Device.h"
#include "platform/foundation/PropertyList.h"

namespace platform {
namespace {
bool IsFile(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}
}  // namespace

Bundle Bundle::Main() { return Bundle(ResourcesDirectory()); }

Bundle Bundle::Named(std::string_view name) {
  return Bundle(Main().Root() + "/" + std::string(name) + ".bundle");
}

bool Bundle::Exists() const {
  struct stat st;
  return stat(m_root.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string Bundle::Path(std::string_view name, std::string_view ext) const {
  // A name that climbs out of the bundle is not a resource of it.
  if (name.empty() || name.find("..") != std::string_view::npos) return std::string();
  std::string suffix = ext.empty() ? std::string() : "." + std::string(ext);
  if (CurrentDeviceProfile().screenScale >= 2) {
    std::string scaled = m_root + "/" + std::string(name) + "@2x" + suffix;
    if (IsFile(scaled)) return scaled;
  }
  std::string plain = m_root + "/" + std::string(name) + suffix;
  return IsFile(plain) ? plain : std::string();
}

Value Bundle::InfoValue(std::string_view key) const {
  std::optional<Value> info = PropertyList::ReadFile(m_root + "/Info.plist");
  // An unreadable file and a root that is not a dictionary both give the same default value.
  if (!info || !info->DictionaryPtr()) return Value();
  return info->DictionaryPtr()->Get(key);
}

}  // namespace platform
