#include <gmock/gmock.h>

#include "base/command_line.h"
#include "base/logging.h"
#include "common/conf/lumo_endpoint_config.h"
#include "common/conf/lumo_json_differ.h"
#include "common/util/parameters.h"
#include "support/log_capture.h"
#include "support/paths.h"

namespace kry {
namespace {

using testing::ElementsAre;
using testing::IsEmpty;
using testing::UnorderedElementsAre;
using Diff = LumoJsonDiffItem;
using Calls = std::vector<std::string>;

// Notes each call as "<label> <operation> <value>".
class NotingObserver final : public LumoConfigObserver {
 public:
  NotingObserver(std::string label, Calls& calls) : label_(std::move(label)), calls_(calls) {}

  void OnConfigItemUpdated(std::shared_ptr<LumoConfigItem> item, OperationType operation) override {
    calls_.push_back(label_ + " " + std::to_string(operation) + " " +
                     (item ? item->GetStringValue() : "none"));
  }

 private:
  const std::string label_;
  Calls& calls_;
};

void Deliver(LumoEndpointConfig& store, std::vector<Diff> diffs) {
  store.OnConfigItemUpdated(diffs);
}

TEST(JsonDiffer, ReportsEachChangeOnceAgainstTheVersionBefore) {
  LumoJsonDiffer differ({});
  EXPECT_THAT(differ.OnNewVersionCame(R"({"a":"1","b":2})"),
              UnorderedElementsAre(Diff{"a", Diff::kAdded, "1"}, Diff{"b", Diff::kAdded, "2"}));
  EXPECT_THAT(differ.OnNewVersionCame(R"({"a":"1","b":3})"),
              ElementsAre(Diff{"b", Diff::kModified, "3"}));
  EXPECT_THAT(differ.OnNewVersionCame(R"({"b":3})"), ElementsAre(Diff{"a", Diff::kDeleted, ""}));
  EXPECT_THAT(differ.OnNewVersionCame(R"({"b":"3"})"), IsEmpty());
  EXPECT_THAT(differ.OnNewVersionCame(R"({"c.d": {"x": 1}})"),
              ElementsAre(Diff{"b", Diff::kDeleted, ""}, Diff{"c.d", Diff::kAdded, R"({"x":1})"}));
  EXPECT_THAT(differ.OnNewVersionCame(""), ElementsAre(Diff{"c.d", Diff::kDeleted, ""}));
}

TEST(JsonDiffer, SkipsAVersionThatIsNoObject) {
  LumoJsonDiffer differ(ConfigMap{{"a", "1"}});
  for (const char* json : {R"({"a":)", R"({"a":2} x)", "[1]", "7", " ", R"({"a":2,})"}) {
    EXPECT_THAT(differ.OnNewVersionCame(json), IsEmpty()) << json;
  }
  EXPECT_THAT(differ.OnNewVersionCame(R"({"a":1})"), IsEmpty());
}

TEST(ConfigStore, TellsTheObserversOfANameAndThenThoseOfItsPrefixes) {
  LumoEndpointConfig store;
  Calls calls;
  NotingObserver root("root", calls), a("a", calls), ab("ab", calls), abc("abc", calls);
  store.AddObserver("", &root);
  store.AddObserver("a", &a);
  store.AddObserver("a.b", &ab);
  Deliver(store, {{"a.b.c", Diff::kAdded, "unheard"}, {"a.*", Diff::kAdded, "unheard"}});
  EXPECT_THAT(calls, IsEmpty());

  store.AddObserver("a.b.c", &abc);
  store.AddObserver("a.b.c", &abc);
  Deliver(store, {{"a.b.c", Diff::kModified, "v"}});
  EXPECT_THAT(calls, ElementsAre("abc 1 v", "ab 1 v", "a 1 v"));
  EXPECT_EQ(store.GetString("a.b.c"), "v");

  store.RemoveObserver("a.b", &ab);
  EXPECT_THAT(store.FindAllObservers("a.b.c"), ElementsAre(&abc, &a));
  EXPECT_THAT(store.FindAllObservers(""), IsEmpty());
}

TEST(ConfigStore, ADeletionHandsOverTheItemAsItWasLoaded) {
  LumoEndpointConfig store;
  Calls calls;
  NotingObserver observer("o", calls);
  store.AddObserver("loaded", &observer);
  store.AddObserver("supplied", &observer);
  store.AddConfigItemsFromStringMap({{"loaded", "first"}});

  Deliver(store, {{"loaded", Diff::kModified, "second"},
                  {"supplied", Diff::kModified, "x"},
                  {"loaded", Diff::kDeleted, ""},
                  {"supplied", Diff::kDeleted, ""}});
  EXPECT_THAT(calls, ElementsAre("o 1 second", "o 1 x", "o 2 first", "o 2 none"));
  EXPECT_THAT(store.ToConfigMap(), IsEmpty());
}

TEST(ConfigStore, SwitchesBeatTheFileWhichBeatsTheDefaults) {
  const test::ScratchDir dir;
  const std::string file = dir.File("endpoint.cfg");
  test::WriteFile(file, "x=file\ny=file\n");
  const base::CommandLine switches({"program", "--cfg=" + file, "--x=switch", "--host=h"});

  LumoEndpointConfig store;
  store.Initialize({{"x", "default"}, {"y", "default"}, {"z", "default"}}, &switches);
  EXPECT_EQ(store.ToConfigMap(), (ConfigMap{{"x", "switch"},
                                            {"y", "file"},
                                            {"z", "default"},
                                            {"cfg", file},
                                            {"lumo_endpoint_hostname", "h"}}));
}

TEST(ConfigStore, ReadsTextAsTypedValuesAndAddsDefaults) {
  LumoEndpointConfig store;
  store.AddConfigItemsFromStringMap(
      {{"two", "2"}, {"word", "true"}, {"minus", "-1"}, {"mixed", "12abc"}, {"list", "a, b"}});
  EXPECT_TRUE(store.GetBool("two"));
  EXPECT_FALSE(store.GetBool("word"));
  EXPECT_FALSE(store.GetBool("minus"));
  EXPECT_EQ(store.GetUint32("minus"), 4294967295u);
  EXPECT_EQ(store.GetUint32("mixed", true, 9), 12u);
  EXPECT_THAT(store.GetStringList("list"), ElementsAre("a", "b"));
  EXPECT_THAT(store.GetStringList("missing"), IsEmpty());

  EXPECT_FALSE(store.HasConfig("flag"));
  EXPECT_TRUE(store.GetBool("flag", true, true));
  EXPECT_EQ(store.GetString("flag"), "1");
}

TEST(ConfigStoreDeathTest, MistakesOfTheProgramAreFatal) {
  LumoEndpointConfig store;
  store.Initialize({}, nullptr);
  EXPECT_EQ(store.GetString("cfg"), "");
  EXPECT_DEATH(store.Initialize({}, nullptr), "should not run twice");
  EXPECT_DEATH(store.GetUint32("absent"), "undefined config name.*absent");
  EXPECT_DEATH(store.AddObserver("a.*", nullptr), "Not allowed");
}

TEST(ConfigStore, ASourceChangesParametersWithoutLoggingTheKey) {
  test::LogCapture log;
  logging::SetMinLogLevel(-9);
  LumoEndpointConfig& store = *LumoEndpointConfig::GetInstance();
  LumoJsonDiffer differ({});
  EXPECT_EQ(param_placeholder_key.get(), "9051906290519062");

  store.AddConfigItemsFromStringMap({{"system:placeholder_key", "9051000000000001"}});
  Deliver(store, differ.OnNewVersionCame(R"({"system:placeholder_key": 9051000000000002})"));
  Deliver(store, differ.OnNewVersionCame(R"({"system:placeholder_key": "9051000000000003"})"));
  Deliver(store, differ.OnNewVersionCame("{}"));

  EXPECT_EQ(param_placeholder_key.get(), "9051000000000003");
  EXPECT_EQ(log.Count("CallChangeHandler, param system:placeholder_key from "), 2);
  EXPECT_EQ(log.Count("9051906290519062"), 0);
  EXPECT_EQ(log.Count("905100000000000"), 0);
}

}  // namespace
}  // namespace kry
