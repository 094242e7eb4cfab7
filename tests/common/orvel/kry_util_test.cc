/*
 * Checks the helpers for text, addresses, sockets, identifiers, JSON and HTTP posts by calling
 * them directly with small inputs. Several of them fill an output argument, and the tests put an
 * old value into it first to see whether it is replaced, cleared or kept. The post tests talk to a
 * small Python server that runs as a child process on a free local port.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <gmock/gmock.h>

#include <cstdlib>

#include "common/orvel/https_post.h"
#include "common/orvel/json_util.h"
#include "common/orvel/system_util.h"
#include "common/orvel/text_util.h"
#include "common/orvel/uuid.h"
#include "support/child_process.h"

namespace kry {
namespace {

using testing::ElementsAre;
using testing::IsEmpty;
using TextMap = std::map<std::string, std::string>;

TEST(KryText, SplitsAndTrims) {
  EXPECT_EQ(TrimString("xxaxbx", 'x'), "axb");
  EXPECT_EQ(TrimString("xxx", 'x'), "");
  // With the third argument the pieces are trimmed. An empty piece at the start or in the middle
  // is kept, but a delimiter at the end adds none.
  EXPECT_THAT(SplitString("a, b,,c,", ',', true), ElementsAre("a", "b", "", "c"));
  EXPECT_THAT(SplitString(".a. b", '.'), ElementsAre("", "a", " b"));
  EXPECT_THAT(SplitString("", ','), IsEmpty());
  // This variant drops empty pieces and duplicates and gives the rest in sorted order.
  EXPECT_THAT(split_string_to_list("b, a, ,b", ','), ElementsAre("a", "b"));
}

TEST(KrySystem, ResolvesAndConvertsAddresses) {
  std::vector<std::string> addresses = {"stale"};
  EXPECT_TRUE(nslookup_v4("127.0.0.1", addresses));
  EXPECT_THAT(addresses, ElementsAre("127.0.0.1"));
  EXPECT_FALSE(nslookup_v4("::1", addresses));
  EXPECT_THAT(addresses, IsEmpty());

  sockaddr_in address = {};
  address.sin_addr.s_addr = ConvertIpToInetAddr("10.0.0.1");
  address.sin_port = htons(80);
  EXPECT_EQ(ConvertSockaddrToIpString(address), "10.0.0.1:80");
  EXPECT_EQ(ConvertIpToInetAddr("no address"), INADDR_NONE);
}

TEST(KrySystem, MakesASocketNonBlockingAndReportsAClosedOne) {
  const int fd = CreateSystemUdpSocket();
  EXPECT_EQ(SetSystemSocketNonBlocking(fd), 0);
  EXPECT_TRUE(fcntl(fd, F_GETFL) & O_NONBLOCK);
  EXPECT_EQ(CloseSystemSocket(fd), 0);
  EXPECT_EQ(SetSystemSocketNonBlocking(fd), -1);
}

TEST(KryUuid, IsRandomAndHasTheFixedShapes) {
  EXPECT_THAT(gen_uuid(), testing::MatchesRegex(
                              "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[0-9a-f]{4}-[0-9a-f]{12}"));
  EXPECT_THAT(gen_uuid16(), testing::MatchesRegex("[0-9a-f]{4}-[0-9a-f]{2}-[0-9a-f]{8}"));
  EXPECT_NE(gen_uuid(), gen_uuid());
}

TEST(KryJson, ConvertsBetweenMapsAndObjects) {
  std::string json = "stale";
  map2json(json, {{"b", "say \"2\""}, {"a", "1"}});
  EXPECT_EQ(json, R"({"a":"1","b":"say \"2\""})");

  TextMap values;
  // Values that are not strings become compact JSON text, and of two equal keys the last one wins.
  json2map(values, R"({"n": 5, "s": "old", "o": {"x": [1, null]}, "s": "x"})");
  EXPECT_EQ(values, (TextMap{{"n", "5"}, {"o", R"({"x":[1,null]})"}, {"s", "x"}}));

  // A parser that recursed once per bracket could exhaust the stack here; the input must be
  // refused like the other unusable ones.
  const std::string too_deep =
      R"({"a":)" + std::string(200'000, '[') + std::string(200'000, ']') + "}";
  for (const std::string& unusable : {std::string("[1]"), std::string(R"({"a":)"), too_deep}) {
    values = {{"stale", ""}};
    json2map(values, unusable);
    EXPECT_THAT(values, IsEmpty());
  }
}

// Answers each POST with its body. Arguments: the port and, for TLS, a certificate and its key.
constexpr char kEchoServer[] = R"(
import http.server, socketserver, ssl, sys
class Echo(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        body = self.rfile.read(int(self.headers["Content-Length"]))
        self.send_response(200)
        self.end_headers()
        self.wfile.write(body)
server = socketserver.TCPServer(("127.0.0.1", int(sys.argv[1])), Echo)
if len(sys.argv) > 2:
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(*sys.argv[2:])
    server.socket = context.wrap_socket(server.socket, server_side=True)
print("listening", flush=True)
server.serve_forever()
)";

class HttpsPost : public testing::Test {
 protected:
  // Makes libcurl ignore a proxy set in the environment, which would otherwise receive the
  // requests meant for the local server.
  HttpsPost() { setenv("no_proxy", "*", 1); }

  const std::string port_ = std::to_string(test::FreePort());
  std::string response_;
  std::string error_;
};

TEST_F(HttpsPost, SendsTheWholeBodyAndAppendsTheAnswer) {
  test::ChildProcess server({"python3", "-c", kEchoServer, port_});
  // The server prints this after its socket is bound, so a request made from here on finds it
  // listening.
  ASSERT_TRUE(server.WaitForOutput("listening")) << server.Output();

  // The explicit length keeps the zero byte; without it the string would end after the first
  // letter.
  const std::string body("a\0b", 3);
  response_ = "earlier ";
  EXPECT_TRUE(https_post("http://127.0.0.1:" + port_, body, response_, error_)) << error_;
  EXPECT_EQ(response_, "earlier " + body);
}

TEST_F(HttpsPost, RefusesAServerWithAnUntrustedCertificate) {
  const test::ScratchDir dir;
  const std::string certificate = dir.File("certificate.pem");
  const std::string key = dir.File("key.pem");
  // Self-signed, so no authority vouches for it. Wait() lets openssl finish writing both files
  // before the server loads them.
  ASSERT_EQ(test::ChildProcess({"openssl", "req", "-x509", "-newkey", "ed25519", "-nodes", "-subj",
                                "/CN=127.0.0.1", "-out", certificate, "-keyout", key})
                .Wait(),
            0);
  test::ChildProcess server({"python3", "-c", kEchoServer, port_, certificate, key});
  ASSERT_TRUE(server.WaitForOutput("listening")) << server.Output();

  EXPECT_FALSE(https_post("https://127.0.0.1:" + port_, "secret", response_, error_));
  // Code 60 is libcurl's failed verification of the peer, so the refusal does not come from a
  // failed connection.
  EXPECT_THAT(error_, testing::MatchesRegex(R"(curl_easy_perform fail: .*\(60\))"));
  EXPECT_EQ(response_, "");
}

}  // namespace
}  // namespace kry
