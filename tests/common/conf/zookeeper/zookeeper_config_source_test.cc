/*
 * Drives a ZooKeeper configuration source against a real server that runs as a child process on a
 * loopback port. An operator session writes JSON nodes, the client under test reads them, and a
 * sink turns each reported diff into one text that the tests compare in order. The fixture brings
 * up the server, then the module threads, then the operator; a test starts its sources and only
 * then opens the client's session. The death tests do without the fixture and run a client in a
 * process that is expected to exit with 255.
 */
#include "common/conf/zookeeper/zookeeper_config_source.h"

#include <gmock/gmock.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <mutex>

#include "common/conf/lumo_endpoint_config.h"
#include "common/util/module_threads.h"
#include "support/child_process.h"
#include "support/log_capture.h"
#include "support/tcp_client.h"
#include "support/wait.h"

namespace kry {
namespace {

using testing::ElementsAre;
using testing::ExitedWithCode;

// Digest credentials have the form user:password. The logging test searches for the part after the
// colon, so the two must be changed together.
constexpr char kCredential[] = "gateway:hunter2";
// Equal to maxSessionTimeout in the server's settings; the server would cut a longer request down
// to that limit.
constexpr int kLongTimeoutMs = 60'000;

std::string Hosts(uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

// Debian's ZooKeeper server, standalone on a loopback port.
class Server {
 public:
  // With `knows_digests` false the digest provider is switched off, so the server refuses the
  // credential that a client offers.
  explicit Server(bool knows_digests = true)
      : process_({"java", "-Xmx128m", "-XX:+UseSerialGC", "-XX:TieredStopAtLevel=1",
                  "-XX:-UsePerfData", "-Dorg.slf4j.simpleLogger.logFile=" + log_path(),
                  std::string("-Dzookeeper.DigestAuthenticationProvider.enabled=") +
                      (knows_digests ? "true" : "false"),
                  "-cp", "/usr/share/java/slf4j-simple.jar:/usr/share/java/zookeeper.jar",
                  "org.apache.zookeeper.server.ZooKeeperServerMain", WriteSettings()}) {}

  uint16_t port() const { return port_; }
  std::string log_path() const { return scratch_.File("log"); }

  // Whether some session watches `path`, for its data or its creation.
  bool Watches(const std::string& path) const {
    // The newline pins the match to the end of the path: without it, /conf/server-1 would also be
    // found in a line for /conf/server-12.
    return Ask("wchp").find(path + "\n") != std::string::npos;
  }

  // The wait also ends when the process dies, so Running() is asked once more to tell a serving
  // server from a crashed one. On failure the message carries the process output and the server's
  // log.
  testing::AssertionResult WaitUntilServing() {
    const auto settled = [this] { return !process_.Running() || Serves(); };
    if (test::WaitUntil(settled, 4 * test::kPatience) && process_.Running()) {
      return testing::AssertionSuccess();
    }
    return testing::AssertionFailure() << process_.Output() << test::ReadFile(log_path());
  }

 private:
  // Runs while the command line of process_ is being put together, so the file exists before the
  // server starts.
  std::string WriteSettings() const {
    const std::string path = scratch_.File("zoo.cfg");
    // The whitelist must name srvr and wchp, the commands sent by Serves() and Watches(). The
    // shortest session the server grants is two ticks, 2 * 500 = 1000 ms, so the 3000 ms of the
    // expiry test is granted as asked.
    test::WriteFile(path,
                    "tickTime=500\nmaxSessionTimeout=60000\nadmin.enableServer=false\n"
                    "forceSync=no\npreAllocSize=64\nclientPortAddress=127.0.0.1\n"
                    "4lw.commands.whitelist=srvr,wchp\n"
                    "clientPort=" +
                        std::to_string(port_) + "\ndataDir=" + scratch_.path());
    return path;
  }

  // The port opens some time before sessions are accepted.
  bool Serves() const { return Ask("srvr").starts_with("Zookeeper version"); }

  // The answer to a four-letter command; the server closes the connection after it.
  std::string Ask(std::string_view command) const {
    const base::ScopedFD connection = test::ConnectTcp(port_);
    // A server that accepts the connection but stays silent would otherwise block recv() for good;
    // after a second it returns -1 and the polling caller can try again.
    const timeval limit{.tv_sec = 1, .tv_usec = 0};
    setsockopt(connection.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    // MSG_NOSIGNAL turns a write to a closed connection into an error; without it SIGPIPE would
    // end the test process.
    if (send(connection.get(), command.data(), command.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(command.size())) {
      return "";
    }
    std::string answer;
    char chunk[512];
    // Zero means that the server has closed the connection and -1 an error or the timeout; both
    // end the loop, and whatever arrived before is returned.
    for (ssize_t n; (n = recv(connection.get(), chunk, sizeof chunk, 0)) > 0;)
      answer.append(chunk, n);
    return answer;
  }

  // The order of these members matters: process_ is built last because its arguments use the
  // directory and the port, and it is destroyed first, while the directory still exists.
  test::ScratchDir scratch_;
  const uint16_t port_ = test::FreePort();
  test::ChildProcess process_;
};

// The operator's session. Its nodes can be read only with the credential.
class Operator {
 public:
  // zookeeper_init() returns before the session is up, hence the polling of the state.
  explicit Operator(uint16_t port)
      : handle_(zookeeper_init(Hosts(port).c_str(), nullptr, kLongTimeoutMs, nullptr, nullptr, 0)) {
    EXPECT_TRUE(test::WaitUntil([this] { return zoo_state(handle_) == ZOO_CONNECTED_STATE; }));
    // The length leaves out the terminating null, which would otherwise become part of the
    // password. Nothing waits for the answer, since requests of one session are handled in order
    // and later ones already count as authenticated.
    zoo_add_auth(handle_, "digest", kCredential, sizeof kCredential - 1, nullptr, nullptr);
  }
  ~Operator() { zookeeper_close(handle_); }

  // A null `json` leaves the node without data.
  void Put(const char* path, const char* json) {
    // A length of -1 goes with null data; a length of 0 would store empty data instead.
    const int length = json ? static_cast<int>(strlen(json)) : -1;
    // Version -1 matches whatever version the node has. Creation is tried only when the node is
    // missing, and it does not create parents, so /conf has to be put before /conf/server-12.
    int result = zoo_set(handle_, path, json, length, -1);
    if (result == ZNONODE) {
      // The ACL admits only the creator's digest identity, which is what forces the client under
      // test to authenticate. Flags of 0 make the node persistent, so it outlives this session
      // when a test resets the operator.
      result = zoo_create(handle_, path, json, length, &ZOO_CREATOR_ALL_ACL, 0, nullptr, 0);
    }
    EXPECT_EQ(result, ZOK) << path;
  }

  void Delete(const char* path) { EXPECT_EQ(zoo_delete(handle_, path, -1), ZOK) << path; }

 private:
  zhandle_t* const handle_;
};

// Keeps each version's changes as one text: "+added=1 -deleted= ~modified=2".
class Sink final : public ConfigSourceEventSink {
 public:
  // The type indexes the sign: 0 gives +, 1 gives ~ and 2 gives -. An empty list of diffs is still
  // recorded, as an empty text.
  void OnConfigItemUpdated(std::vector<LumoJsonDiffItem>& diffs) override {
    std::vector<std::string> changes;
    for (const auto& diff : diffs)
      changes.push_back("+~-"[diff.type] + diff.name + "=" + diff.value);
    // Makes the text independent of the order of the diffs. By character code + sorts before -,
    // and - before ~, so additions come first and modifications last.
    std::ranges::sort(changes);
    std::string text;
    for (const std::string& change : changes) text += (text.empty() ? "" : " ") + change;
    const std::lock_guard lock(lock_);
    versions_.push_back(text);
  }

  std::vector<std::string> versions() const {
    const std::lock_guard lock(lock_);
    return versions_;
  }

  // Hands out versions one by one, so none is skipped when several arrive quickly. On a timeout
  // the text returned matches no diff and seen_ stays put. seen_ is not under the lock, so only
  // one thread may call this.
  std::string Next() {
    if (!test::WaitUntil([this] { return versions().size() > seen_; })) return "(nothing came)";
    return versions()[seen_++];
  }

 private:
  mutable std::mutex lock_;
  std::vector<std::string> versions_;
  size_t seen_ = 0;
};

// Breaks this process's connections to `port`, as a failing network would.
void BreakConnectionsTo(uint16_t port) {
  // Descriptors that are closed or are not connected sockets fail getpeername() and are skipped.
  // shutdown() rather than close() leaves each descriptor with its owner, which sees the
  // connection end; a closed number could be reused under it.
  for (int fd = 0; fd < 256; ++fd) {
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0) continue;
    if (peer.sin_family == AF_INET && ntohs(peer.sin_port) == port) shutdown(fd, SHUT_RDWR);
  }
}

class ZookeeperSource : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.WaitUntilServing());
    tesk_module_thread_init();
    operator_.emplace(server_.port());
    operator_->Put("/conf", nullptr);
  }

