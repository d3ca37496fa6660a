// Reading named arguments: each kind against the values it takes and refuses,
// the records in both of their forms, and the reading order.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ipc/arguments.hpp"

namespace kestrune {
namespace {

using platform::Json;

// Every call carries the command name "cmd", which the invalid and missing-argument helpers below
// also pass, so each expected error is compared as the whole text a reader produces.
platform::IpcCall call_with(platform::IpcPayload payload) {
  platform::IpcCall call;
  call.command = "cmd";
  call.payload = std::move(payload);
  return call;
}

// Wraps one key and value in an object payload; the value may be any Json, including null, which
// is how the null cases reach a reader.
platform::IpcCall call_with_member(const char* key, const Json& value) {
  Json args = Json::object();
  args[key] = value;
  return call_with(args);
}

// Builds the full refusal text for one argument through the same platform function the readers
// use, so the tests compare complete messages rather than fragments.
std::string invalid(std::string_view key, std::string_view message) {
  return platform::ipc_invalid_argument("cmd", key, message);
}

struct Case {
  const char* name;
  Json payload;  // the whole argument object
  std::string error;  // empty: accepted
};

// Runs one reader over each case. An empty expected error means the read must succeed, and its
// value is handed to on_value; otherwise the read must fail with exactly that text. An ASSERT
// failure returns from this function, so the later cases are skipped once one goes wrong.
template <class Spec>
void check_cases(const Spec& spec, const std::vector<Case>& cases,
                 const std::function<void(const typename Spec::Value&, const Case&)>& on_value) {
  for (const auto& c : cases) {
    // All cases share one loop, so any failure is labelled with the case name.
    SCOPED_TRACE(c.name);
    auto read = spec.read(call_with(c.payload));
    if (c.error.empty()) {
      ASSERT_TRUE(read) << read.error();
      on_value(read.value(), c);
    } else {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error(), c.error);
    }
  }
}

TEST(Arguments, UnsignedThirtyTwoBitIntegers) {
  // Three cases share this text. Keys are matched case-sensitively, so "N" does not count as "n".
  // A payload that is not an object reads as if the key were absent, not as a type error.
  const std::string missing = platform::ipc_missing_argument("cmd", "n");
  // The accepted range is exactly 0 through 4294967295, which is 2^32 - 1; 4294967296 is refused.
  // Floats are refused even when integral, so 2.0 fails like 1.5, and the numeric text "3" is not
  // converted.
  std::vector<Case> cases = {
      {"zero", Json::parse(R"({"n":0})"), ""},
      {"largest", Json::parse(R"({"n":4294967295})"), ""},
      {"one above", Json::parse(R"({"n":4294967296})"),
       invalid("n", "invalid value: integer `4294967296`, expected u32")},
      {"negative", Json::parse(R"({"n":-1})"),
       invalid("n", "invalid value: integer `-1`, expected u32")},
      {"fraction", Json::parse(R"({"n":1.5})"),
       invalid("n", "invalid type: floating point `1.5`, expected u32")},
      {"integral float", Json::parse(R"({"n":2.0})"),
       invalid("n", "invalid type: floating point `2.0`, expected u32")},
      {"text", Json::parse(R"({"n":"3"})"), invalid("n", "invalid type: string \"3\", expected u32")},
      {"null", Json::parse(R"({"n":null})"), invalid("n", "invalid type: null, expected u32")},
      {"absent", Json::object(), missing},
      {"key in other case", Json::parse(R"({"N":1})"), missing},
      {"array payload", Json::parse("[1]"), missing},
  };
  check_cases<arg::U32>(arg::U32{"n"}, cases, [](std::uint32_t value, const Case& c) {
    // Runs only for accepted cases, each of which holds a non-negative integer under "n". Reading
    // that number as uint64 and comparing it with the 32-bit value checks that the reader returned
    // it unchanged.
    EXPECT_EQ(value, c.payload["n"].get<std::uint64_t>());
  });
}

TEST(Arguments, FloatsTextsAndBooleans) {
  // Unlike U32, F64 takes an integer, so 2 reads as 2.0. Text and null are still refused by type.
  auto f = arg::F64{"zoom"}.read(call_with_member("zoom", 2));
  ASSERT_TRUE(f);
  EXPECT_EQ(f.value(), 2.0);
  f = arg::F64{"zoom"}.read(call_with_member("zoom", -1.25));
  ASSERT_TRUE(f);
  EXPECT_EQ(f.value(), -1.25);
  f = arg::F64{"zoom"}.read(call_with_member("zoom", "1"));
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error(), invalid("zoom", "invalid type: string \"1\", expected f64"));
  f = arg::F64{"zoom"}.read(call_with_member("zoom", nullptr));
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error(), invalid("zoom", "invalid type: null, expected f64"));

  // Text refuses null and numbers but accepts the empty string, so emptiness is not a failure for
  // this kind.
  auto t = arg::Text{"id"}.read(call_with_member("id", nullptr));
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error(), invalid("id", "invalid type: null, expected a string"));
  t = arg::Text{"id"}.read(call_with_member("id", 5));
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error(), invalid("id", "invalid type: integer `5`, expected a string"));
  t = arg::Text{"id"}.read(call_with_member("id", ""));
  ASSERT_TRUE(t);
  EXPECT_EQ(t.value(), "");

  // A text that is not UTF-8 (only a payload built in memory can hold one) is
  // described, not thrown over.
  auto b_text = arg::Bool{"on"}.read(call_with_member("on", std::string("\xFF")));
  // The stray byte gives an ordinary invalid-type refusal, and the expected message does not
  // contain the raw byte.
  ASSERT_FALSE(b_text);
  EXPECT_EQ(b_text.error(), invalid("on", "invalid type: string \"\xEF\xBF\xBD\", expected a boolean"));

  // OptionalText treats null and an absent key alike as no value, but a value of the wrong type is
  // still refused rather than ignored.
  auto ot = arg::OptionalText{"id"}.read(call_with_member("id", nullptr));
  ASSERT_TRUE(ot);
  EXPECT_FALSE(ot.value());
  ot = arg::OptionalText{"id"}.read(call_with(Json::object()));
  ASSERT_TRUE(ot);
  EXPECT_FALSE(ot.value());
  ot = arg::OptionalText{"id"}.read(call_with_member("id", true));
  ASSERT_FALSE(ot);
  EXPECT_EQ(ot.error(), invalid("id", "invalid type: boolean `true`, expected a string"));

  // Bool does not read numbers as true or false: integer 1 is refused by type.
  auto b = arg::Bool{"on"}.read(call_with_member("on", 1));
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error(), invalid("on", "invalid type: integer `1`, expected a boolean"));
  // A whole payload that is a string rather than an object gives the missing-argument text, as the
  // array payload did for U32.
  b = arg::Bool{"on"}.read(call_with(Json("not an object")));
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error(), platform::ipc_missing_argument("cmd", "on"));
  // OptionalBool tells null apart from false. Null gives an empty optional; an explicit false
  // comes back as an engaged optional holding false.
  auto ob = arg::OptionalBool{"on"}.read(call_with_member("on", nullptr));
  ASSERT_TRUE(ob);
  EXPECT_FALSE(ob.value());
  ob = arg::OptionalBool{"on"}.read(call_with_member("on", false));
  ASSERT_TRUE(ob);
  EXPECT_EQ(ob.value(), std::optional<bool>(false));
  ob = arg::OptionalBool{"on"}.read(call_with_member("on", "true"));
  ASSERT_FALSE(ob);
  EXPECT_EQ(ob.error(), invalid("on", "invalid type: string \"true\", expected a boolean"));
}

