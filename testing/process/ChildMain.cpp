/*
 * Collects named functions during static initialisation and lets main run one instead of the
 * tests.
 */
#include "testing/process/ChildMain.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

namespace testing_support {
namespace {

std::map<std::string, ChildMainFunction>& Registry() {
  // Built on first use, so registration works in any initialisation order, and never destroyed.
  static auto* registry = new std::map<std::string, ChildMainFunction>;
  return *registry;
}

}  // namespace

bool RegisterChildMain(const char* name, ChildMainFunction function) {
  // A duplicate name keeps the first function and returns false.
  return Registry().emplace(name, function).second;
}

void RunChildMainIfAsked(int argc, char** argv) {
  static const char kFlag[] = "--child=";
  if (argc < 2 || std::strncmp(argv[1], kFlag, sizeof kFlag - 1) != 0) return;
  // sizeof counts the terminating null, hence the minus one.
  const char* name = argv[1] + sizeof kFlag - 1;
  auto it = Registry().find(name);
  if (it == Registry().end()) {
    std::fprintf(stderr, "no child main named \"%s\"\n", name);
    std::exit(126);
  }
  std::exit(it->second());
}

}  // namespace testing_support