  // Sources declared in a test body are already destroyed here. The fixture's reference to the
  // client goes next, before the module threads stop.
  void TearDown() override {
    client_.reset();
    tesk_module_thread_stop();
  }

  void Connect() {
    client_->CreateZookeeperClient(Hosts(server_.port()), kLongTimeoutMs, kCredential);
  }

  test::LogCapture log_;
  Server server_;
  // Has no session until Connect(), which lets sources be started on it beforehand.
  std::shared_ptr<LumoZookeeperClient> client_ = std::make_shared<LumoZookeeperClient>();
  std::optional<Operator> operator_;
};

TEST_F(ZookeeperSource, FollowsItsNodeAcrossChangesMovesAndReconnections) {
  operator_->Put("/conf/server-12", R"({"a":"1","b":2})");
  operator_->Put("/conf/cluster-3", nullptr);
  operator_->Put("/conf/cluster-3/server-12", R"({"a":"3","d":true})");
  Sink sink;
  // The two numbers select the node: 0 and 12 read /conf/server-12, while 3 and 12 read
  // /conf/cluster-3/server-12. The sink is declared before the source that points to it, so it is
  // destroyed after it.
  ZookeeperConfigSource source(&sink, client_, "/conf", 0, 12);
  source.Start();
  Connect();
  EXPECT_EQ(sink.Next(), "+a=1 +b=2");

  operator_->Put("/conf/server-12", R"({"a":"3","c":[1]})");
  EXPECT_EQ(sink.Next(), "+c=[1] -b= ~a=3");

  // The new node is compared with what the source held, {a=3, c=[1]}: a is equal and goes
  // unreported, d is new and c is gone.
  source.ChangeZookeeperNodePath(3, 12);
  EXPECT_EQ(sink.Next(), "+d=true -c=");
  // Written before the next change to the new node, so a source still following the old one would
  // report this first.
  operator_->Put("/conf/server-12", R"({"left":"behind"})");
  operator_->Put("/conf/cluster-3/server-12", nullptr);
  EXPECT_EQ(sink.Next(), "-a= -d=");

  // With the operator's session closed, the connections broken next are the client's.
  operator_.reset();
  BreakConnectionsTo(server_.port());
  // The source reads again after reconnecting and finds nothing changed, which the sink records as
  // an empty text.
  EXPECT_EQ(sink.Next(), "");
  EXPECT_EQ(log_.Count("[CONNECTING_STATE -> CONNECTED_STATE]"), 1);
  // A single new session id over the whole test means that the reconnection resumed the old
  // session.
  EXPECT_EQ(log_.Count("Got a new session id"), 1);
  // The temporary session ends with the statement. It may write the node because the ACL names the
  // identity, not the session that created it.
  Operator(server_.port()).Put("/conf/cluster-3/server-12", R"({"e":"5"})");
  EXPECT_EQ(sink.Next(), "+e=5");
}

// A node that is missing, or deleted, has no data watch left; the source must watch for it to come.
TEST_F(ZookeeperSource, ReadsANodeThatIsCreatedOrRecreatedLater) {
  Sink sink;
  ZookeeperConfigSource source(&sink, client_, "/conf", 0, 5);
  source.Start();
  Connect();
  // Without this wait the node could be created before the source's first read, and the case of a
  // missing node would go untested.
  ASSERT_TRUE(test::WaitUntil([&] { return server_.Watches("/conf/server-5"); }));
  operator_->Put("/conf/server-5", R"({"a":"1"})");
  EXPECT_EQ(sink.Next(), "+a=1");

  operator_->Delete("/conf/server-5");
  ASSERT_TRUE(test::WaitUntil([&] { return server_.Watches("/conf/server-5"); }));
  operator_->Put("/conf/server-5", R"({"a":"2"})");
  // The deletion itself reports nothing and the held value stays, so the new node shows up as a
  // modification of a.
  EXPECT_EQ(sink.Next(), "~a=2");
  operator_->Put("/conf/server-5", R"({"a":"3"})");
  EXPECT_EQ(sink.Next(), "~a=3");
  EXPECT_THAT(sink.versions(), ElementsAre("+a=1", "~a=2", "~a=3"));
}

TEST_F(ZookeeperSource, SourcesShareANodeAndLeaveWithReadsOutstanding) {
  operator_->Put("/conf/server-1", R"({"n":0})");
  Sink staying_sink, leaving_sink, other_sink;
  ZookeeperConfigSource staying(&staying_sink, client_, "/conf", 0, 1);
  ZookeeperConfigSource other(&other_sink, client_, "/conf", 0, 1);
  // Held by pointer so that it can be destroyed in the middle of the test.
  auto leaving = std::make_unique<ZookeeperConfigSource>(&leaving_sink, client_, "/conf", 0, 1);
  leaving->Start();
  other.Start();
  staying.Start();
  Connect();
  EXPECT_EQ(staying_sink.Next(), "+n=0");
  operator_->Put("/conf/server-1", R"({"n":1})");
  EXPECT_EQ(staying_sink.Next(), "~n=1");
  operator_->Put("/conf/server-1", R"({"n":2})");
  EXPECT_EQ(staying_sink.Next(), "~n=2");

  {
    // While the hold lasts the read asked for below stays unanswered, so the source is gone by the
    // time its reply can be delivered.
    const auto hold = client_->HoldCallbacks();
    leaving->ChangeZookeeperNodePath(0, 1);
    leaving.reset();
  }
  operator_->Put("/conf/server-1", R"({"n":3})");
  EXPECT_EQ(staying_sink.Next(), "~n=3");
  operator_.reset();
  BreakConnectionsTo(server_.port());
  EXPECT_EQ(staying_sink.Next(), "");
  EXPECT_THAT(leaving_sink.versions(), ElementsAre("+n=0", "~n=1", "~n=2"));

  // Each source asked again after the reconnection, yet each hears every change once.
  ASSERT_TRUE(test::WaitUntil([&] { return other_sink.versions().size() == 5; }));
  operator_.emplace(server_.port());
  for (const char* version : {R"({"n":4})", R"({"n":5})"}) {
    operator_->Put("/conf/server-1", version);
    // Index 5 is the digit: in {"n":4} the characters before it are the brace, the quoted n and
    // the colon.
    const std::string change = std::string("~n=") + version[5];
    EXPECT_EQ(staying_sink.Next(), change);
    EXPECT_TRUE(test::WaitUntil([&] { return other_sink.versions().back() == change; }));
  }
  // A change heard twice would appear here as an extra element.
  EXPECT_THAT(other_sink.versions(),
              ElementsAre("+n=0", "~n=1", "~n=2", "~n=3", "", "~n=4", "~n=5"));
}

TEST_F(ZookeeperSource, FeedsTheStoreWithoutLoggingSecrets) {
  operator_->Put("/conf/server-1", R"({"greeting":"hello","system:placeholder_key":"sesame"})");
  LumoEndpointConfig store;
  const auto source = CreateZookeeperLumoConfigSource(&store, client_, "/conf", 0, 1);
  source->Start();
  Connect();
  ASSERT_TRUE(test::WaitUntil([&] { return store.ToConfigMap().size() == 2; }));
  // The closing brace is missing, so this text is rejected and the store must keep the earlier
  // value. The rejected text holds the secret too, and must not reach the log either.
  operator_->Put("/conf/server-1", R"({"system:placeholder_key":"sesame")");
  ASSERT_TRUE(test::WaitUntil([&] { return log_.Count("wrong json format") > 0; }));

  EXPECT_EQ(store.GetString("system:placeholder_key"), "sesame");
  EXPECT_EQ(log_.Count(R"(value: {"greeting":"hello","system:placeholder_key":"******"})"), 1);
  EXPECT_EQ(log_.Count("auth_info: gateway:******"), 1);
  EXPECT_EQ(log_.Count("sesame") + log_.Count("hunter2"), 0);
}

// Whether the refusal comes before the credential is offered is a race, hence the rounds.
TEST_F(ZookeeperSource, AuthenticatesAlthoughTheFirstHostRefuses) {
  operator_->Put("/conf/server-1", R"({"n":0})");
  const std::string hosts = Hosts(test::FreePort()) + "," + Hosts(server_.port());
  for (int round = 0; round < 20; ++round) {
    Sink sink;
    client_ = std::make_shared<LumoZookeeperClient>();
    ZookeeperConfigSource source(&sink, client_, "/conf", 0, 1);
    source.Start();
    client_->CreateZookeeperClient(hosts, kLongTimeoutMs, kCredential);
    // The node can be read only after authentication, so getting its value proves that the
    // credential reached the second host.
    ASSERT_EQ(sink.Next(), "+n=0");
  }
}

// Opens a session, runs `meanwhile`, and leaves the client time to end the process.
void RunSession(
    const std::string& hosts, int timeout_ms = kLongTimeoutMs,
    const std::function<void()>& meanwhile = [] {}) {
  // Runs inside the child process of EXPECT_EXIT. Threads do not survive a fork, so they have to
  // be started here and not by the test.
  tesk_module_thread_init();
  LumoZookeeperClient client;
  client.CreateZookeeperClient(hosts, timeout_ms, kCredential);
  meanwhile();
  // The condition never holds, so this waits out the full patience. If the client has not ended
  // the process by then, the function returns and EXPECT_EXIT fails.
  std::ignore = test::WaitUntil([] { return false; });
}

TEST(ZookeeperClientDeathTest, EndsTheProcessWithoutAServer) {
  // A host without a port fails while the client is being set up; the well-formed address below,
  // where nothing listens, fails later, in the timed check of the state.
  EXPECT_EXIT(RunSession("no-port"), ExitedWithCode(255),
              "Set up connection with Zookeeper failed!!!");
  EXPECT_EXIT(RunSession(Hosts(test::FreePort())), ExitedWithCode(255),
              "StateCheckTimerExpired zk_state: [A-Z_]+ zookeeper state wrong!!!");
}

TEST(ZookeeperClientDeathTest, EndsTheProcessWhenTheCredentialIsRefused) {
  Server server(/*knows_digests=*/false);
  ASSERT_TRUE(server.WaitUntilServing());
  EXPECT_EXIT(RunSession(Hosts(server.port())), ExitedWithCode(255),
              "WatchCallbackAuthentication failure");
}

TEST(ZookeeperClientDeathTest, EndsTheProcessWhenTheSessionExpires) {
  Server server;
  ASSERT_TRUE(server.WaitUntilServing());
  const auto freeze_until_expired = [&] {
    const auto connected = [&] {
      return test::ReadFile(server.log_path()).find("got auth packet") != std::string::npos;
    };
    if (!test::WaitUntil(connected)) return;
    // $PPID is the process running the client and $0 the server's log. Stopped, the client sends
    // no pings, so the server expires the session; the shell waits for that line in the log and
    // then lets the client go on to learn of it.
    test::ChildProcess({"sh", "-c",
                        "kill -STOP $PPID;"
                        "until grep -q 'Expiring session' $0; do sleep 0.1; done;"
                        "kill -CONT $PPID",
                        server.log_path()})
        .Wait();
  };
  EXPECT_EXIT(RunSession(Hosts(server.port()), 3000, freeze_until_expired), ExitedWithCode(255),
              "WatchCallbackSession expired.");
}

}  // namespace
}  // namespace kry
