#pragma once

// Shared by the tests of the browser client's own files: reading and
// planting file bytes, their modes, and hex that reads like the vectors.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "base/memory/BlockStream.h"
#include "testing/Hex.h"
#include "testing/fakes/LogCapture.h"

namespace quorvex {
namespace persist_test {

// The file's bytes; empty when it cannot be read.
inline std::string ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void WriteBytes(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// "0B 02 76 31" -> the bytes.
inline std::string Bytes(const std::string& spacedHex) {
  const std::vector<uint8_t> bytes = testing_support::HexBytes(spacedHex);
  return std::string(bytes.begin(), bytes.end());
}

// Upper-case hex, a space after each byte.
inline std::string Hex(const std::string& bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string hex;
  for (unsigned char b : bytes) {
    hex += kDigits[b >> 4];
    hex += kDigits[b & 15];
    hex += ' ';
  }
  return hex;
}

inline std::string Hex(const std::vector<uint8_t>& bytes) { return Hex(std::string(bytes.begin(), bytes.end())); }

// Permission bits, or -1 when nothing is there.
inline int ModeOf(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 07777);
}

inline bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

inline bool Logged(const testing_support::LogCapture& log, const std::string& part) {
  const std::vector<std::string> lines = log.Lines();
  return std::any_of(lines.begin(), lines.end(),
                     [&part](const std::string& line) { return line.find(part) != std::string::npos; });
}

// What a test plants where the client's own file should be.
struct Planted {
  const char* name;
  bool link;  // else a FIFO
};
inline constexpr Planted kLinkAndFifo[] = {{"link", true}, {"fifo", false}};

// Writes targetBytes to target (mode 0644), then plants a symbolic link to
// it at path, or a FIFO (no link) when link is false.
inline void PlantLinkOrFifo(const std::string& path, const std::string& target, const std::string& targetBytes,
                            bool link) {
  WriteBytes(target, targetBytes);
  ASSERT_EQ(chmod(target.c_str(), 0644), 0);
  ASSERT_EQ(link ? symlink(target.c_str(), path.c_str()) : mkfifo(path.c_str(), 0600), 0) << path;
}

// A keeper's file cleared without a browser client (clear(file)): an empty
// list, emptyHex, takes the place of whatever stood there (nothing, a list,
// a link), and a link is replaced rather than written through.
template <typename Clear>
void ExpectClearLeavesAnEmptyList(const std::string& dir, const std::string& file, const std::string& held,
                                  const std::string& emptyHex, Clear clear) {
  const std::string target = dir + "/target";
  WriteBytes(target, held);
  for (const std::string stands : {"nothing", "a list", "a link"}) {
    unlink(file.c_str());
    if (stands == "a list") WriteBytes(file, held);
    if (stands == "a link") ASSERT_EQ(symlink(target.c_str(), file.c_str()), 0);
    EXPECT_TRUE(clear(file)) << stands;
    EXPECT_EQ(Hex(ReadBytes(file)), emptyHex) << stands;
    struct stat st;
    ASSERT_EQ(lstat(file.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode)) << stands;
  }
  EXPECT_EQ(ReadBytes(target), held);
}

}  // namespace persist_test
}  // namespace quorvex
