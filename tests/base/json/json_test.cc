/*
 * Drives the JSON reader, writer and string escaper with literal inputs and compares exact output.
 * Reader tables go through Reread, which turns a parse into either the text Json writes for the
 * tree or the error message, so one string comparison covers success and failure. Later tests
 * follow strings out of a parsed tree after the tree is gone, count the log lines that removals
 * and swaps leave, and have Python's json module check what the writer produced.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <vector>

#include "base/json/json_reader.h"
#include "base/json/json_string_value_serializer.h"
#include "base/json/json_writer.h"
#include "base/json/string_escape.h"
#include "base/strings/stringprintf.h"
#include "support/child_process.h"
#include "support/log_capture.h"

namespace base {
namespace {

using enum JSONReader::JsonParseError;

std::string Json(const Value& value, int options = 0) {
  std::string json;
  EXPECT_TRUE(JSONWriter::WriteWithOptions(value, options, &json));
  return json;
}

// The text as written back, or the error message. It is parsed from a block of its exact size, so
// that a read past the end is caught.
std::string Reread(StringPiece text, int options = JSONReader::kStrict) {
  const std::vector<char> exact(text.begin(), text.end());
  std::string message;
  const auto root =
      JSONReader::ReadAndReturnError({exact.data(), exact.size()}, options, nullptr, &message);
  return root ? Json(*root) : message;
}

// The table pins several choices at once. The last of two equal keys wins, and keys come back
// sorted, so "a.b" precedes "b". An integer past 2147483647 turns into a double, hence
// 2147483648.0. A block comment left open after the root is accepted. The last row nests 99
// levels, which still parse, while 100 fail in LocatesTheFirstError.
TEST(JsonReader, ReadsJsonAndItsExtensions) {
  const struct {
    std::string text, written;
  } kCases[] = {
      {" {\"b\" : [true,false,null],\r\n\t\"a.b\":{}} ", R"({"a.b":{},"b":[true,false,null]})"},
      {R"({"a":1,"a":2})", R"({"a":2})"},
      {"\xEF\xBB\xBF[1]", "[1]"},
      {"/*/ c **/[1 /* d */, // e\r2] // f", "[1,2]"},
      {"[1] /* open", "[1]"},
      {"[-0,2147483647,2147483648,-1.5E+2,1e-2]", "[0,2147483647,2147483648.0,-150.0,0.01]"},
      {R"("a\"\\\/\b\f\n\r\t\vz")", R"("a\"\\/\b\f\n\r\t\u000Bz")"},
      {R"("\u0041\x41\xe9\ud83d\ude00é")", "\"AA\xC3\xA9\xF0\x9F\x98\x80\xC3\xA9\""},
      {R"({"a\u0000":1,"a":"\u0000"})", R"({"a":"\u0000","a\u0000":1})"},
      {"\"raw\n\x01\"", R"("raw\n\u0001")"},
      {std::string(99, '[') + std::string(99, ']'), std::string(99, '[') + std::string(99, ']')},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(Reread(c.text), c.written);
    EXPECT_EQ(Reread(c.text, JSONReader::kDetachedChildren), c.written);
  }
  EXPECT_EQ(Reread(R"([{"a":1,},])", JSONReader::kAllowTrailingCommas), R"([{"a":1}])");
}

