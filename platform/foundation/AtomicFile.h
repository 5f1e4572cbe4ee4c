#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// Replaces path with bytes so that a reader (or a crash) sees either the old
// file whole or the new one whole: a temporary file beside it, written and
// flushed to disk, mode 0600, then renamed over path and the directory
// flushed. Missing parent directories are made (0700). Any thread.
bool WriteFileAtomically(const std::string& path, std::string_view bytes, std::string* error = nullptr);

// Makes path a new file (exclusive create, never through a link, mode 0600)
// holding bytes. False when anything stands at path already (errno EEXIST)
// or the bytes could not be written (nothing is left behind then).
bool WriteNewFile(const std::string& path, std::string_view bytes);

// The largest file ReadWholeFile reads unless told otherwise.
constexpr uint64_t kMaxWholeFileBytes = 64ull << 20;

// The whole file, or nothing when it cannot be read, is not a regular file
// (a FIFO is refused without waiting for a writer), is larger than maxBytes,
// or, with followLinks false, is a symbolic link.
std::optional<std::string> ReadWholeFile(const std::string& path, uint64_t maxBytes = kMaxWholeFileBytes,
                                         bool followLinks = true);

// Writes every byte to fd (a short write goes on, EINTR is retried); false
// on a write error.
bool WriteAll(int fd, std::string_view bytes);

// Makes path's directories (0700) as needed.
bool MakeDirectories(const std::string& path);

// Test hook run after the temporary file is on disk and before the rename;
// an empty hook removes it.
void SetAtomicWriteHookForTesting(std::function<void(const std::string& tempPath)> hook);

}  // namespace platform
