#include "internal/json/json.h"

#include <pthread.h>

#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "gtest/gtest.h"

namespace quorvel::json {
namespace {

// ----- Test records -----

struct Inner {
  std::string Name;
  int64_t Count = 0;
  static constexpr auto jsonFields() {
    return std::make_tuple(Member("name", &Inner::Name),
                           Member("count", &Inner::Count));
  }
  friend bool operator==(const Inner&, const Inner&) = default;
};

// Shaped like a request, plus one field of each other kind.
struct Sample {
  int64_t ID = 0;
  std::string Method;
  std::optional<Value> Params;
  bool Flag = false;
  std::optional<Inner> Child;
  std::map<std::string, std::string> Tags;
  std::optional<RawJSON> Raw;
  static constexpr auto jsonFields() {
    return std::make_tuple(Member("id", &Sample::ID, kOmitEmpty),
                           Member("method", &Sample::Method),
                           Member("params", &Sample::Params, kOmitEmpty),
                           Member("flag", &Sample::Flag),
                           Member("child", &Sample::Child, kOmitEmpty),
                           Member("tags", &Sample::Tags),
                           Member("raw", &Sample::Raw, kOmitEmpty));
  }
  friend bool operator==(const Sample&, const Sample&) = default;
};

// Every field may be omitted.
struct Omits {
  int64_t Num = 0;
  bool Flag = false;
  std::string Text;
  double Real = 0;
  std::optional<Value> Any;
  Value Plain;
  std::optional<Inner> Child;
  Inner Rec;
  std::map<std::string, std::string> Tags;
  RawJSON Raw;
  static constexpr auto jsonFields() {
    return std::make_tuple(Member("num", &Omits::Num, kOmitEmpty),
                           Member("flag", &Omits::Flag, kOmitEmpty),
                           Member("text", &Omits::Text, kOmitEmpty),
                           Member("real", &Omits::Real, kOmitEmpty),
                           Member("any", &Omits::Any, kOmitEmpty),
                           Member("plain", &Omits::Plain, kOmitEmpty),
                           Member("child", &Omits::Child, kOmitEmpty),
                           Member("rec", &Omits::Rec, kOmitEmpty),
                           Member("tags", &Omits::Tags, kOmitEmpty),
                           Member("raw", &Omits::Raw, kOmitEmpty));
  }
};

// Keys whose letters have non-ASCII case variants (k, s).
struct Folded {
  std::string TarnixPath;
  std::string Kind;
  std::string Status;
  static constexpr auto jsonFields() {
    return std::make_tuple(Member("tarnixPath", &Folded::TarnixPath),
                           Member("kind", &Folded::Kind),
                           Member("status", &Folded::Status));
  }
};

// Two keys equal under case folding: an exact match must win.
struct TwoCases {
  std::string Lower;
  std::string Upper;
  static constexpr auto jsonFields() {
    return std::make_tuple(Member("name", &TwoCases::Lower),
                           Member("Name", &TwoCases::Upper));
  }
};

struct Ints {
  int64_t I64 = 0;
  int32_t I32 = 0;
  uint16_t U16 = 0;
  static constexpr auto jsonFields() {
    return std::make_tuple(Member("i64", &Ints::I64), Member("i32", &Ints::I32),
                           Member("u16", &Ints::U16));
  }
};

std::string encodeOrDie(const auto& v) {
  base::Result<std::string> r = Encode(v);
  EXPECT_TRUE(r.ok()) << r.error().message();
  return r.ok() ? *r : std::string();
}

std::string asJsonText(std::string_view s) {
  std::string out;
  AppendString(out, s);
  return out;
}

// Runs fn on a thread with a 128 KiB stack, like a client connection's
// reader; deep recursion would overflow it.
void runOnSmallStack(const std::function<void()>& fn) {
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, 128 * 1024), 0);
  pthread_t t;
  auto body = [](void* arg) -> void* {
    (*static_cast<const std::function<void()>*>(arg))();
    return nullptr;
  };
  ASSERT_EQ(
      pthread_create(&t, &attr, body, const_cast<std::function<void()>*>(&fn)),
      0);
  pthread_join(t, nullptr);
  pthread_attr_destroy(&attr);
}

std::string nestedArrays(int depth) {
  return std::string(static_cast<size_t>(depth), '[') +
         std::string(static_cast<size_t>(depth), ']');
}

// ----- Writing -----

TEST(JsonWriteTest, EscapesText) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"", R"("")"},
      {"plain / ~ \x7f", "\"plain / ~ \x7f\""},
      {"\"\\", R"("\"\\")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x00\x01\x0b\x1f", 4), R"("\u0000\u0001\u000b\u001f")"},
      {"<a href=x>&amp;", R"("\u003ca href=x\u003e\u0026amp;")"},
      {"\u2028\u2029", R"("\u2028\u2029")"},
      {"\u2027\u202a", "\"\u2027\u202a\""},  // neighbours stay raw
      {"é€😀\U0010FFFF\uFFFD", "\"é€😀\U0010FFFF\uFFFD\""},
      {"tarnix: line\n", R"("tarnix: line\n")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(asJsonText(c.in), c.out) << "input: " << c.in;
    // And back again, to the same bytes.
    base::Result<std::string> back = Decode<std::string>(c.out);
    ASSERT_TRUE(back.ok()) << c.out << ": " << back.error().message();
    EXPECT_EQ(*back, c.in);
  }
}

