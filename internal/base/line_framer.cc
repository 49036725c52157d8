/*
 * Keeps two cursors into one buffer, start and scanned, so a line that arrives over many reads is
 * not searched again from its beginning each time.
 */
#include "internal/base/line_framer.h"

#include <cstring>

namespace quorvel::base {

std::optional<std::string_view> LineFramer::NextLine(bool* overlong) {
  *overlong = false;
  const char* base = buf.data() + start;
  const size_t have = buf.size() - start;
  const void* nl = have > scanned
                       ? std::memchr(base + scanned, '\n', have - scanned)
                       : nullptr;
  if (nl == nullptr) {
    scanned = have;
    if (have > bound) *overlong = true;
    return std::nullopt;
  }
  const size_t len = static_cast<size_t>(static_cast<const char*>(nl) - base);
  if (len > bound) {
    *overlong = true;
    // Neither cursor moves, so each later call meets the same line and fails again.
    return std::nullopt;
  }
  start += len + 1;
  scanned = 0;
  return std::string_view(base, len);
}

bool LineFramer::HasLine() {
  const char* base = buf.data() + start;
  const size_t have = buf.size() - start;
  if (have <= scanned) return false;
  const void* nl = std::memchr(base + scanned, '\n', have - scanned);
  if (nl == nullptr) {
    scanned = have;
    return false;
  }
  // NextLine finds it at once from here.
  scanned = static_cast<size_t>(static_cast<const char*>(nl) - base);
  return true;
}

void LineFramer::Compact() {
  if (start == 0) return;
  // scanned counts from start, not from the buffer's front, so it stays right after the shift.
  buf.erase(0, start);
  start = 0;
  // Swapping gives the storage back; clear() may keep the capacity.
  if (buf.empty() && buf.capacity() > retain) std::string().swap(buf);
}

}  // namespace quorvel::base
