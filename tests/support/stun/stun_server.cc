/*
 * Runs turnserver as a child process and finds out over UDP when it is ready. The command line is
 * built from the chosen ports and the scratch folder, and a probe sends a binding request to an
 * address and waits for an answer. WaitUntilServing repeats the probes until they succeed, the
 * process ends or the time runs out.
 */
#include "support/stun/stun_server.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>

#include "base/files/scoped_file.h"
#include "support/hex.h"
#include "support/wait.h"

namespace test {
namespace {

bool AnswersBindingRequest(const char* host, uint16_t port) {
  const std::string request = FromHex("0001 0000 2112a442 000102030405060708090a0b");
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_port = htons(port);
  inet_pton(AF_INET, host, &server.sin_addr);
  const base::ScopedFD fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  // The request waits at most 1000 ms for its answer.
  pollfd readable{.fd = fd.get(), .events = POLLIN, .revents = 0};
  // Connecting the UDP socket limits it to datagrams from the address asked, so an answer from
  // elsewhere does not count. It also lets a closed port report an error: poll then sets POLLERR,
  // and the exact comparison with POLLIN refuses it.
  return connect(fd.get(), reinterpret_cast<sockaddr*>(&server), sizeof server) == 0 &&
         send(fd.get(), request.data(), request.size(), 0) > 0 && poll(&readable, 1, 1000) == 1 &&
         readable.revents == POLLIN;
}

}  // namespace

// Command() reads the ports and the scratch folder, so `process_` must stay declared after them:
// members are initialised in the order of their declaration.
StunServer::StunServer(Addresses addresses) : addresses_(addresses), process_(Command()) {}

std::vector<std::string> StunServer::Command() const {
  // Without -n it reads the packaged configuration, which turns RFC 5780 off.
  std::vector<std::string> command = {"turnserver",
                                      "-n",
                                      "--stun-only",
                                      "--no-cli",
                                      "--no-tls",
                                      "--no-dtls",
                                      "--no-tcp",
                                      "--relay-threads=1",
                                      "--log-file=stdout",
                                      "--pidfile=" + scratch_.File("pid"),
                                      "--userdb=" + scratch_.File("users"),
                                      "--listening-port=" + std::to_string(port_),
                                      "--alt-listening-port=" + std::to_string(alternate_port_),
                                      std::string("--listening-ip=") + kHost};
  if (addresses_ == Addresses::kTwo) {
    command.push_back(std::string("--listening-ip=") + kAlternateHost);
  }
  return command;
}

bool StunServer::Serves() const {
  // The main address is needed in both modes. With kOne the check ends there; with kTwo the other
  // three pairs of host and port must answer too.
  if (!AnswersBindingRequest(kHost, port_)) return false;
  return addresses_ == Addresses::kOne || (AnswersBindingRequest(kHost, alternate_port_) &&
                                           AnswersBindingRequest(kAlternateHost, port_) &&
                                           AnswersBindingRequest(kAlternateHost, alternate_port_));
}

testing::AssertionResult StunServer::WaitUntilServing() {
  // A server that dies at start ends the wait at once instead of using up the limit. The second
  // Running() then tells that end from success.
  if (WaitUntil([this] { return !process_.Running() || Serves(); }) && process_.Running()) {
    return testing::AssertionSuccess();
  }
  return testing::AssertionFailure() << "turnserver does not answer\n" << process_.Output();
}

}  // namespace test