// A raw-bytes payload cannot be searched for keys. The read fails at the first argument and names
// "first", so "second" is never reached. Being optional does not let the first argument pass.
TEST(Arguments, RawBytesFailOnTheFirstNamedArgumentEvenAnOptionalOne) {
  auto call = call_with(platform::RawBytes{'{', '}'});
  auto read = read_arguments(call, arg::OptionalBool{"first"}, arg::Text{"second"});
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(), platform::ipc_raw_payload("cmd", "first"));
}

// Arguments are read in the order given to read_arguments, not in the payload's key order, and
// only the first failure comes back.
TEST(Arguments, ReadingStopsAtTheFirstFailureInOrder) {
  // Only "a" is missing, while "b" holds a text where a boolean is wanted; the missing "a" is
  // reported because it is read first.
  auto call = call_with(Json::parse(R"({"b":"x","c":1})"));
  auto read = read_arguments(call, arg::Text{"a"}, arg::Bool{"b"}, arg::U32{"c"});
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(), platform::ipc_missing_argument("cmd", "a"));

  // Both "b" and "c" are now wrong (a text for a boolean, and -1 for u32), but only the error for
  // "b" is returned.
  call = call_with(Json::parse(R"({"a":"x","b":"x","c":-1})"));
  read = read_arguments(call, arg::Text{"a"}, arg::Bool{"b"}, arg::U32{"c"});
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(), invalid("b", "invalid type: string \"x\", expected a boolean"));

  // A key that no argument names is ignored, and the values come back as a tuple in argument
  // order.
  call = call_with(Json::parse(R"({"a":"x","b":true,"c":7,"ignored":[1]})"));
  read = read_arguments(call, arg::Text{"a"}, arg::Bool{"b"}, arg::U32{"c"});
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(std::get<0>(read.value()), "x");
  EXPECT_TRUE(std::get<1>(read.value()));
  EXPECT_EQ(std::get<2>(read.value()), 7u);
}