TEST(JsonReader, LocatesTheFirstError) {
  const struct {
    std::string text;
    JSONReader::JsonParseError code;
    int column, line = 1;
  } kCases[] = {
      {"", kErrorUnexpectedToken, 1},
      {"[1,", kErrorUnexpectedToken, 4},
      {"[1\n,x]", kErrorUnexpectedToken, 3, 2},
      {"[\r\n\r x]", kErrorUnexpectedToken, 3, 3},
      {"\xEF\xBB\xBF?", kErrorUnexpectedToken, 4},
      {std::string(100, '['), kErrorTooMuchNesting, 100},
      {"{a:1}", kErrorUnquotedDictionaryKey, 2},
      {R"({"a" 1})", kErrorSyntax, 6},
      {R"({"a":"x" "b":2})", kErrorSyntax, 9},
      {R"(["x" "y"])", kErrorSyntax, 6},
      {R"({"a":1,})", kErrorTrailingComma, 8},
      {"[1] x", kErrorUnexpectedDataAfterRoot, 5},
      {"truex", kErrorUnexpectedDataAfterRoot, 5},
      {"[truex]", kErrorSyntax, 6},
      {"[nul", kErrorSyntax, 2},
      {"[1 2]", kErrorSyntax, 4},
      {"01", kErrorSyntax, 3},
      {"-", kErrorSyntax, 2},
      {"1.", kErrorSyntax, 2},
      {"[1.]", kErrorSyntax, 4},
      {"1e+", kErrorSyntax, 4},
      {"[1e400\n]", kErrorSyntax, 2},
      {"5e-324", kErrorSyntax, 1},
      {"\"", kErrorSyntax, 1},
      {"\"ab", kErrorSyntax, 4},
      {"\"\xFF\x80\"", kErrorUnsupportedEncoding, 3},
      {"\"\x80\x80\"", kErrorUnsupportedEncoding, 3},
      {"\"\xEF\xB7\x90\"", kErrorUnsupportedEncoding, 5},
      {"\"\xE2\x82", kErrorUnsupportedEncoding, 4},
      {R"("\q")", kErrorInvalidEscape, 3},
      {R"("\)", kErrorInvalidEscape, 3},
      {R"("\x)", kErrorInvalidEscape, 4},
      {R"("\x4)", kErrorInvalidEscape, 3},
      {R"("\x-1")", kErrorInvalidEscape, 3},
      {R"("\u004)", kErrorInvalidEscape, 3},
      {R"("\u0x41")", kErrorInvalidEscape, 3},
      {R"("\uFFFE")", kErrorInvalidEscape, 6},
      {R"("\ude00")", kErrorInvalidEscape, 6},
      {R"("\ud83d")", kErrorInvalidEscape, 6},
      {R"("\ud83dabcde")", kErrorInvalidEscape, 7},
      {R"("\ud83d\nabc")", kErrorInvalidEscape, 8},
      {R"("\ud83d\ude0)", kErrorInvalidEscape, 9},
      {R"("\ud83d\u0041")", kErrorInvalidEscape, 12},
  };
  for (const auto& c : kCases) {
    const std::string message = StringPrintf("Line: %d, column: %d, %s", c.line, c.column,
                                             JSONReader::ErrorCodeToString(c.code).c_str());
    EXPECT_EQ(Reread(c.text, JSONReader::kDetachedChildren), message) << c.text;
  }
}

// One reader serves three parses, and each must replace what the one before left: the nesting
// error overrides the trailing comma, and a success clears the message.
TEST(JsonReader, ReportsOnItsLastParse) {
  JSONReader reader;
  EXPECT_FALSE(reader.ReadToValue("[1,]"));
  EXPECT_EQ(reader.GetErrorMessage(), "Line: 1, column: 4, Trailing comma not allowed.");
  EXPECT_FALSE(reader.ReadToValue(std::string(100, '[')));
  EXPECT_EQ(reader.error_code(), 5);
  EXPECT_TRUE(reader.ReadToValue("[[]]"));
  EXPECT_EQ(reader.GetErrorMessage(), "");
  EXPECT_EQ(JSONReader::ErrorCodeToString(static_cast<JSONReader::JsonParseError>(9)), "");

  int code = 0;
  JSONStringValueDeserializer deserializer("[1,]");
  EXPECT_FALSE(deserializer.Deserialize(&code, nullptr));
  EXPECT_EQ(code, 4);
  deserializer.set_trailing_commas(true);
  EXPECT_TRUE(deserializer.Deserialize(nullptr, nullptr));
}

// Both root and list die at the end of the inner block, and the checks on the removed values
// follow it. A value still pointing at text that only its old root kept alive would then read
// freed memory.
TEST(JsonReader, StringsOutliveTheirTreeHoweverTheyLeaveIt) {
  scoped_ptr<Value> top, nested, pruned, erased;
  DictionaryValue swapped;
  ListValue swapped_list;
  swapped_list.AppendInteger(1);
  {
    const auto root = DictionaryValue::From(
        JSONReader::Read(R"({"a":{"b":"nested"},"c":{"d":"pruned"},"e":"top"})"));
    ASSERT_TRUE(root->Remove("e", &top));
    ASSERT_TRUE(root->Remove("a.b", &nested));
    ASSERT_TRUE(root->RemovePath("c.d", &pruned));
    swapped.Swap(DictionaryValue::From(JSONReader::Read(R"({"f":"swapped"})")).get());

    const auto list = ListValue::From(JSONReader::Read(R"(["erased","left"])"));
    list->Erase(list->begin(), &erased);
    list->Swap(&swapped_list);
    EXPECT_EQ(Json(*list), "[1]");
  }
  EXPECT_EQ(Json(*nested) + Json(*pruned) + Json(*erased), R"("nested""pruned""erased")");
  EXPECT_EQ(Json(swapped) + Json(swapped_list), R"({"f":"swapped"}["left"])");

  // What leaves the root itself is a copy; the rest are still views.
  const StringValue* owned = nullptr;
  // Asking for a StringValue tells a copy from a view: the call fails for nested, although nested
  // was written as a string above, and succeeds for top.
  EXPECT_FALSE(nested->GetAsString(&owned));
  ASSERT_TRUE(top->GetAsString(&owned));
  EXPECT_EQ(owned->GetString(), "top");
}

