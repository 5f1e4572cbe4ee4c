// libFuzzer target for a dispatch reply body and the two files the dispatch
// side keeps ("gd_data", "zev_data"): each input is read by all three.
// Checks the grammar's own promises: a usable reply names addresses in
// dotted form, a referral never adds 0.0.0.0, and names read from the files
// fit their fields.
#include <stdio.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>

#include "client/session/GDManager.h"
#include "client/session/GDQuery.h"
#include "client/session/ZEVManager.h"

using namespace quorvex;

namespace {

std::string Resolve(const std::string& token) {
  std::string dotted = GDQuery::NumericIPv4(token);
  if (!dotted.empty()) return dotted;
  // A few names answer, the rest do not.
  if (token.size() % 3 == 0) return "10.0.0." + std::to_string(token.size() % 256);
  return std::string();
}

FILE* Open(const std::string& text) {
  return fmemopen(const_cast<char*>(text.data()), text.size(), "r");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);

  GDQuery::Reply reply = GDQuery::ParseReply(text, size % 2, Resolve);
  for (const std::string& address : reply.addresses) {
    if (GDQuery::NumericIPv4(address) != address) abort();
    if (reply.referral && address == "0.0.0.0") abort();
  }
  if (reply.outcome == GDQuery::StateComplete && reply.addresses.empty()) abort();
  if (reply.outcome == GDQuery::StateQueryLBS && !reply.referral) abort();
  GDQuery::NamesToResolve(text);

  if (size == 0) return 0;
  if (FILE* file = Open(text)) {
    std::map<std::string, int32_t> times;
    std::string badLine;
    GDManager::ReadResponseTimes(file, times, badLine);
    fclose(file);
    for (const auto& entry : times) {
      if (entry.first.empty() || entry.first.size() > 255) abort();
    }
  }
  if (FILE* file = Open(text)) {
    ZEVManager::StorageContent content;
    ZEVManager::ReadStorage(file, content);
    fclose(file);
    for (const auto& info : content.used) {
      if (!info->inUse || info->address.Port() != ZEVManager::kPort) abort();
    }
  }
  return 0;
}
