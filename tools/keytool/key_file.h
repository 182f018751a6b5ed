// Files that hold key material, on POSIX systems. A key file is only ever
// written as a new file of mode 0600, created beside the target so that
// nothing is written through a symlink or into a file someone else created,
// then renamed over the target: a file that was there before, whatever its
// mode or owner, and a symlink planted in its place are replaced, never
// written into.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace zarqo::keyfile {

// The largest file read as a key (a PEM RSA key of 2048 bits has about 1.7 KB).
constexpr size_t kLargestKeyFile = 64 * 1024;

// Writes the bytes as `path`, mode 0600. False with the reason in `error`;
// no temporary file is left behind.
bool WriteOwnerOnly(const std::string& path, const void* bytes, size_t count, std::string& error);

// Reads a regular file of at most `largest` bytes straight into `bytes`
// (sized once, so no copy is left in freed memory). False with the reason
// for a missing file, a folder, a device or a file that is too large.
bool ReadKeyFile(const std::string& path, size_t largest, std::vector<uint8_t>& bytes,
                 std::string& error);

// No core dumps, and no other process of the same user may read this one's
// memory (ptrace, /proc/PID/mem): for a process that holds a private key.
void KeepMemoryPrivate();

}  // namespace zarqo::keyfile