// Each byte outside a well-formed UTF-8 sequence is written as \ufffd and
// read as U+FFFD, one per byte; the bytes around it are kept.
TEST(JsonUtf8Test, InvalidBytesBecomeReplacementCharacters) {
  const struct {
    std::string in;
    std::string written;
  } cases[] = {
      {"\x80", R"(\ufffd)"},                      // stray continuation
      {"a\xbfz", R"(a\ufffdz)"},                  // stray inside ASCII
      {"\xc0\xaf", R"(\ufffd\ufffd)"},            // overlong '/'
      {"\xc1\xbf", R"(\ufffd\ufffd)"},            // overlong 2-byte
      {"\xe0\x80\xaf", R"(\ufffd\ufffd\ufffd)"},  // overlong 3-byte
      {"\xe0\x9f\xbf", R"(\ufffd\ufffd\ufffd)"},  // just below U+0800
      {"\xe0\xa0\x80", "\xe0\xa0\x80"},           // U+0800 is fine
      {"\xed\x9f\xbf", "\xed\x9f\xbf"},           // U+D7FF is fine
      {"\xed\xa0\x80", R"(\ufffd\ufffd\ufffd)"},  // encoded surrogate D800
      {"\xed\xbf\xbf", R"(\ufffd\ufffd\ufffd)"},  // encoded surrogate DFFF
      {"\xee\x80\x80", "\xee\x80\x80"},           // U+E000 is fine
      {"\xf0\x8f\xbf\xbf", R"(\ufffd\ufffd\ufffd\ufffd)"},  // overlong 4-byte
      {"\xf0\x90\x80\x80", "\xf0\x90\x80\x80"},             // U+10000 is fine
      {"\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf"},             // U+10FFFF is fine
      {"\xf4\x90\x80\x80", R"(\ufffd\ufffd\ufffd\ufffd)"},  // above U+10FFFF
      {"\xf5\x80\x80\x80", R"(\ufffd\ufffd\ufffd\ufffd)"},  // F5 never leads
      {"\xfe\xff", R"(\ufffd\ufffd)"},
      {"\xe2\x82", R"(\ufffd\ufffd)"},            // cut short at the end
      {"\xe2\x82x", R"(\ufffd\ufffdx)"},          // cut short by ASCII
      {"\xf0\x9f\x98", R"(\ufffd\ufffd\ufffd)"},  // 4-byte missing one
      {"\xc3\xa9\xa9", "\xc3\xa9\\ufffd"},        // one continuation too many
      {"\xe2\x80\xe2\x80\xa8", R"(\ufffd\ufffd\u2028)"},  // restart mid-way
      {"\xe2\x80<", R"(\ufffd\ufffd\u003c)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(asJsonText(c.in), "\"" + c.written + "\"") << "input: " << c.in;

    // Raw invalid bytes inside input text read as U+FFFD each.
    std::string decoded;
    for (size_t i = 0; i < c.written.size();) {
      if (c.written.compare(i, 6, "\\ufffd") == 0) {
        decoded += "\uFFFD";
        i += 6;
      } else if (c.written.compare(i, 6, "\\u2028") == 0) {
        decoded += "\u2028";
        i += 6;
      } else if (c.written.compare(i, 6, "\\u003c") == 0) {
        decoded += "<";
        i += 6;
      } else {
        decoded += c.written[i++];
      }
    }
    base::Result<std::string> r = Decode<std::string>("\"" + c.in + "\"");
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(*r, decoded) << "input: " << c.in;
  }
}

// The writer finds the bytes to escape sixteen and eight bytes at a time
// and copies long runs apart from short ones, so where a byte falls in the
// text matters to it: each kind of byte, at every offset in and around two
// blocks of sixteen and around run boundaries,
// and random mixes, must come out as the plain byte-by-byte escaper of the
// fuzz targets writes them.
TEST(JsonWriteTest, EscapesLikeThePlainEscaper) {
  const std::string specials[] = {
      "\"",
      "\\",
      "<",
      ">",
      "&",
      std::string(1, '\0'),
      "\x1f",
      "\n",
      "\x7f",
      "\xc3\xa9",
      "\xe2\x82\xac",
      "\xf0\x9f\x98\x80",
      "\xe2\x80\xa8",
      "\xe2\x80\xa9",
      "\xed\xa0\x80",
      "\xc0\xaf",
      "\xe2\x82",
      "\xf0\x9f\x98",
      "\xf4\x90\x80\x80",
      "\xff",
      "\x80",
  };
  std::vector<size_t> offsets;
  for (size_t i = 0; i <= 33; i++) offsets.push_back(i);
  for (size_t i : {63, 64, 65, 66, 130}) offsets.push_back(i);
  for (const std::string& special : specials) {
    for (size_t before : offsets) {
      for (size_t after : offsets) {
        const std::string in =
            std::string(before, 'a') + special + std::string(after, 'z');
        ASSERT_EQ(asJsonText(in), fuzz::EscapeJsonText(in))
            << "special " << fuzz::EscapeJsonText(special) << " after "
            << before << " bytes, before " << after;
      }
    }
  }
  // Random texts from an alphabet heavy in exceptions, some long enough for
  // the writer's buffer to fill several times.
  std::mt19937 rng(12);
  const std::string alphabet =
      "aZ09 /<>&\"\\\n\t\x01\x7f\x80\xbf\xc3\xe2\xf0\xff";
  for (int round = 0; round < 2000; round++) {
    std::string in(rng() % (round < 1900 ? 100 : 5000), '\0');
    for (char& c : in) {
      c = rng() % 2 == 0 ? alphabet[rng() % alphabet.size()]
                         : static_cast<char>(rng() % 256);
    }
    ASSERT_EQ(asJsonText(in), fuzz::EscapeJsonText(in))
        << "input " << fuzz::EscapeJsonText(in);
  }
}

