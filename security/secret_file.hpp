#pragma once

// Secrets (the token key, the TURN key) come from files, never from the
// command line, where any local user can read them in the process list.

#include <cstddef>
#include <string>

namespace security {

/// The bytes of `path` without the line ending(s) at its end: a key written
/// with `echo` or an editor ends in "\n" (or "\r\n"), and a key whose own
/// last byte is a line feed cannot be told from that, so trailing CR and LF
/// bytes are never part of a key. Everything else counts, inner bytes too.
/// Throws std::runtime_error naming the file when it cannot be read or holds
/// fewer than `min_bytes` bytes after that.
std::string read_secret_file(const std::string& path, std::size_t min_bytes);

}  // namespace security