TEST(JsonReader, TheRootHandsOutCopiesAndSaysSoAtVerboseLevelOne) {
  const int min_level = logging::GetMinLogLevel();
  logging::SetMinLogLevel(-1);
  test::LogCapture log;
  const auto dictionary = DictionaryValue::From(JSONReader::Read(R"({"a":"x","b":"y"})"));
  const auto list = ListValue::From(JSONReader::Read(R"(["x","y"])"));
  scoped_ptr<Value> from_dictionary, from_list;
  ASSERT_TRUE(dictionary->RemoveWithoutPathExpansion("a", &from_dictionary));
  ASSERT_TRUE(list->Remove(size_t{0}, &from_list));
  EXPECT_TRUE(dictionary->RemoveWithoutPathExpansion("b", nullptr));
  EXPECT_TRUE(list->Remove(size_t{0}, nullptr));
  DictionaryValue other_dictionary;
  ListValue other_list;
  dictionary->Swap(&other_dictionary);
  list->Swap(&other_list);
  // The level is global to the process, so it goes back as soon as the last call that should log
  // is done.
  logging::SetMinLogLevel(min_level);

  const StringValue* copy = nullptr;
  EXPECT_TRUE(from_dictionary->GetAsString(&copy));
  EXPECT_TRUE(from_list->GetAsString(&copy));
  EXPECT_EQ(copy->GetString(), "x");
  // A removal without an output copies nothing.
  EXPECT_EQ(log.Count("Remove()ing from a DictionaryValue inefficiently."), 1);
  EXPECT_EQ(log.Count("Remove()ing from a ListValue inefficiently."), 1);
  EXPECT_EQ(log.Count("Swap()ing a DictionaryValue inefficiently."), 1);
  EXPECT_EQ(log.Count("Swap()ing a ListValue inefficiently."), 1);
  for (const auto& line : log.lines()) EXPECT_EQ(line.severity, -1) << line.message;
}