TEST(JsonWriteTest, Numbers) {
  const struct {
    double in;
    std::string out;
  } cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {3, "3"},
      {-1.5, "-1.5"},
      {0.1, "0.1"},
      {12345.678, "12345.678"},
      {1e20, "100000000000000000000"},
      {123456789012345680000.0, "123456789012345680000"},
      {9007199254740993.0, "9007199254740992"},
      {1e21, "1e+21"},
      {-1e21, "-1e+21"},
      {1.5e300, "1.5e+300"},
      {1e-6, "0.000001"},
      {0.000001234, "0.000001234"},
      {1e-7, "1e-07"},
      {-1.5e-7, "-1.5e-07"},
      {5e-324, "5e-324"},
      {DBL_MAX, "1.7976931348623157e+308"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encodeOrDie(Value(c.in)), c.out);
    base::Result<Value> back = Parse(c.out);
    ASSERT_TRUE(back.ok()) << back.error().message();
    EXPECT_EQ(std::signbit(*back->asNumber()), std::signbit(c.in));
    EXPECT_EQ(*back->asNumber(), c.in) << c.out;
  }

  Ints ints{INT64_MIN, INT32_MAX, UINT16_MAX};
  EXPECT_EQ(encodeOrDie(ints),
            R"({"i64":-9223372036854775808,"i32":2147483647,"u16":65535})");
}

TEST(JsonWriteTest, NonFiniteNumbersFailAndLeaveOutputAlone) {
  for (double bad : {std::numeric_limits<double>::quiet_NaN(),
                     std::numeric_limits<double>::infinity(),
                     -std::numeric_limits<double>::infinity()}) {
    Sample s;
    s.Params = Value(Value::Array{Value(1), Value(Value::Object{{"x", bad}})});
    std::string out = "prefix";
    base::Error err = AppendTo(out, s);
    EXPECT_FALSE(err.ok());
    EXPECT_EQ(out, "prefix");
    EXPECT_FALSE(Encode(Value(bad)).ok());
  }
}

