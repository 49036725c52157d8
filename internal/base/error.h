// Error values.
//
// An Error is empty when the operation succeeded. Otherwise it holds a
// lowercase phrase naming the failing step, optionally followed by ": " and
// the cause's own text, plus the errno of the underlying system call (0 when
// there is none) so callers branch on the kind (ESRCH, ENOENT) and never on
// the text. Errors are cheap to move and are never thrown.
#pragma once

#include <cerrno>
#include <string>
#include <string_view>
#include <utility>

namespace quorvel::base {

class [[nodiscard]] Error {
 public:
  // The success value.
  Error() = default;

  // A failure with a message and no system cause.
  static Error Msg(std::string message, int code = 0) {
    Error e;
    e.failed = true;
    e.text = std::move(message);
    e.errnum = code;
    return e;
  }

  // "context: strerror(code)", keeping code for IsNotFound() and friends.
  static Error FromErrno(std::string_view context, int code);

  // A refusal by a check of ours (a signature, an allow-list), not a
  // failure of the system: the message says what was refused.
  static Error Denied(std::string message) {
    Error e = Msg(std::move(message));
    e.denied = true;
    return e;
  }
  // "context: cause", keeping the cause's errno and kind. Wrapping success
  // yields success.
  static Error Wrap(std::string_view context, const Error& cause) {
    if (cause.ok()) return Error();
    std::string t(context);
    t += ": ";
    t += cause.text;
    Error e = Msg(std::move(t), cause.errnum);
    e.denied = cause.denied;
    return e;
  }

  bool ok() const { return !failed; }
  const std::string& message() const { return text; }
  int code() const { return errnum; }

  bool IsNotFound() const { return failed && errnum == ENOENT; }
  bool IsNoSuchProcess() const { return failed && errnum == ESRCH; }
  bool IsDenied() const { return failed && denied; }

 private:
  bool failed = false;
  bool denied = false;
  int errnum = 0;
  std::string text;
};

// The platform's description of an errno value ("No such file or
// directory"), thread-safe.
std::string ErrnoText(int code);

}  // namespace quorvel::base