// ".0" is added where the text would otherwise read back as an integer: 1 gives "1.0", while
// "1e+06" already has an exponent. kPlainIntegralDoubles drops it for whole numbers that fit a
// signed 64-bit integer. -2^63 just fits and is written with all its digits; 2^63 is one past the
// largest, so it keeps the double form.
TEST(JsonWriter, WritesDoublesThatReadBackAsDoubles) {
  const struct {
    double value;
    const char *text, *plain;
  } kCases[] = {
      {1, "1.0", "1"},
      {0.5, "0.5", "0.5"},
      {-0.5, "-0.5", "-0.5"},
      {-0.0, "-0.0", "0"},
      {1e5, "100000.0", "100000"},
      {1e6, "1e+06", "1000000"},
      {1.5e-7, "1.5e-07", "1.5e-07"},
      {-0x1p63, "-9223372036854776000.0", "-9223372036854775808"},
      {0x1p63, "9223372036854776000.0", "9223372036854776000.0"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(Json(FundamentalValue(c.value)), c.text);
    EXPECT_EQ(Json(FundamentalValue(c.value), JSONWriter::kPlainIntegralDoubles), c.plain);
  }
}

TEST(JsonWriter, PrettyPrints) {
  std::ostringstream out;
  // Streaming a Value gives the pretty form, with three spaces per level and a final line break.
  // An empty dictionary still spans several lines, whereas an empty list stays on one.
  out << *JSONReader::Read(R"({"k":[1,{"x":[]}],"e":{}})");
  EXPECT_EQ(out.str(),
            "{\n"
            "   \"e\": {\n"
            "\n"
            "   },\n"
            "   \"k\": [ 1, {\n"
            "      \"x\": [  ]\n"
            "   } ]\n"
            "}\n");
}

TEST(JsonWriter, FailsOnBinaryValuesUnlessTheyAreOmitted) {
  const auto root = DictionaryValue::From(JSONReader::Read(R"({"b":[1,2]})"));
  root->Set("a", std::make_unique<BinaryValue>());
  ListValue* list = nullptr;
  ASSERT_TRUE(root->GetList("b", &list));
  list->Insert(1, std::make_unique<BinaryValue>().release());

  test::LogCapture log;
  std::string json;
  JSONStringValueSerializer serializer(&json);
  EXPECT_FALSE(serializer.Serialize(*root));
  // Failure does not stop the writer: it leaves a gap for each binary value, so the text is not
  // valid JSON and only the return value tells.
  EXPECT_EQ(json, R"({"a":,"b":[1,,2]})");
  EXPECT_TRUE(serializer.SerializeAndOmitBinaryValues(*root));
  EXPECT_EQ(json, R"({"b":[1,2]})");
  EXPECT_EQ(log.Count("Cannot serialize binary value."), 2);
  EXPECT_FALSE(JSONStringValueSerializer(nullptr).Serialize(FundamentalValue(1)));
}

TEST(JsonWriter, EscapesTextAndBytes) {
  EXPECT_EQ(GetQuotedJSONString("<\u2028\t\x01\x7Fé"), "\"\\u003C\\u2028\\t\\u0001\x7Fé\"");
  EXPECT_EQ(GetQuotedJSONString(u"\U0001F600\u2029"), "\"\U0001F600\\u2029\"");
  // The initial ">" shows that EscapeJSONString appends. False reports that invalid input was
  // replaced by U+FFFD, here a stray byte and then an unpaired surrogate; the rest of the text is
  // still written.
  std::string text = ">";
  EXPECT_FALSE(EscapeJSONString("a\xFFz", false, &text));
  EXPECT_FALSE(EscapeJSONString(string16{0xD800, '!'}, false, &text));
  EXPECT_EQ(text, ">a\uFFFDz\uFFFD!");
  EXPECT_EQ(EscapeBytesAsInvalidJSONString("\n<\xE9\x7F~", true), R"("\n\u003C\u00E9\u007F~")");
}

// The first five are the examples of RFC 8259, section 13.
TEST(Json, RoundTripsAndAgreesWithPython) {
  const char* const kDocuments[] = {
      R"({"Image": {"Width": 800, "Height": 600, "Title": "View from 15th Floor",
          "Thumbnail": {"Url": "http://www.example.com/image/481989943", "Height": 125,
                        "Width": 100},
          "Animated" : false, "IDs": [116, 943, 234, 38793]}})",
      R"([{"precision": "zip", "Latitude": 37.7668, "Longitude": -122.3959, "Address": "",
           "City": "SAN FRANCISCO", "State": "CA", "Zip": "94107", "Country": "US"},
          {"precision": "zip", "Latitude": 37.371991, "Longitude": -122.026020, "Address": "",
           "City": "SUNNYVALE", "State": "CA", "Zip": "94085", "Country": "US"}])",
      R"("Hello world!")",
      "42",
      "true",
      R"({"<\u0000\u001f\"\\":[0.5,-0.25,1e6,1e21,1.5e-7,"\u2028\ud83d\ude00\u007f",{},[]]})",
  };
  // With -c, sys.argv[0] is not a document, so given texts sit at odd positions and written ones
  // at even positions. Six documents in two layouts make twelve pairs for one Python process.
  std::vector<std::string> command = {"python3", "-c",
                                      "import json, sys\n"
                                      "for given, written in zip(sys.argv[1::2], sys.argv[2::2]):\n"
                                      "  assert json.loads(given) == json.loads(written), written"};
  for (const char* document : kDocuments) {
    const auto root = JSONReader::Read(document);
    ASSERT_TRUE(root) << document;
    // The unary plus yields an int to match the 0, as the elements of the braced list need a
    // single type.
    for (const int options : {0, +JSONWriter::kPrettyPrint}) {
      const std::string written = Json(*root, options);
      // Trees are compared, so layout does not matter. Value::Equals also tells 1 from 1.0, which
      // Python's == does not.
      EXPECT_TRUE(Value::Equals(root.get(), JSONReader::Read(written).get())) << written;
      command.insert(command.end(), {document, written});
    }
  }
  // PYTHONUTF8 makes Python decode its arguments as UTF-8 under any locale; the emoji is written
  // as raw UTF-8. A failed assert ends Python with a non-zero code.
  test::ChildProcess python(command, {.environment = {"PYTHONUTF8=1"}});
  EXPECT_EQ(python.Wait(), 0) << python.Output();
}

}  // namespace
}  // namespace base