TEST(JsonWriteTest, OmitRules) {
  const auto with = [](auto change) {
    Omits o;
    change(o);
    return o;
  };
  // Records and maps are always written; everything else only when set.
  const std::string base = R"("rec":{"name":"","count":0},"tags":{})";
  const struct {
    Omits in;
    std::string out;
  } cases[] = {
      {Omits(), "{" + base + "}"},
      {with([](Omits& o) { o.Num = -1; }), R"({"num":-1,)" + base + "}"},
      {with([](Omits& o) { o.Flag = true; }), R"({"flag":true,)" + base + "}"},
      {with([](Omits& o) { o.Text = " "; }), R"({"text":" ",)" + base + "}"},
      {with([](Omits& o) { o.Real = 0.5; }), R"({"real":0.5,)" + base + "}"},
      // A held null is still nothing; any other value is written, 0 and
      // empty containers included.
      {with([](Omits& o) { o.Any = Value(); }), "{" + base + "}"},
      {with([](Omits& o) { o.Any = Value(0); }), R"({"any":0,)" + base + "}"},
      {with([](Omits& o) { o.Any = Value(false); }),
       R"({"any":false,)" + base + "}"},
      {with([](Omits& o) { o.Any = Value(Value::Object()); }),
       R"({"any":{},)" + base + "}"},
      {with([](Omits& o) { o.Plain = Value(Value::Array()); }),
       R"({"plain":[],)" + base + "}"},
      {with([](Omits& o) { o.Child = Inner(); }),
       R"({"child":{"name":"","count":0},)" + base + "}"},
      {with([](Omits& o) {
         o.Tags = {{"b", "2"}, {"a", "1"}};
       }),
       R"({"rec":{"name":"","count":0},"tags":{"a":"1","b":"2"}})"},
      {with([](Omits& o) { o.Raw.text = R"({"pid":1})"; }),
       "{" + base + R"(,"raw":{"pid":1}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(encodeOrDie(c.in), c.out);

  // Without kOmitEmpty every member is written, also at zero.
  EXPECT_EQ(encodeOrDie(Inner()), R"({"name":"","count":0})");
  Sample s;
  s.Params = Value(Value::Object());
  EXPECT_EQ(encodeOrDie(s),
            R"({"method":"","params":{},"flag":false,"tags":{}})");
}

// ----- Reading -----

TEST(JsonDecodeTest, RecordRules) {
  const auto with = [](auto change) {
    Sample s;
    change(s);
    return s;
  };
  const struct {
    std::string in;
    Sample want;
  } cases[] = {
      {"null", Sample()},
      {" \t\r\n{}\r\n", Sample()},
      {R"({"id":7,"method":"start","params":{"a":[1,"x",true,null]}})",
       with([](Sample& s) {
         s.ID = 7;
         s.Method = "start";
         s.Params = Value(Value::Object{
             {"a", Value::Array{Value(1), Value("x"), Value(true), Value()}}});
       })},
      // Unknown members are skipped, however they look inside.
      {R"({"jsonrpc":"2.0","x":{"y":[{},[],1e400,"\u0000"]},"id":1})",
       with([](Sample& s) { s.ID = 1; })},
      // Null leaves a field at zero, including after an earlier value.
      {R"({"id":null,"method":null,"params":null,"flag":null,"child":null,)"
       R"("tags":null,"raw":null})",
       Sample()},
      {R"({"method":"a","method":null,"params":1,"params":null})", Sample()},
      // A later duplicate wins whole; records and maps are not merged.
      {R"({"id":1,"id":2,"flag":true,"flag":false})",
       with([](Sample& s) { s.ID = 2; })},
      {R"({"child":{"name":"a"},"child":{"count":2}})", with([](Sample& s) {
         s.Child = Inner{"", 2};
       })},
      {R"({"tags":{"a":"1"},"tags":{"b":"2","b":"3","c":null}})",
       with([](Sample& s) {
         s.Tags = {{"b", "3"}, {"c", ""}};
       })},
      {R"({"params":{"k":[1],"k":{"z":2}}})", with([](Sample& s) {
         s.Params = Value(Value::Object{{"k", Value::Object{{"z", 2}}}});
       })},
      // Names are decoded before they are matched.
      {R"({"\u0069d":3,"m\u0065thod":"x"})", with([](Sample& s) {
         s.ID = 3;
         s.Method = "x";
       })},
      // Raw members keep the value's exact text.
      {R"({"raw": [1, {"a" : 2}] })",
       with([](Sample& s) { s.Raw = RawJSON{R"([1, {"a" : 2}])"}; })},
  };
  for (const auto& c : cases) {
    Sample got;
    got.ID = 99;  // Decode starts from a fresh record
    base::Error err = Decode(c.in, got);
    ASSERT_TRUE(err.ok()) << c.in << ": " << err.message();
    EXPECT_EQ(got, c.want) << c.in << " -> " << encodeOrDie(got);
  }
  // Read again and again into one record (keeping its memory), each line
  // gives the same record: nothing of the line before stays, and a line
  // that does not read leaves it all-zero.
  Sample reused;
  for (const auto& c : cases) {
    ASSERT_TRUE(DecodeReusing(c.in, reused).ok()) << c.in;
    EXPECT_EQ(reused, c.want) << c.in << " -> " << encodeOrDie(reused);
  }
  EXPECT_FALSE(DecodeReusing(R"({"id":5,"method":)", reused).ok());
  EXPECT_EQ(reused, Sample());
}

TEST(JsonDecodeTest, CaseFoldedNames) {
  const struct {
    std::string name;
    std::string field;  // the member it lands in, or "" for none
  } cases[] = {
      {"tarnixPath", "tarnixPath"},
      {"TARNIXPATH", "tarnixPath"},
      {"tarnixpath", "tarnixPath"},
      {"TaRnIxPaTh", "tarnixPath"},
      {"kind", "kind"},
      {"\u212Aind", "kind"},      // KELVIN SIGN folds to k
      {"\\u212aIND", "kind"},     // the same, escaped
      {"\u017Ftatus", "status"},  // LATIN SMALL LETTER LONG S folds to s
      {"STATU\u017F", "status"},
      {"\u0130nd", ""},   // dotted capital I has no simple folding to i
      {"k\u0131nd", ""},  // nor has the dotless small i
      {"\u017Find", ""},  // long s is no k
      {"st\u00e4tus", ""},
      {"tarnix_path", ""},
      {"tarnixPat", ""},
      {"tarnixPathh", ""},
      {"\xffkind", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    base::Result<Folded> r = Decode<Folded>("{\"" + c.name + "\":\"v\"}");
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().message();
    const std::map<std::string, std::string> got = {
        {"tarnixPath", r->TarnixPath},
        {"kind", r->Kind},
        {"status", r->Status}};
    for (const auto& [field, value] : got) {
      EXPECT_EQ(value, field == c.field ? "v" : "")
          << "member \"" << c.name << "\", field " << field;
    }
  }

  base::Result<TwoCases> exact = Decode<TwoCases>(R"({"Name":"U"})");
  ASSERT_TRUE(exact.ok());
  EXPECT_EQ(exact->Upper, "U");
  EXPECT_EQ(exact->Lower, "");
  base::Result<TwoCases> folded = Decode<TwoCases>(R"({"NAME":"x"})");
  ASSERT_TRUE(folded.ok());
  EXPECT_EQ(folded->Lower, "x") << "the first key that folds alike takes it";
}

TEST(JsonDecodeTest, IntegerBounds) {
  const struct {
    std::string field;
    std::string literal;
    bool ok;
    int64_t want;
  } cases[] = {
      {"i64", "0", true, 0},
      {"i64", "-0", true, 0},
      {"i64", "-7", true, -7},
      {"i64", "9223372036854775807", true, INT64_MAX},
      {"i64", "-9223372036854775808", true, INT64_MIN},
      {"i64", "9223372036854775808", false, 0},
      {"i64", "-9223372036854775809", false, 0},
      {"i64", "18446744073709551616", false, 0},
      {"i64", "100000000000000000000000000000", false, 0},
      {"i64", "1.0", false, 0},  // integral but a fraction
      {"i64", "1e2", false, 0},
      {"i64", "1E2", false, 0},
      {"i64", "-0.0", false, 0},
      {"i64", "\"5\"", false, 0},
      {"i64", "true", false, 0},
      {"i64", "[1]", false, 0},
      {"i64", "{}", false, 0},
      {"i32", "2147483647", true, INT32_MAX},
      {"i32", "-2147483648", true, INT32_MIN},
      {"i32", "2147483648", false, 0},
      {"u16", "65535", true, UINT16_MAX},
      {"u16", "65536", false, 0},
      {"u16", "-1", false, 0},
      {"u16", "-0", true, 0},
  };
  for (const auto& c : cases) {
    const std::string in = "{\"" + c.field + "\":" + c.literal + "}";
    base::Result<Ints> r = Decode<Ints>(in);
    ASSERT_EQ(r.ok(), c.ok) << in;
    if (!r.ok()) {
      EXPECT_NE(r.error().message().find(c.field), std::string::npos)
          << "the error names the field: " << r.error().message();
      continue;
    }
    const int64_t got = c.field == "i64"   ? r->I64
                        : c.field == "i32" ? r->I32
                                           : r->U16;
    EXPECT_EQ(got, c.want) << in;
  }
}

TEST(JsonParseTest, NumberGrammar) {
  const struct {
    std::string in;
    bool ok;
    double want;
  } cases[] = {
      {"0", true, 0},
      {"-0", true, -0.0},
      {"10", true, 10},
      {"-1.25", true, -1.25},
      {"1e5", true, 1e5},
      {"1E+5", true, 1e5},
      {"2.5e-3", true, 2.5e-3},
      {"0e0", true, 0},
      {"0.0e-0", true, 0},
      {"123456789012345678901234567890", true, 1.2345678901234568e29},
      {"1.7976931348623157e308", true, DBL_MAX},
      {"100e306", true, 1e308},
      {"0.00001e309", true, 1e304},
      {"4.9e-324", true, 5e-324},
      {"1e-400", true, 0},  // too small: zero
      {"-1e-400", true, -0.0},
      {"10000e-330", true, 0},
      {"1e400", false, 0},  // too large: failure
      {"-1e400", false, 0},
      {"1.7976931348623159e308", false, 0},
      {"0.1e310", false, 0},
      {"01", false, 0},
      {"-01", false, 0},
      {"00", false, 0},
      {"+1", false, 0},
      {".5", false, 0},
      {"5.", false, 0},
      {"1.e5", false, 0},
      {"1e", false, 0},
      {"1e+", false, 0},
      {"-", false, 0},
      {"--1", false, 0},
      {"- 1", false, 0},
      {"0x10", false, 0},
      {"1.5.5", false, 0},
      {"NaN", false, 0},
      {"Infinity", false, 0},
      {"-Infinity", false, 0},
      {"\xef\xbc\x91", false, 0},  // fullwidth digit one
  };
  for (const auto& c : cases) {
    base::Result<Value> r = Parse(c.in);
    ASSERT_EQ(r.ok(), c.ok) << c.in;
    if (!c.ok) continue;
    ASSERT_NE(r->asNumber(), nullptr) << c.in;
    EXPECT_EQ(*r->asNumber(), c.want) << c.in;
    EXPECT_EQ(std::signbit(*r->asNumber()), std::signbit(c.want)) << c.in;
  }
}

TEST(JsonParseTest, TextEscapes) {
  const struct {
    std::string in;
    std::string want;
  } cases[] = {
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {R"("\u0041\u00e9\u20AC")", "Aé€"},
      {R"("\u0000")", std::string(1, '\0')},
      {R"("\uD83D\uDE00\ud83d\ude00")", "😀😀"},
      {R"("\uD83D")", "\uFFFD"},  // high surrogate at the end
      {R"("\uD83Dx")", "\uFFFDx"},
      {R"("\uD83D\u0041")", "\uFFFDA"},  // the next escape still counts
      {R"("\uD83D\uD83D\uDE00")", "\uFFFD😀"},
      {R"("\uDE00")", "\uFFFD"},  // lone low surrogate
      {R"("\uDE00\uD83D")", "\uFFFD\uFFFD"},
      {R"("\uD83D\n")", "\uFFFD\n"},
      {"\"\x7f é\"", "\x7f é"},
  };
  for (const auto& c : cases) {
    base::Result<std::string> r = Decode<std::string>(c.in);
    ASSERT_TRUE(r.ok()) << c.in << ": " << r.error().message();
    EXPECT_EQ(*r, c.want) << c.in;
  }
}

// Inputs that are not exactly one JSON value; they fail as generic values
// and as records alike.
TEST(JsonParseTest, BadInputs) {
  const struct {
    std::string in;
    const char* why;
  } cases[] = {
      {"", "no value"},
      {" \r\n\t", "white space only"},
      {"{}{}", "two values"},
      {"{} x", "text after the value"},
      {std::string("{}\0", 3), "NUL after the value"},
      {"\xef\xbb\xbf{}", "byte order mark"},
      {"\f{}", "form feed is no white space"},
      {"{}\v", "vertical tab is no white space"},
      {"/* c */ {}", "comment"},
      {"{", "unclosed object"},
      {"[", "unclosed list"},
      {"}", "stray close"},
      {"[1]]", "extra close"},
      {"[1,]", "trailing comma in list"},
      {"[,1]", "leading comma in list"},
      {"[1 2]", "missing comma in list"},
      {R"({"a":1,})", "trailing comma in object"},
      {R"({"a":1 "b":2})", "missing comma in object"},
      {R"({"a" 1})", "missing colon"},
      {R"({"a"})", "missing value"},
      {"{a:1}", "unquoted name"},
      {"{'a':1}", "single quotes"},
      {"{1:1}", "number as name"},
      {R"("abc)", "unterminated text"},
      {R"("\)", "text ends in a backslash"},
      {"\"a\x01z\"", "raw control byte in text"},
      {"\"a\tz\"", "raw tab in text"},
      {"\"a\nz\"", "raw line feed in text"},
      {R"("\x41")", "unknown escape"},
      {R"("\U0041")", "capital U escape"},
      {R"("\u12")", "short \\u escape"},
      {R"("\u12G4")", "bad hex digit"},
      {R"("\uD83D\u12")", "bad escape after a high surrogate"},
      {"tru", "cut literal"},
      {"True", "literals are lowercase"},
      {"NULL", "literals are lowercase"},
      {"nulll", "longer literal"},
      {"undefined", "no such literal"},
  };
  for (const auto& c : cases) {
    base::Result<Value> v = Parse(c.in);
    EXPECT_FALSE(v.ok()) << c.why << ": " << c.in;
    if (!v.ok()) {
      EXPECT_FALSE(v.error().message().empty()) << c.why;
    }
    EXPECT_FALSE(Decode<Sample>(c.in).ok()) << c.why << ": " << c.in;
    // Inside a member that the record skips, too.
    if (!c.in.empty()) {
      EXPECT_FALSE(Decode<Sample>(R"({"unknown":)" + c.in + "}").ok())
          << c.why << " (skipped member): " << c.in;
    }
  }
}

// Valid JSON of the wrong shape for the record fails the whole read.
TEST(JsonDecodeTest, WrongTypesFail) {
  const struct {
    std::string in;
    const char* why;
  } cases[] = {
      {"[]", "list where a record is expected"},
      {R"("x")", "text where a record is expected"},
      {"1", "number where a record is expected"},
      {"true", "boolean where a record is expected"},
      {R"({"id":"5"})", "integer in quotes"},
      {R"({"id":true})", "boolean for an integer"},
      {R"({"id":1.5})", "fraction for an integer"},
      {R"({"method":5})", "number for text"},
      {R"({"method":false})", "boolean for text"},
      {R"({"method":["a"]})", "list for text"},
      {R"({"method":{}})", "object for text"},
      {R"({"flag":1})", "number for a boolean"},
      {R"({"flag":"true"})", "text for a boolean"},
      {R"({"child":[]})", "list for a record"},
      {R"({"child":"x"})", "text for a record"},
      {R"({"child":{"count":"1"}})", "wrong type one level down"},
      {R"({"tags":[]})", "list for a map"},
      {R"({"tags":{"a":1}})", "number for a map's text"},
      {R"({"params":[1e400]})", "number too large for a double"},
      {R"({"id":1,"method":"ok","flag":0})", "late failure after good members"},
  };
  for (const auto& c : cases) {
    Sample got;
    base::Error err = Decode(c.in, got);
    EXPECT_FALSE(err.ok()) << c.why << ": " << c.in;
    EXPECT_EQ(got, Sample()) << c.why << ": a failed read leaves zero";
  }
  base::Result<Sample> r = Decode<Sample>(R"({"method":5})");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(),
            "cannot decode number into text field \"method\"");
}

// ----- Nesting -----

// 10000 levels are valid and 10001 are not, wherever they occur; nothing
// recurses with the depth, so all of it runs on a small stack.
TEST(JsonDepthTest, TenThousandLevelsOnASmallStack) {
  runOnSmallStack([] {
    const std::string ok = nestedArrays(10000);
    base::Result<Value> v = Parse(ok);
    ASSERT_TRUE(v.ok()) << v.error().message();
    EXPECT_FALSE(Parse(nestedArrays(10001)).ok());
    EXPECT_FALSE(Parse(std::string(1 << 20, '[')).ok());

    // Copy, compare, encode and destroy the deep value.
    {
      Value copy = *v;
      EXPECT_TRUE(copy == *v);
      EXPECT_EQ(encodeOrDie(copy), ok);
      Value other = *v;
      other = std::move(copy);
      EXPECT_TRUE(other == *v);
    }

    std::string objects;
    for (int i = 0; i < 10000; i++) objects += R"({"a":)";
    objects += "1" + std::string(10000, '}');
    EXPECT_TRUE(Parse(objects).ok());
    EXPECT_FALSE(Parse(R"({"a":)" + objects + "}").ok());

    // The record counts as one level, for kept and for skipped members.
    for (const char* member : {"params", "unknown"}) {
      const std::string head = std::string(R"({")") + member + "\":";
      EXPECT_TRUE(Decode<Sample>(head + nestedArrays(9999) + "}").ok())
          << member;
      EXPECT_FALSE(Decode<Sample>(head + nestedArrays(10000) + "}").ok())
          << member;
    }

    // Values built in code may nest deeper still.
    Value deep;
    for (int i = 0; i < 200000; i++) {
      Value::Array wrap;
      wrap.push_back(std::move(deep));
      deep = Value(std::move(wrap));
    }
    Value deepCopy = deep;
    EXPECT_TRUE(deepCopy == deep);
    base::Result<std::string> text = Encode(deep);
    ASSERT_TRUE(text.ok());
    EXPECT_EQ(text->size(), 2u * 200000 + 4);
  });
}

// Inputs of about a mebibyte that invite quadratic work or deep recursion
// finish (within the test's time limit) with the right answer.
TEST(JsonDepthTest, LargeInputs) {
  const size_t n = 1 << 20;
  auto repeat = [](std::string_view s, size_t times) {
    std::string out;
    out.reserve(s.size() * times);
    for (size_t i = 0; i < times; i++) out += s;
    return out;
  };
  std::string manyKeys = "{";
  for (size_t i = 0; i < n / 16; i++) {
    manyKeys += (i == 0 ? "\"k" : ",\"k") + std::to_string(i) + "\":0";
  }
  manyKeys += "}";
  const struct {
    std::string in;
    bool ok;
    const char* why;
  } cases[] = {
      {"[" + repeat("1,", n / 2) + "1]", true, "long list"},
      {"\"" + repeat("\\u00e9", n / 6) + "\"", true, "many escapes"},
      {"\"" + repeat("\\ud83d", n / 6) + "\"", true, "many lone surrogates"},
      {"\"" + repeat("\xff", n) + "\"", true, "many invalid bytes"},
      {"{" + repeat(R"("a":[1],)", n / 8) + R"("a":1})", true,
       "one name repeated"},
      {manyKeys, true, "many names"},
      {repeat("1", n), false, "a huge number"},
      {"0." + repeat("0", n) + "1", true, "a tiny number"},
      {"1e" + repeat("9", n), false, "a huge exponent"},
      {"-1e-" + repeat("9", n), true, "a tiny exponent"},
      {repeat("[", n / 2) + repeat("]", n / 2), false, "too deep"},
      {"[" + repeat(nestedArrays(100) + ",", n / 201) + "0]", true,
       "deep, many times over"},
  };
  runOnSmallStack([&] {
    for (const auto& c : cases) {
      EXPECT_EQ(Parse(c.in).ok(), c.ok) << c.why;
      // Skipped as an unknown member, only the syntax counts.
      const bool syntaxOk = c.ok || c.in[0] == '1';
      EXPECT_EQ(Decode<Sample>(R"({"u":)" + c.in + "}").ok(), syntaxOk)
          << c.why;
    }
  });
}

// ----- Values and round trips -----

TEST(JsonValueTest, CopiesAreIndependentAndSelfAssignmentIsSafe) {
  Value v(Value::Object{{"list", Value::Array{Value(1), Value("two")}},
                        {"flag", true}});
  Value copy = v;
  v.asObject()->at("list").asArray()->push_back(Value(3));
  EXPECT_EQ(copy.find("list")->asArray()->size(), 2u);
  EXPECT_FALSE(copy == v);

  // Assigning a part of a value to the value itself.
  Value list = *v.find("list");
  v = *v.find("list");
  EXPECT_TRUE(v == list);
  v = std::move((*v.asArray())[1]);
  EXPECT_EQ(*v.asString(), "two");
  EXPECT_EQ(v.find("x"), nullptr);
}

TEST(JsonRoundTripTest, GenericValuesComeBackCanonical) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {R"( { "b" : [ 1 , 2.50, -0, 1E21, "x" ] , "a" : null , "c" : { } } )",
       R"({"a":null,"b":[1,2.5,-0,1e+21,"x"],"c":{}})"},
      // Byte order of keys, later duplicates winning.
      {R"({"b":1,"a":2,"B":3,"é":4,"aa":5,"":6,"a":7})",
       R"({"":6,"B":3,"a":7,"aa":5,"b":1,"é":4})"},
      {R"(["\u003c/script\u003e","\u2028",true,false,[],{}])",
       R"(["\u003c/script\u003e","\u2028",true,false,[],{}])"},
      {R"("\ud83d\ude00 \/")", "\"😀 /\""},
      {"null", "null"},
  };
  for (const auto& c : cases) {
    base::Result<Value> v = Parse(c.in);
    ASSERT_TRUE(v.ok()) << c.in << ": " << v.error().message();
    EXPECT_EQ(encodeOrDie(*v), c.out) << c.in;
    base::Result<Value> again = Parse(c.out);
    ASSERT_TRUE(again.ok());
    EXPECT_TRUE(*again == *v) << c.out;
  }
}

