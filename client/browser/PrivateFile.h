#pragma once

#include <cstdint>

#include "base/memory/BlockStream.h"
#include "base/system/FileSystem.h"

namespace quorvex {
namespace private_file {

// The browser client's own files (cookies, saved logins, storage areas): read
// whole, and replaced whole so that a crash leaves the old or the new content,
// never a mix. Stateless; any thread.

// Files are the user's alone.
constexpr int kFileMode = 0600;
constexpr unsigned kDirectoryMode = 0700;

enum class ReadResult {
  kMissing,  // no such file (or it could not be opened)
  kRead,     // out holds the whole content
  kRefused,  // not a regular file, a link where links are refused, larger
             // than the bound, or a read error; logged, out left empty
};

// Appends the file's bytes to out in blocks of 65536. With followLinks false
// a symbolic link is refused rather than read through. Never waits on a FIFO.
ReadResult Read(const FileSystem::PathString& path, uint64_t maxBytes, bool followLinks, BlockStream& out);

// Replaces the file's content with the stream's bytes (left unread), mode
// 0600; the directory above it is made (0700) when missing. With followLinks
// false a link standing at path is removed first, so the new file takes its
// place and the link's target is never written, and anything else that is
// not a regular file is refused. False, logged, when nothing was written.
bool Write(const FileSystem::PathString& path, BlockStream& bytes, bool followLinks);

// Removes every entry of the directory that is not itself a directory
// (files, links as links, anything else), leaving the directory and any
// sub-directory in place. A link standing at directory is not followed:
// nothing is removed then. True when the directory is missing or every such
// entry went; false, logged, otherwise.
bool RemoveFilesIn(const FileSystem::PathString& directory);

}  // namespace private_file
}  // namespace quorvex
