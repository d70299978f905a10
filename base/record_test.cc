#include "base/record.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace recordtest {

// A small family of records that uses every kind of member the mechanism knows.
struct Inner {
  std::string Name;
  int64_t Size = 0;
  bool operator==(const Inner&) const = default;
};

enum class Style { None, GPT, MBR };
constexpr base::EnumName<Style> kStyleNames[] = {{Style::None, ""}, {Style::GPT, "GPT"}, {Style::MBR, "MBR"}};
std::span<const base::EnumName<Style>> EnumNames(Style) { return kStyleNames; }

struct Base {
  std::string Kind;
  uint32_t Level = 0;
  bool operator==(const Base&) const = default;
};

struct Outer {
  Base Embedded;
  std::string Text;
  std::string Note;  // omitted when empty
  bool Flag = false;
  bool Set = false;  // omitted when false
  int Small = 0;
  uint8_t Byte = 0;
  uint32_t Word = 0;
  uint64_t Wide = 0;
  int64_t Signed = 0;  // omitted when 0
  base::Time At;       // omitted when zero
  base::Time Stamp;    // written in UTC to the second
  Inner Nested;
  std::optional<Inner> Maybe;      // omitted when absent
  std::optional<Inner> MaybeNull;  // null when absent
  std::vector<Inner> Items;        // [] when empty
  std::vector<std::string> Tags;   // null when empty
  std::vector<std::string> Extra;  // omitted when empty
  std::map<std::string, std::string> Headers;
  std::string Loose;  // a wrong type is passed over
  Style Layout = Style::None;  // omitted when the first value
  Style Shape = Style::None;
  bool operator==(const Outer&) const = default;
};

base::Json ToJson(const Inner& r);
base::Status FromJson(const base::Json& j, Inner& r);
base::Json ToJson(const Base& r);
base::Status FromJson(const base::Json& j, Base& r);
base::Json ToJson(const Outer& r);
base::Status FromJson(const base::Json& j, Outer& r);

constexpr base::Field<Inner> kInner[] = {base::F<&Inner::Name>("name"), base::F<&Inner::Size>("size")};
QM_JSON_RECORD(Inner, kInner)

constexpr base::Field<Base> kBase[] = {base::F<&Base::Kind>("kind", base::kOmitEmpty), base::F<&Base::Level>("level")};
QM_JSON_RECORD(Base, kBase)

constexpr base::Field<Outer> kOuter[] = {
    base::Embed<&Outer::Embedded>(),
    base::F<&Outer::Text>("text"),
    base::F<&Outer::Note>("note", base::kOmitEmpty),
    base::F<&Outer::Flag>("flag"),
    base::F<&Outer::Set>("set", base::kOmitEmpty),
    base::F<&Outer::Small>("small"),
    base::F<&Outer::Byte>("byte"),
    base::F<&Outer::Word>("word"),
    base::F<&Outer::Wide>("wide"),
    base::F<&Outer::Signed>("signed", base::kOmitEmpty),
    base::F<&Outer::At>("at", base::kOmitEmpty),
    base::F<&Outer::Stamp>("stamp", base::kUTCSeconds),
    base::F<&Outer::Nested>("nested"),
    base::F<&Outer::Maybe>("maybe", base::kOmitEmpty),
    base::F<&Outer::MaybeNull>("maybeNull"),
    base::F<&Outer::Items>("items", base::kEmptyArray),
    base::F<&Outer::Tags>("tags"),
    base::F<&Outer::Extra>("extra", base::kOmitEmpty),
    base::F<&Outer::Headers>("headers"),
    base::F<&Outer::Loose>("loose", base::kLax),
    base::F<&Outer::Layout>("layout", base::kOmitEmpty),
    base::F<&Outer::Shape>("shape"),
};
QM_JSON_RECORD(Outer, kOuter)

// A record whose members must be there, and one member kept elsewhere.
struct Strict {
  int64_t Count = 0;
  std::string Name;
  std::vector<int> Elsewhere;
  bool operator==(const Strict&) const = default;
};
base::Json ToJson(const Strict& r);
base::Status FromJson(const base::Json& j, Strict& r);
constexpr base::Field<Strict> kStrict[] = {base::F<&Strict::Count>("count", base::kRequired),
                                           base::F<&Strict::Name>("name", base::kRequired | base::kOmitEmpty),
                                           base::Null<Strict>("Elsewhere")};
QM_JSON_RECORD(Strict, kStrict)

