#pragma once

// The settings tests' bookmark stores: the environment makes the bookmark
// and app-bookmark managers over a test's own documents and caches folders,
// for client type 0, the app bookmarks' portal an address nothing answers.

#include <memory>
#include <string>
#include <typeinfo>

#include "platform/foundation/Environment.h"
#include "ui/Bookmark/HLAppBookmarkManager.h"
#include "ui/Bookmark/HLBookmarkManager.h"

namespace talvo::testing_settings {

inline void UseBookmarkManagersIn(const std::string& documents, const std::string& caches) {
  const auto locations = [documents, caches] {
    HLBookmarkManager::Locations where;
    where.documents = documents;
    where.caches = caches;
    where.clientType = [] { return 0; };
    return where;
  };
  auto& environment = platform::Environment::Current();
  environment.SetFactory(typeid(HLBookmarkManager), [locations] {
    return std::static_pointer_cast<void>(HLBookmarkManager::Create(locations()));
  });
  environment.SetFactory(typeid(HLAppBookmarkManager), [locations] {
    return std::static_pointer_cast<void>(HLAppBookmarkManager::Create(locations(), {"127.0.0.1:9", ""}));
  });
}

}  // namespace talvo::testing_settings
