/*
 * Exercises lookup, editing, merging, pruning and comparison of value trees held in memory. Trees
 * come from setters or JSON literals, and results are mostly compared as the text Json writes, in
 * which keys are sorted, so a single string pins the whole tree. Getters called with a null output
 * only ask whether a value of that type is there.
 */
#include "base/values.h"

#include <gtest/gtest.h>

#include <limits>

#include "base/json/json_reader.h"
#include "base/json/json_writer.h"

namespace base {
namespace {

std::string Json(const Value& value) {
  std::string json;
  EXPECT_TRUE(JSONWriter::Write(value, &json));
  return json;
}

scoped_ptr<DictionaryValue> Dictionary(StringPiece json) {
  return DictionaryValue::From(JSONReader::Read(json));
}

scoped_ptr<Value> Integer(int value) { return std::make_unique<FundamentalValue>(value); }

TEST(Values, PathsLeadThroughNestedDictionaries) {
  DictionaryValue root;
  root.SetInteger("a", 1);
  // The integer under "a" gives way to a dictionary, because the path needs one there. In "a..d"
  // the empty middle step is a key of its own.
  root.SetString("a.b.c", u"\u00E9");
  root.SetBoolean("a..d", true);
  root.SetDouble("nan", std::numeric_limits<double>::quiet_NaN());
  root.SetIntegerWithoutPathExpansion("x.y", 3);
  root.Set("list", std::make_unique<ListValue>());
  EXPECT_EQ(Json(root), R"({"a":{"":{"d":true},"b":{"c":"é"}},"list":[],"nan":0.0,"x.y":3})");

  int integer = -1;
  double real = 0;
  std::string text = "untouched";
  EXPECT_TRUE(root.GetBoolean("a..d", nullptr));
  // A path lookup splits "x.y" and finds no "x"; the WithoutPathExpansion calls take the key
  // whole.
  EXPECT_FALSE(root.Get("x.y", nullptr));
  EXPECT_FALSE(root.Get("list.a", nullptr));
  EXPECT_FALSE(root.GetDictionary("list", nullptr));
  EXPECT_TRUE(root.GetList("list", nullptr));
  // A double is not narrowed to an integer, and the failed getter leaves its output alone; the
  // integer 3 below does widen to 3.0.
  EXPECT_FALSE(root.GetInteger("nan", &integer));
  EXPECT_EQ(integer, -1);
  EXPECT_TRUE(root.GetDoubleWithoutPathExpansion("x.y", &real));
  EXPECT_EQ(real, 3.0);
  EXPECT_FALSE(root.GetStringASCII("a.b.c", &text));
  EXPECT_EQ(text, "untouched");
}

TEST(Values, OnlyRemovePathTakesEmptiedParentsAlong) {
  const auto root = Dictionary(R"({"a":{"b":{"c":1}},"k":{"l":{"m":2},"n":3},"x":{"y":4}})");
  scoped_ptr<Value> removed;
  EXPECT_FALSE(root->Remove("a.b.c.d", &removed));
  EXPECT_FALSE(root->RemovePath("a.z", &removed));
  EXPECT_TRUE(root->Remove("x.y", nullptr));
  // "k" still holds "n", so only "l" goes; in the next call "b" and then "a" become empty and go
  // too.
  EXPECT_TRUE(root->RemovePath("k.l.m", nullptr));
  ASSERT_TRUE(root->RemovePath("a.b.c", &removed));
  EXPECT_EQ(Json(*removed), "1");
  EXPECT_EQ(Json(*root), R"({"k":{"n":3},"x":{}})");
}

TEST(Values, MergesAndPrunes) {
  const auto root = Dictionary(R"({"both":{"kept":1,"over":2},"clash":{"a":1},"list":[1]})");
  // Dictionaries on both sides merge key by key; other values, lists included, are replaced, and
  // "a.b" stays one key.
  root->MergeDictionary(Dictionary(R"({"both":{"over":3},"clash":4,"list":[2],"a.b":"c"})").get());
  EXPECT_EQ(Json(*root), R"({"a.b":"c","both":{"kept":1,"over":3},"clash":4,"list":[2]})");

  const auto sparse = Dictionary(R"({"a":{},"b":[{},[]],"c":"","d":[[],null]})");
  EXPECT_EQ(Json(*sparse->DeepCopyWithoutEmptyChildren()), R"({"c":"","d":[null]})");
  EXPECT_EQ(Json(*Dictionary(R"({"a":{}})")->DeepCopyWithoutEmptyChildren()), "{}");
}

TEST(Values, EditsLists) {
  ListValue list;
  EXPECT_FALSE(list.Set(0, nullptr));
  // Setting past the end pads with nulls: index 2 of an empty list gives [null,null,7].
  EXPECT_TRUE(list.Set(2, Integer(7)));
  EXPECT_TRUE(list.Set(0, Integer(5)));
  list.AppendStrings(std::vector<std::string>{"a", "b"});
  EXPECT_FALSE(list.AppendIfNotPresent(Integer(7).release()));
  EXPECT_TRUE(list.AppendIfNotPresent(Integer(8).release()));
  scoped_ptr<Value> nine = Integer(9);
  // Six elements are present, so 7 is out of range and the refused value stays with the caller; 6
  // appends.
  EXPECT_FALSE(list.Insert(7, nine.get()));
  EXPECT_TRUE(list.Insert(6, nine.release()));
  EXPECT_EQ(Json(list), R"([5,null,7,"a","b",8,9])");

  size_t index = 0;
  scoped_ptr<Value> removed;
  EXPECT_TRUE(list.Remove(StringValue("a"), &index));
  EXPECT_EQ(index, 3u);
  EXPECT_FALSE(list.Remove(list.size(), &removed));
  EXPECT_FALSE(list.Get(list.size(), nullptr));
  EXPECT_EQ(Json(**list.Erase(list.Find(FundamentalValue(7)), &removed)), R"("b")");
  EXPECT_EQ(Json(*removed), "7");
  EXPECT_EQ(Json(list), R"([5,null,"b",8,9])");
}

TEST(Values, EachValueEqualsItsCopyAndNoOther) {
  const auto all = ListValue::From(JSONReader::Read(
      R"([null,false,true,0,1,1.0,"","1","2",[],[1],[1,1],[2],{},{"a":1},{"b":1},{"a":2},
          {"a":1,"b":1}])"));
  all->Append(std::make_unique<BinaryValue>());
  all->Append(BinaryValue::CreateWithCopiedBuffer("\0a", 2));
  all->Append(BinaryValue::CreateWithCopiedBuffer("\0b", 2));
  // The test a == b compares addresses, so the list must hold no two equal values. The two filled
  // binary values differ only after a zero byte, which catches a comparison that stops there.
  for (const auto& a : *all) {
    const scoped_ptr<Value> copy = a->CreateDeepCopy();
    for (const auto& b : *all) {
      EXPECT_EQ(copy->Equals(b.get()), a == b) << *a << *b;
      EXPECT_EQ(b->Equals(copy.get()), a == b) << *a << *b;
    }
  }
  EXPECT_TRUE(Value::Equals(nullptr, nullptr));
  EXPECT_FALSE(Value::Equals(all.get(), nullptr));
  EXPECT_FALSE(DictionaryValue::From(all->DeepCopy()));
}

}  // namespace
}  // namespace base
