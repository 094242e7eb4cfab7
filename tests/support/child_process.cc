#include "support/child_process.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <random>
#include <stdexcept>

#include "support/wait.h"

namespace test {
namespace {

bool CanBind(int type, uint16_t port) {
  const int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  const bool bound = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return bound;
}

// An abstract socket name serves as a lock that the kernel releases with the process.
bool Reserve(uint16_t port) {
  const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un name{};
  name.sun_family = AF_UNIX;
  std::snprintf(name.sun_path + 1, sizeof name.sun_path - 1, "fenrow-test-port-%u", port);
  if (bind(fd, reinterpret_cast<sockaddr*>(&name), sizeof name) == 0) return true;
  close(fd);
  return false;
}

std::vector<char*> Pointers(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  for (std::string& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

}  // namespace

uint16_t FreePort() {
  std::random_device random;
  for (int tries = 0; tries < 1000; ++tries) {
    const auto port = static_cast<uint16_t>(10'000 + random() % 10'000);
    if (Reserve(port) && CanBind(SOCK_STREAM, port) && CanBind(SOCK_DGRAM, port)) return port;
  }
  throw std::runtime_error("no free port");
}

bool IsUdpPortBound(uint16_t port) {
  char local_and_remote[32];
  std::snprintf(local_and_remote, sizeof local_and_remote, ":%04X 00000000:0000", port);
  return ReadFile("/proc/net/udp").find(local_and_remote) != std::string::npos;
}

ChildProcess::ChildProcess(std::vector<std::string> command)
    : ChildProcess(std::move(command), Options{}) {}

ChildProcess::ChildProcess(std::vector<std::string> command, Options options) {
  for (char** entry = environ; *entry; ++entry) options.environment.emplace_back(*entry);
  const std::vector<char*> arguments = Pointers(command);
  const std::vector<char*> environment = Pointers(options.environment);
  const int output = open(scratch_.File("output").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  pid_ = fork();
  if (pid_ == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    dup2(output, STDOUT_FILENO);
    dup2(output, STDERR_FILENO);
    if (options.directory.empty() || chdir(options.directory.c_str()) == 0) {
      execvpe(arguments[0], arguments.data(), environment.data());
    }
    _exit(127);
  }
  close(output);
  if (pid_ < 0) throw std::runtime_error("cannot start " + command[0]);
}

ChildProcess::~ChildProcess() {
  if (!Running()) return;
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
}

bool ChildProcess::Running() {
  int status = 0;
  if (!status_ && waitpid(pid_, &status, WNOHANG) == pid_) {
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  return !status_;
}

void ChildProcess::Signal(int signal) {
  if (Running()) kill(pid_, signal);
}

std::optional<int> ChildProcess::Wait() {
  return WaitUntil([this] { return !Running(); }) ? status_ : std::nullopt;
}

std::string ChildProcess::Output() const { return ReadFile(scratch_.File("output")); }

bool ChildProcess::WaitForOutput(const std::string& text) {
  const auto seen = [&] { return Output().find(text) != std::string::npos; };
  return WaitUntil([&] { return seen() || !Running(); }) && seen();
}

}  // namespace test
