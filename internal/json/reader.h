// The JSON reader's token level, used by the typed decoding in json.h.
//
// A Reader walks one input text once. Every step either succeeds or records
// the first failure and returns false; callers stop at the first false.
// Nesting deeper than kMaxDepth lists and objects fails. Nothing here
// recurses: generic values and skipped members are walked with explicit
// work lists, so stack use does not depend on the input.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/json/value.h"

namespace quorvel::json::detail {

// Whether two member names are equal under simple case folding. Keys are
// ASCII, so besides ASCII letters only U+017F (long s, folds to s) and
// U+212A (Kelvin sign, folds to k) can match a key letter.
bool equalFold(std::string_view name, std::string_view key);

// "want field "name"" for messages, or just want when field is empty.
std::string describeField(std::string_view want, std::string_view field);

class Reader {
 public:
  static constexpr int kMaxDepth = 10000;

  enum class Step { kItem, kEnd, kFail };

  explicit Reader(std::string_view text)
      : p(text.data()), end(text.data() + text.size()) {}

  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // The first failure (a failed Error when a step has failed).
  base::Error takeError() { return base::Error::Msg(std::move(errorText)); }

  // Skips white space and returns the next byte, or 0 at the end.
  char peek();
  const char* position() const { return p; }

  // Checks that only white space is left.
  bool finish();

  // The literal null (after peek() saw 'n').
  bool readNull();
  // A boolean literal; fails with a type error naming field otherwise.
  bool readBool(bool& out, std::string_view field);
  // A text, decoded into out (replacing its contents).
  bool readString(std::string& out, std::string_view field);
  // An integer literal: sign and magnitude. Fails for a fraction, an
  // exponent, a magnitude above 2^64-1 or another type.
  bool readInteger(bool& negative, uint64_t& magnitude, std::string_view field);
  // Any number as a double; one too large fails, one too small gives 0.
  bool readDouble(double& out, std::string_view field);

  // Objects: beginObject() consumes '{' (a type error when the next value
  // is no object); then nextMember() yields each member's name, ready for
  // its value, until kEnd. The name stays valid until the next call on this
  // Reader.
  bool beginObject(std::string_view want, std::string_view field);
  Step nextMember(bool& first, std::string_view& name);

  // Lists: beginArray() consumes '[' (a type error when the next value is
  // no list); then nextItem() places the reader at each element, ready for
  // its value, until kEnd.
  bool beginArray(std::string_view field);
  Step nextItem(bool& first);

  // Any value: skipped after checking its syntax (target null), or built
  // into *target.
  bool skipValue() { return walkValue(nullptr); }
  bool readValue(Value& target) { return walkValue(&target); }

  // Failure with a type error: "cannot decode <found> into <want> field
  // "<field>"", or a syntax error when the next byte starts no value.
  bool failType(std::string_view want, std::string_view field);
  bool fail(std::string message);

 private:
  const char* p;
  const char* end;
  int depth = 0;
  bool failed = false;
  std::string errorText;
  std::string nameScratch;  // names that need decoding

  void skipSpace();
  bool failAt(std::string_view context);  // "invalid character ..." or EOF
  bool enter();
  void leave() { depth--; }

  bool walkValue(Value* target);
  // A text, number, boolean or null into slot (checked only when slot is
  // null); p at its first byte.
  bool walkScalar(Value* slot);
  bool expectLiteral(std::string_view word);
  // Scans a number per the strict JSON grammar; p at '-' or a digit.
  bool scanNumber(std::string_view& literal, bool& integral);
  // Checks a text's syntax without decoding it; p at the opening quote.
  bool scanString();
  // Decodes the rest of a text into out after its plain ASCII prefix.
  bool decodeString(std::string& out);
  // One escape of a text into out; p just after its backslash.
  bool decodeEscape(std::string& out);
  // The rest of a \u escape (a surrogate pair taken whole) into out; p
  // just after its "u".
  bool decodeUnicodeEscape(std::string& out);
  // A member name and the colon after it; p at the name's opening quote.
  bool readName(std::string_view& name);
};

}  // namespace quorvel::json::detail