// Every finite double, written with 17 significant digits, must read back
// to the same bits: a parser that rounds wrongly (or reads by the locale)
// shows up here on whatever platform it is built for.
TEST(JsonRoundTripTest, SeventeenDigitsReadBackToTheSameDouble) {
  std::mt19937_64 rng(17);
  for (int i = 0; i < 20000; i++) {
    const uint64_t bits = rng();
    double d;
    std::memcpy(&d, &bits, sizeof d);
    if (!std::isfinite(d)) continue;
    char text[32];
    std::snprintf(text, sizeof text, "%.17g", d);
    base::Result<Value> v = Parse(text);
    ASSERT_TRUE(v.ok()) << text;
    ASSERT_NE(v->asNumber(), nullptr) << text;
    uint64_t back;
    std::memcpy(&back, v->asNumber(), sizeof back);
    ASSERT_EQ(back, bits) << text;
  }
}

TEST(JsonRoundTripTest, RecordsSurviveEncodeAndDecode) {
  std::string allBytes;
  for (int c = 1; c < 0x80; c++) allBytes += static_cast<char>(c);
  allBytes += "\u2028\u2029é😀\uFFFD";

  Sample s;
  s.ID = INT64_MIN;
  s.Method = allBytes;
  s.Params = Value(Value::Object{
      {"tarnixPath", "/usr/local/bin/tarnix"},
      {"n", Value::Array{Value(0.1), Value(-2), Value(1e300), Value()}}});
  s.Flag = true;
  s.Child = Inner{allBytes, -1};
  s.Tags = {{"z", ""}, {allBytes, "<&>"}};
  s.Raw = RawJSON{R"({"pid":4242})"};

  const std::string text = encodeOrDie(s);
  EXPECT_EQ(text.find('\n'), std::string::npos);
  base::Result<Sample> back = Decode<Sample>(text);
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(*back, s);
  EXPECT_EQ(encodeOrDie(*back), text);
}

