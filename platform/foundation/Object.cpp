#include "platform/foundation/Object.h"

#include <cxxabi.h>

#include <cstdlib>
#include <mutex>
#include <set>
#include <sstream>
#include <unordered_map>
#include <vector>

#include "platform/foundation/DeferredDeaths.h"
#include "platform/foundation/RunLoop.h"

namespace platform {
namespace {

struct Census {
  std::mutex mutex;
  std::map<std::string, int64_t> counts;
  // Interned kind names; an object points at its entry for life.
  std::set<std::string> names;
  std::unordered_map<const std::type_info*, const std::string*> byType;
};

Census& TheCensus() {
  // Never destroyed: objects may die while the process exits.
  static auto* census = new Census;
  return *census;
}

std::string Demangle(const char* mangled) {
  int status = 0;
  char* plain = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  std::string name = status == 0 && plain ? plain : mangled;
  free(plain);
  return name;
}

void Forget(Object* object, const std::string* kind) {
  if (!kind) return;
  (void)object;
  Census& census = TheCensus();
  std::lock_guard<std::mutex> lock(census.mutex);
  auto it = census.counts.find(*kind);
  if (it != census.counts.end() && --it->second == 0) census.counts.erase(it);
}

const std::string& NoKind() {
  static const std::string* none = new std::string("platform::Object");
  return *none;
}

}  // namespace

const std::string& Object::Kind() const { return m_kind ? *m_kind : NoKind(); }

namespace detail {

void RegisterWithCensus(Object* object, const std::type_info& type) {
  Census& census = TheCensus();
  std::lock_guard<std::mutex> lock(census.mutex);
  auto it = census.byType.find(&type);
  const std::string* name;
  if (it != census.byType.end()) {
    name = it->second;
  } else {
    name = &*census.names.insert(Demangle(type.name())).first;
    census.byType.emplace(&type, name);
  }
  object->m_kind = name;
  ++census.counts[*name];
}

int g_deathsDeferredDepth = 0;
size_t g_deferredDeathCount = 0;

namespace {

// Objects whose death waits for the outermost DeathsDeferred; main thread.
std::vector<Object*>& DeferredDeaths() {
  static auto* objects = new std::vector<Object*>;
  return *objects;
}

}  // namespace

void RunDeferredDeaths() {
  PLATFORM_MAIN_ONLY();
  // Taken out of the list first: a death may open a scope of its own, whose
  // end runs what it deferred; what a death lets go of otherwise dies at
  // once (no scope is open).
  std::vector<Object*> dying;
  while (!DeferredDeaths().empty()) {
    dying.clear();
    dying.swap(DeferredDeaths());
    g_deferredDeathCount = 0;
    for (Object* object : dying) ObjectDeleter{}(object);
  }
}

void ObjectDeleter::operator()(Object* object) const {
  auto finish = [object] {
    object->WillDestroy();
    Forget(object, object->m_kind);
    delete object;
  };
  if (!RunLoop::IsMainThread()) {
    RunLoop::Main().Post(std::move(finish));
  } else if (g_deathsDeferredDepth > 0) {
    DeferredDeaths().push_back(object);
    g_deferredDeathCount = DeferredDeaths().size();
  } else {
    finish();
  }
}

}  // namespace detail

std::map<std::string, int64_t> ObjectCensus::Snapshot() {
  Census& census = TheCensus();
  std::lock_guard<std::mutex> lock(census.mutex);
  return census.counts;
}

int64_t ObjectCensus::LiveCount() {
  int64_t total = 0;
  for (const auto& [kind, count] : Snapshot()) total += count;
  return total;
}

std::string ObjectCensus::Growth(const std::map<std::string, int64_t>& before) {
  std::ostringstream out;
  for (const auto& [kind, count] : Snapshot()) {
    auto it = before.find(kind);
    int64_t was = it == before.end() ? 0 : it->second;
    if (count > was) out << kind << " +" << (count - was) << "\n";
  }
  return out.str();
}

}  // namespace platform