namespace {

base::Time timeOf(std::string_view text) { return *base::ParseRFC3339(text); }

// The zero record writes every member that is not left out, each as its empty form.
TEST(Record, WritesZeroRecordWithOmitRules) {
  EXPECT_EQ(base::DumpJSON(ToJson(Outer{})),
            R"({"level":0,"text":"","flag":false,"small":0,"byte":0,"word":0,"wide":0,)"
            R"("stamp":"0001-01-01T00:00:00Z","nested":{"name":"","size":0},"maybeNull":null,"items":[],)"
            R"("tags":null,"headers":null,"loose":"","shape":""})");
}

Outer full() {
  Outer o;
  o.Embedded = {"full", 7};
  o.Text = "t";
  o.Note = "n";
  o.Flag = true;
  o.Set = true;
  o.Small = -3;
  o.Byte = 255;
  o.Word = 4294967295u;
  o.Wide = 18446744073709551615u;
  o.Signed = -9007199254740993;
  o.At = timeOf("2026-12-31T06:31:41.5+01:00");
  o.Stamp = timeOf("2026-12-31T05:31:41Z");
  o.Nested = {"in", 1};
  o.Maybe = Inner{"m", 2};
  o.MaybeNull = Inner{"", 0};
  o.Items = {{"a", 1}, {"b", 2}};
  o.Tags = {"x", "y"};
  o.Extra = {"e"};
  o.Headers = {{"B", "2"}, {"A", "1"}};
  o.Loose = "l";
  o.Layout = Style::GPT;
  o.Shape = Style::MBR;
  return o;
}

TEST(Record, WritesEveryKindInFieldOrderAndReadsItBack) {
  Outer o = full();
  std::string text = base::DumpJSON(ToJson(o));
  EXPECT_EQ(text,
            R"({"kind":"full","level":7,"text":"t","note":"n","flag":true,"set":true,"small":-3,"byte":255,)"
            R"("word":4294967295,"wide":18446744073709551615,"signed":-9007199254740993,)"
            R"("at":"2026-12-31T06:31:41.5+01:00","stamp":"2026-12-31T05:31:41Z","nested":{"name":"in","size":1},)"
            R"("maybe":{"name":"m","size":2},"maybeNull":{"name":"","size":0},)"
            R"("items":[{"name":"a","size":1},{"name":"b","size":2}],"tags":["x","y"],"extra":["e"],)"
            R"("headers":{"A":"1","B":"2"},"loose":"l","layout":"GPT","shape":"MBR"})");
  Outer back;
  auto j = base::ParseJSON(text);
  ASSERT_TRUE(j);
  ASSERT_TRUE(FromJson(*j, back));
  EXPECT_EQ(back, o);

  Outer zero;
  ASSERT_TRUE(FromJson(ToJson(Outer{}), zero));
  EXPECT_EQ(zero, Outer{});
}

// Keys in any case, unknown members, null members and null list items.
TEST(Record, ReadsKeysWithoutCaseAndIgnoresUnknownMembers) {
  auto j = base::ParseJSON(
      R"({"KIND":"k","Level":3,"TeXt":"t","unknown":{"deep":[1,2]},"nested":{"NAME":"n","other":true},)"
      R"("note":null,"items":[null,{"Size":4}],"Layout":"gpt","Headers":{"h":"v","gone":null},"maybe":{"name":"m"}})");
  ASSERT_TRUE(j);
  Outer o;
  o.Note = "kept";  // a null member leaves the field as it was
  ASSERT_TRUE(FromJson(*j, o));
  EXPECT_EQ(o.Embedded, (Base{"k", 3}));
  EXPECT_EQ(o.Text, "t");
  EXPECT_EQ(o.Note, "kept");
  EXPECT_EQ(o.Nested, (Inner{"n", 0}));
  EXPECT_EQ(o.Items, (std::vector<Inner>{{}, {"", 4}}));
  EXPECT_EQ(o.Headers, (std::map<std::string, std::string>{{"h", "v"}}));
  EXPECT_EQ(o.Maybe, (Inner{"m", 0}));
  EXPECT_EQ(o.Layout, Style::GPT);  // an enum's name is read without regard to case too

  // An exact match wins over a member that differs only in case.
  auto both = base::ParseJSON(R"({"Text":"upper","text":"exact"})");
  Outer b;
  ASSERT_TRUE(FromJson(*both, b));
  EXPECT_EQ(b.Text, "exact");

  Outer n;
  EXPECT_TRUE(FromJson(base::Json(nullptr), n));  // null is the zero record
}

TEST(Record, WrongTypesNameTheMember) {
  struct Case {
    const char* json;
    const char* error;
  };
  const Case cases[] = {
      {R"({"text":1})", R"(json: member "text": expected a string)"},
      {R"({"flag":"yes"})", R"(json: member "flag": expected a boolean)"},
      {R"({"small":1.5})", R"(json: member "small": expected an integer)"},
      {R"({"byte":256})", R"(json: member "byte": number out of range)"},
      {R"({"word":-1})", R"(json: member "word": number out of range)"},
      {R"({"small":2147483648})", R"(json: member "small": number out of range)"},
      {R"({"signed":9223372036854775808})", R"(json: member "signed": number out of range)"},
      {R"({"at":5})", R"(json: member "at": expected a time)"},
      {R"({"items":{}})", R"(json: member "items": expected an array)"},
      {R"({"items":[{"size":"x"}]})", R"(json: member "items": json: member "size": expected an integer)"},
      {R"({"nested":[]})", R"(json: member "nested": json: expected an object)"},
      {R"({"headers":{"a":1}})", R"(json: member "headers": member "a": expected a string)"},
      {R"({"layout":"APM"})", R"(json: member "layout": unknown value "APM")"},
      {R"({"layout":1})", R"(json: member "layout": expected a string)"},
      {R"({"LEVEL":"x"})", R"(json: member "level": expected an integer)"},  // embedded, named by its key
      {R"([1])", "json: expected an object"},
  };
  for (const Case& c : cases) {
    auto j = base::ParseJSON(c.json);
    ASSERT_TRUE(j) << c.json;
    Outer o;
    auto st = FromJson(*j, o);
    ASSERT_FALSE(st) << c.json;
    EXPECT_EQ(st.error().Text(), c.error) << c.json;
  }
}

// A time that does not parse carries the parser's own words after the member's name.
TEST(Record, BadTimeKeepsTheParserText) {
  Outer o;
  auto st = FromJson(*base::ParseJSON(R"({"at":"yesterday"})"), o);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Text().starts_with(R"(json: member "at": )")) << st.error().Text();
  EXPECT_GT(st.error().Text().size(), std::string_view(R"(json: member "at": )").size());
}

