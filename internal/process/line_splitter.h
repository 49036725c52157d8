// LineSplitter: cuts a byte stream into the engine's output lines.
//
// A line ends at a line feed, which is not part of it; one carriage return
// right before the line feed is dropped too, while a carriage return
// anywhere else stays. At the end of the stream the bytes left over, if
// any, form a last line, a carriage return at its end dropped. Empty lines
// are lines. A line holds at most kMaxLine bytes (counting a carriage
// return before its line feed): a longer one comes out as consecutive
// pieces of exactly kMaxLine bytes, and its remainder then follows the
// rules of a normal line. So no input is ever refused or dropped, and the
// splitter never holds more than kMaxLine bytes.
//
// Not thread-safe; one splitter per stream.
#pragma once

#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>

namespace quorvel::process {

class LineSplitter {
 public:
  static constexpr size_t kMaxLine = 65535;

  // Consumes data and calls emit(std::string_view) once per finished line
  // or piece, in stream order. The view is valid only during the call.
  template <typename Emit>
  void Feed(std::string_view data, Emit&& emit) {
    while (!data.empty()) {
      const void* nl = std::memchr(data.data(), '\n', data.size());
      size_t segLen =
          nl == nullptr
              ? data.size()
              : static_cast<size_t>(static_cast<const char*>(nl) - data.data());
      std::string_view seg = data.substr(0, segLen);
      // The line goes on beyond kMaxLine: hand out full pieces while at
      // least one more byte of it is known to follow.
      while (pending.size() + seg.size() > kMaxLine) {
        size_t take = kMaxLine - pending.size();
        if (pending.empty()) {
          emit(seg.substr(0, take));
        } else {
          pending.append(seg.substr(0, take));
          emit(std::string_view(pending));
          pending.clear();
        }
        seg.remove_prefix(take);
      }
      if (nl == nullptr) {
        pending.append(seg);
        return;
      }
      if (pending.empty()) {
        emitLine(seg, emit);
      } else {
        pending.append(seg);
        emitLine(pending, emit);
        pending.clear();
      }
      data.remove_prefix(segLen + 1);
    }
  }

  // The end of the stream: emits the bytes left over as a last line.
  template <typename Emit>
  void Finish(Emit&& emit) {
    if (pending.empty()) return;
    emitLine(pending, emit);
    pending.clear();
  }

 private:
  template <typename Emit>
  static void emitLine(std::string_view line, Emit& emit) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    emit(line);
  }

  // Bytes of the line begun but not yet finished; never above kMaxLine.
  std::string pending;
};

}  // namespace quorvel::process