// A list of records, as the "history" result carries.
struct Listing {
  std::vector<Inner> Items;
  std::vector<int64_t> Numbers;
  static constexpr auto jsonFields() {
    return std::make_tuple(Member("items", &Listing::Items, kOmitEmpty),
                           Member("numbers", &Listing::Numbers));
  }
  friend bool operator==(const Listing&, const Listing&) = default;
};

TEST(JsonListTest, ListsAreWrittenInOrderAndReadBack) {
  // Lists are values: written also when empty, even with kOmitEmpty.
  EXPECT_EQ(encodeOrDie(Listing()), R"({"items":[],"numbers":[]})");
  Listing l{{{"a<", 1}, {"", -2}}, {3, 0, -1}};
  const std::string text = encodeOrDie(l);
  EXPECT_EQ(text,
            R"({"items":[{"name":"a\u003c","count":1},{"name":"","count":-2}],)"
            R"("numbers":[3,0,-1]})");
  base::Result<Listing> back = Decode<Listing>(text);
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(*back, l);
  back = Decode<Listing>(
      " {\"items\" : [ {\"name\":\"a<\",\"count\":1} , {\"count\":-2} ] ,"
      " \"numbers\":[3, 0,-1]}");
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(*back, l);
  // null reads as an empty list, and as a zero element inside one.
  back = Decode<Listing>(R"({"items":[null],"numbers":null})");
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(*back, (Listing{{Inner()}, {}}));

  const struct {
    const char* in;
    const char* why;
  } bad[] = {
      {R"({"numbers":{}})", "object for a list"},
      {R"({"numbers":"1"})", "text for a list"},
      {R"({"numbers":[1,]})", "trailing comma"},
      {R"({"numbers":[1 2]})", "missing comma"},
      {R"({"numbers":[1)", "unterminated"},
      {R"({"numbers":[1.5]})", "wrong element type"},
      {R"({"items":[{"count":"1"}]})", "wrong type inside an element"},
  };
  for (const auto& c : bad) {
    EXPECT_FALSE(Decode<Listing>(c.in).ok()) << c.why << ": " << c.in;
  }
}

}  // namespace
}  // namespace quorvel::json