// The first failure ends the reading; what came before it stays read. A lax member of the
// wrong type is passed over.
TEST(Record, FirstFailureKeepsEarlierMembersAndLaxPassesOver) {
  Outer o;
  auto st = FromJson(*base::ParseJSON(R"({"text":"read","flag":1,"small":5})"), o);
  ASSERT_FALSE(st);
  EXPECT_EQ(o.Text, "read");
  EXPECT_EQ(o.Small, 0);

  Outer lax;
  ASSERT_TRUE(FromJson(*base::ParseJSON(R"({"loose":7,"text":"after"})"), lax));
  EXPECT_EQ(lax.Loose, "");
  EXPECT_EQ(lax.Text, "after");
}

// A whole document: only an object is a record, and it says so in the caller's words.
TEST(Record, ParseRecordWantsAnObject) {
  auto ok = base::ParseRecord<Inner>(R"({"NAME":"n","size":2,"more":[]})");
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(*ok, (Inner{"n", 2}));
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {"null", "not an object here"},
      {"[1]", "not an object here"},
      {R"({"size":true})", R"(json: member "size": expected an integer)"},
  };
  for (const Case& c : cases) {
    auto r = base::ParseRecord<Inner>(c.text, "not an object here");
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().Text(), c.error) << c.text;
  }
  auto bad = base::ParseRecord<Inner>("{");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Text().starts_with("invalid JSON: ")) << bad.error().Text();
}

TEST(Record, RequiredMembersAndNullPlaceholders) {
  EXPECT_EQ(base::DumpJSON(ToJson(Strict{3, "n", {1, 2}})), R"({"count":3,"name":"n","Elsewhere":null})");
  EXPECT_EQ(base::DumpJSON(ToJson(Strict{})), R"({"count":0,"Elsewhere":null})");
  struct Case {
    const char* json;
    const char* error;  // empty: reads
  };
  const Case cases[] = {
      {R"({"count":1,"name":"n","elsewhere":[1]})", ""},
      {R"({"count":1,"name":"n","Elsewhere":"not read"})", ""},
      {R"({"name":"n"})", R"(json: member "count": missing)"},
      {R"({"count":null,"name":"n"})", R"(json: member "count": missing)"},
      {R"({"count":1})", R"(json: member "name": missing)"},
      {R"({"count":"1","name":"n"})", R"(json: member "count": expected an integer)"},
  };
  for (const Case& c : cases) {
    Strict s;
    auto st = FromJson(*base::ParseJSON(c.json), s);
    if (*c.error == 0) {
      ASSERT_TRUE(st) << c.json << ": " << st.error();
      EXPECT_EQ(s, (Strict{1, "n", {}})) << c.json;
    } else {
      ASSERT_FALSE(st) << c.json;
      EXPECT_EQ(st.error().Text(), c.error) << c.json;
    }
  }
}

// Reading stays linear in the members: many unknown members and many list items.
TEST(Record, LargeInputsReadInLinearTime) {
  std::string text = "{";
  for (int i = 0; i < 100000; i++) text += "\"u" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  text += R"("items":[)";
  for (int i = 0; i < 100000; i++) text += std::string(i ? "," : "") + R"({"name":"n","size":1})";
  text += "]}";
  auto j = base::ParseJSON(text);
  ASSERT_TRUE(j);
  const auto start = std::chrono::steady_clock::now();
  Outer o;
  ASSERT_TRUE(FromJson(*j, o));
  EXPECT_EQ(o.Items.size(), 100000u);
  // Quadratic work on 100,000 members would take minutes; linear work takes milliseconds.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

}  // namespace
}  // namespace recordtest