TEST(Arguments, DropContextInBothForms) {
  struct DropCase {
    const char* name;
    const char* json;
    std::optional<DropContext> expected;
    std::string error;  // the decoder's message
  };
  // DropContext reads from an object, or from an array of at most three elements in the order
  // projectId, workspace, canAttachFiles. Missing trailing elements and absent members take the
  // defaults, so "{}" and "[]" both give DropContext{}. Unknown object members are ignored.
  // projectId takes null, but canAttachFiles does not, and four elements are one too many.
  const std::vector<DropCase> cases = {
      {"empty object", "{}", DropContext{}, ""},
      {"project and a foreign key", R"({"projectId":"p1","other":3})",
       DropContext{"p1", std::nullopt, false}, ""},
      {"all members", R"({"projectId":null,"workspace":"/w","canAttachFiles":true})",
       DropContext{std::nullopt, "/w", true}, ""},
      {"can attach null", R"({"canAttachFiles":null})", std::nullopt,
       "invalid type: null, expected a boolean"},
      {"project a number", R"({"projectId":5})", std::nullopt,
       "invalid type: integer `5`, expected a string"},
      {"array of a text and null", R"(["p1",null])", DropContext{"p1", std::nullopt, false}, ""},
      {"empty array", "[]", DropContext{}, ""},
      {"array of three", R"([null,"/w",true])", DropContext{std::nullopt, "/w", true}, ""},
      {"array of four", R"(["p1",null,true,1])", std::nullopt,
       "invalid length 4, expected fewer elements in array"},
      {"array with a text flag", R"([null,null,"yes"])", std::nullopt,
       "invalid type: string \"yes\", expected a boolean"},
      {"text", R"("p1")", std::nullopt, "invalid type: string \"p1\", expected struct DropContext"},
      {"number", "1", std::nullopt, "invalid type: integer `1`, expected struct DropContext"},
      {"boolean", "true", std::nullopt, "invalid type: boolean `true`, expected struct DropContext"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each JSON text is placed under "context". A refusal is the decoder's message wrapped by
    // invalid() with the argument name.
    auto read = arg::OptionalDropContext{"context"}.read(call_with_member("context", Json::parse(c.json)));
    if (c.expected) {
      ASSERT_TRUE(read) << read.error();
      EXPECT_EQ(read.value(), c.expected);
    } else {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error(), invalid("context", c.error));
    }
  }
  // An absent key and a null value both give an empty optional, not a default DropContext.
  auto absent = arg::OptionalDropContext{"context"}.read(call_with(Json::object()));
  ASSERT_TRUE(absent);
  EXPECT_FALSE(absent.value());
  auto null = arg::OptionalDropContext{"context"}.read(call_with_member("context", nullptr));
  ASSERT_TRUE(null);
  EXPECT_FALSE(null.value());
}

TEST(Arguments, SnapRectInBothForms) {
  struct RectCase {
    const char* name;
    const char* json;
    std::optional<SnapRect> expected;
    std::string error;
  };
  // SnapRect is stricter than DropContext. The object form needs all four members, in any order,
  // and refuses unknown ones. An unknown member is reported before any missing one, and missing
  // members are reported in the order x, y, width, height. The array form needs exactly four
  // numbers; integers read as f64, but null does not.
  const std::vector<RectCase> cases = {
      {"object", R"({"x":1,"y":2.5,"width":3,"height":4})", SnapRect{1, 2.5, 3, 4}, ""},
      {"object, other order", R"({"height":4,"width":3,"y":2,"x":1})", SnapRect{1, 2, 3, 4}, ""},
      {"height missing", R"({"x":1,"y":2,"width":3})", std::nullopt, "missing field `height`"},
      {"x and height missing", R"({"y":2,"width":3})", std::nullopt, "missing field `x`"},
      {"foreign member", R"({"x":1,"y":2,"width":3,"height":4,"z":5})", std::nullopt,
       "unknown field `z`, expected one of `x`, `y`, `width`, `height`"},
      {"foreign before missing", R"({"x":1,"z":5})", std::nullopt,
       "unknown field `z`, expected one of `x`, `y`, `width`, `height`"},
      {"text member", R"({"x":"1","y":2,"width":3,"height":4})", std::nullopt,
       "invalid type: string \"1\", expected f64"},
      {"array of four", "[1,2,3,4.5]", SnapRect{1, 2, 3, 4.5}, ""},
      {"array of three", "[1,2,3]", std::nullopt,
       "invalid length 3, expected struct SnapRect with 4 elements"},
      {"array of five", "[1,2,3,4,5]", std::nullopt,
       "invalid length 5, expected fewer elements in array"},
      {"array with null", "[1,2,null,4]", std::nullopt, "invalid type: null, expected f64"},
      {"text", R"("r")", std::nullopt, "invalid type: string \"r\", expected struct SnapRect"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = arg::OptionalSnapRect{"rect"}.read(call_with_member("rect", Json::parse(c.json)));
    if (c.expected) {
      ASSERT_TRUE(read) << read.error();
      EXPECT_EQ(read.value(), c.expected);
    } else {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error(), invalid("rect", c.error));
    }
  }
  // Null for the whole rectangle is accepted as no rectangle.
  auto null = arg::OptionalSnapRect{"rect"}.read(call_with_member("rect", nullptr));
  ASSERT_TRUE(null);
  EXPECT_FALSE(null.value());
}

}  // namespace
}  // namespace kestrune
