/*
 * Plays the relay's side over loopback TCP. One thread accepts links, cuts their input into
 * messages, applies these to the hosts and routes, and queues answers or forwarded frames as
 * output. A rule for each message type decides whether the answer leaves at once, after a delay,
 * on Release or not at all. The public methods run on the test's threads and reach the shared
 * state through Impl::Read and Impl::Change, which take the lock; Change also wakes the thread.
 */
#include "support/relay/scripted_relay.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>

#include "base/files/scoped_file.h"
#include "base/logging.h"
#include "common/util/relay_settings.h"
#include "support/child_process.h"
#include "support/wait.h"

namespace test {

using namespace relay_type;
using Clock = std::chrono::steady_clock;

// All state lies under one mutex, which the thread gives up only while it waits.
class ScriptedRelay::Impl {
 public:
  // `input` keeps the start of a message whose rest has not arrived, `output` what the socket has
  // not taken yet.
  struct Link {
    base::ScopedFD socket;
    std::string input;
    std::string output;
  };

  // Names its link by number, since an answer may be held or delayed beyond the link's life.
  // Numbers are not reused, so Queue then drops it.
  struct Output {
    int link;
    std::string bytes;
  };

  struct Rule {
    enum { kNormal, kHold, kDelay, kDrop, kRefuse } action = kNormal;
    std::chrono::milliseconds delay{};
    uint32_t result = 0;
  };

  Impl() {
    versions[kUnregister] = 2;
    Listen();
    thread_ = std::thread([this] { Run(); });
  }

  ~Impl() {
    // Goes through Change to wake the thread, which may be waiting without a timeout.
    Change([&] { stopping_ = true; });
    thread_.join();
  }

  // Returns a copy made under the lock, as plain auto drops references. The function must not call
  // Read or Change itself, because the mutex is not recursive.
  template <typename Function>
  auto Read(Function function) {
    std::lock_guard lock(mutex_);
    return function();
  }

  template <typename Function>
  void Change(Function function) {
    Read(function);
    // The event stays pending until the thread reads it, so a change made just before poll still
    // wakes it.
    eventfd_write(wake_.get(), 1);
  }

  // Closing a socket has no effect while the thread polls it, so the thread does it.
  void Die(Ending ending, std::string_view last_words) {
    Change([&] {
      for (auto& [id, link] : links) link.output += last_words;
      ending_ = ending;
    });
    // EndLinks clears ending_ after the last words are written, so on return the links are already
    // gone.
    CHECK(WaitUntil([&] { return Read([&] { return !ending_; }); })) << "the gateway does not read";
  }

  void Listen() {
    listener_.reset(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    // ComeBack binds the same port again while connections of the earlier listener may still
    // linger in the system.
    SetOption(listener_, SOL_SOCKET, SO_REUSEADDR, 1);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    CHECK_EQ(bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    CHECK_EQ(listen(listener_.get(), SOMAXCONN), 0);
  }

  void Queue(const Output& output) {
    // Nothing may follow the last words, which may be half a message.
    if (!ending_ && links.contains(output.link)) links[output.link].output += output.bytes;
  }

  const uint16_t port = FreePort();
  std::map<int, Link> links;
  int accepted = 0;
  std::optional<size_t> read_limit;
  std::vector<RelayMessage> received;
  // Counts data messages even while record_data keeps them out of `received`.
  std::array<size_t, 256> counts{};
  bool record_data = true;
  std::string versions = std::string(255, 1);
  std::unordered_map<uint32_t, RelayHost> hosts;
  std::unordered_map<uint32_t, int> routes;
  std::array<Rule, 256> rules;
  std::map<uint8_t, std::vector<Output>> held;

 private:
  template <typename T>
  static void SetOption(const base::ScopedFD& socket, int level, int option, T value) {
    CHECK_EQ(setsockopt(socket.get(), level, option, &value, sizeof(value)), 0);
  }

  void Run() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
      Accept();
      ReadLinks();
      while (!delayed_.empty() && delayed_.begin()->first <= Clock::now()) {
        Queue(delayed_.extract(delayed_.begin()).mapped());
      }
      const bool all_written = WriteLinks();
      if (ending_ && all_written) EndLinks();
      Wait(lock);
    }
  }

  void Wait(std::unique_lock<std::mutex>& lock) {
    std::vector<pollfd> watched = {{wake_.get(), POLLIN, 0}, {listener_.get(), POLLIN, 0}};
    for (const auto& [id, link] : links) {
      // Asking for POLLOUT with nothing to send would make poll return at once, again and again.
      // The same holds for POLLIN while reading is limited, hence the 1 ms timeout below for a
      // limit above 0.
      const short events = (read_limit ? 0 : POLLIN) | (link.output.empty() ? 0 : POLLOUT);
      // A link that waits for nothing is left out, since poll reports a hang-up even when not
      // asked.
      if (events != 0) watched.push_back({link.socket.get(), events, 0});
    }
    const int timeout = read_limit > 0u || !delayed_.empty() ? 1 : -1;
    // The link descriptors in `watched` stay open without the lock because only this thread closes
    // links.
    lock.unlock();
    poll(watched.data(), watched.size(), timeout);
    eventfd_t ignored;
    // Resets the event, or poll would return at once from then on.
    eventfd_read(wake_.get(), &ignored);
    lock.lock();
  }

  void Accept() {
    base::ScopedFD socket(accept4(listener_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
    if (!socket.is_valid()) return;
    SetOption(socket, IPPROTO_TCP, TCP_NODELAY, 1);
    links[accepted++].socket = std::move(socket);
  }

  void ReadLinks() {
    const size_t limit = std::min(read_limit.value_or(buffer_.size()), buffer_.size());
    if (limit == 0) return;
    for (auto next = links.begin(); next != links.end();) {
      // Steps on before reading, because Forget may erase this link.
      auto& [id, link] = *next++;
      const ssize_t size = recv(link.socket.get(), buffer_.data(), limit, 0);
      if (size > 0) {
        link.input.append(buffer_.data(), size);
        ParseInput(id, link.input);
      } else if (size == 0 || (errno != EAGAIN && errno != EINTR)) {
        Forget(id);
      }
    }
  }

  void Forget(int link) {
    std::erase_if(routes, [link](const auto& route) { return route.second == link; });
    links.erase(link);
  }

  // True when nothing is left.
  bool WriteLinks() {
    bool all_written = true;
    for (auto& [id, link] : links) {
      if (link.output.empty()) continue;
      const ssize_t size =
          send(link.socket.get(), link.output.data(), link.output.size(), MSG_NOSIGNAL);
      if (size >= 0) {
        link.output.erase(0, size);
      } else if (errno != EAGAIN && errno != EINTR) {
        // Dropped, as a Die would otherwise wait for output that can never leave.
        link.output.clear();
      }
      all_written = all_written && link.output.empty();
    }
    return all_written;
  }

  void EndLinks() {
    listener_.reset();
    for (auto& [id, link] : links) {
      if (ending_ == Ending::kReset) {
        // A zero linger time makes close send a reset; links.clear() below does the closing.
        SetOption(link.socket, SOL_SOCKET, SO_LINGER, linger{.l_onoff = 1, .l_linger = 0});
      } else {
        // Closing a socket with unread bytes would reset the connection.
        shutdown(link.socket.get(), SHUT_WR);
        half_closed_.push_back(std::move(link.socket));
      }
    }
    links.clear();
    routes.clear();
    held.clear();
    delayed_.clear();
    ending_.reset();
  }

  void ParseInput(int link, std::string& input) {
    std::string_view rest = input;
    while (rest.size() >= 4) {
      // Length bytes 00 08 mean 12 bytes with the header. An unfinished message stays in `input`
      // for the next read.
      const size_t size = 4 + (static_cast<uint8_t>(rest[2]) << 8 | static_cast<uint8_t>(rest[3]));
      if (rest.size() < size) break;
      Handle({std::string(rest.substr(0, size)), link});
      rest.remove_prefix(size);
    }
    input.erase(0, input.size() - rest.size());
  }

  void Handle(RelayMessage message) {
    const uint8_t type = message.type();
    const Rule& rule = rules[type];
    // Held, delayed and dropped messages still take effect; just the answer waits or is lost. A
    // refused one changes nothing.
    if (rule.action != Rule::kRefuse) Apply(message);
    if (std::optional<Output> output = Respond(message, rule)) {
      if (rule.action == Rule::kHold) {
        held[type].push_back(std::move(*output));
      } else if (rule.action == Rule::kDelay) {
        delayed_.emplace(Clock::now() + rule.delay, std::move(*output));
      } else if (rule.action != Rule::kDrop) {
        Queue(*output);
      }
    }
    // Counted after it took effect and under the same lock, so a test that waits for the count
    // finds routes and hosts updated.
    ++counts[type];
    if (record_data || (type != kStream && type != kDatagram))
      received.push_back(std::move(message));
  }

  void Apply(const RelayMessage& message) {
    const uint32_t host = message.host();
    switch (message.type()) {
      case kRegister:
        routes[host] = message.link;
        break;
      case kUnregister:
        // A late unregister from an old link must not remove the route that the host has since
        // registered on a newer one.
        if (routes.contains(host) && routes[host] == message.link) routes.erase(host);
        break;
      case kSendHop:
        hosts[host].send_hop = message.hop();
        break;
      case kReceiveHop:
        hosts[host].receive_hop = message.hop();
        break;
      case kAddKey:
        // With lengths 16 and 20 the transport key fills bytes 148 to 163 and the other key bytes
        // 164 to 183.
        hosts[host].transport_key = message.bytes.substr(148, message.Word(140));
        hosts[host].auth_key = message.bytes.substr(148 + message.Word(140), message.Word(144));
        break;
      case kSetKey:
        // Key A, this message and then key B leave B as current and A as old, which a query then
        // reports together.
        hosts[host].old_transport_key = hosts[host].transport_key;
        hosts[host].old_auth_key = hosts[host].auth_key;
        break;
    }
  }

  std::optional<Output> Respond(const RelayMessage& message, const Rule& rule) {
    const uint32_t host = message.host();
    const bool refused = rule.action == Rule::kRefuse;
    switch (message.type()) {
      case kGateway:
        return Output{message.link, RelayFrame(kGatewayAnswer, RelayWord(0) + versions)};
      case kPing:
        return Output{message.link, RelayFrame(kPong, "")};
      case kQuery: {
        // A copy, so that a refusal changes the state in this answer alone.
        RelayHost record = hosts.contains(host) ? hosts[host] : RelayHost();
        if (refused) record.state = rule.result;
        return Output{message.link, RelayQueryAnswer(host, message.Word(8), record)};
      }
      case kRegister:
      case kSendHop:
      case kReceiveHop:
      case kAddKey:
      case kSetKey:
        // An answer's type is the request's plus one. The result is zero unless the type is
        // refused.
        return Output{message.link,
                      RelayFrame(message.type() + 1, RelayWord(host) + RelayWord(message.Word(8)) +
                                                         RelayWord(rule.result))};
      case kStream:
      case kDatagram:
      case kControl:
        if (refused || !routes.contains(host)) return std::nullopt;
        // The link is settled now: a held frame goes there even if the host registers elsewhere
        // before the release.
        return Output{routes[host], message.bytes};
      default:
        return std::nullopt;
    }
  }

  std::mutex mutex_;
  const base::ScopedFD wake_{eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)};
  base::ScopedFD listener_;
  std::vector<base::ScopedFD> half_closed_;
  std::multimap<Clock::time_point, Output> delayed_;
  std::array<char, 1 << 16> buffer_;
  std::optional<Ending> ending_;
  bool stopping_ = false;
  std::thread thread_;
};

ScriptedRelay::ScriptedRelay() : impl_(std::make_unique<Impl>()) {}

ScriptedRelay::~ScriptedRelay() = default;

uint16_t ScriptedRelay::port() const { return impl_->port; }

void ScriptedRelay::UseForThisProcess() const {
  std::strcpy(tesk_relay_tcp_address, "127.0.0.1");
  tesk_relay_tcp_port = port();
  tesk_relay_tcp_flg = 0;
}

std::vector<RelayMessage> ScriptedRelay::Received() const {
  return impl_->Read([&] { return impl_->received; });
}

std::vector<RelayMessage> ScriptedRelay::Received(uint8_t type) const {
  std::vector<RelayMessage> matches;
  impl_->Read([&] {
    std::ranges::copy_if(impl_->received, std::back_inserter(matches),
                         [type](const RelayMessage& message) { return message.type() == type; });
  });
  return matches;
}

size_t ScriptedRelay::Count(uint8_t type) const {
  return impl_->Read([&] { return impl_->counts[type]; });
}

size_t ScriptedRelay::Count(uint8_t type, uint32_t host) const {
  // Looks through the recorded messages, so unlike the count by type it misses data messages while
  // they are not recorded.
  return impl_->Read([&] {
    return std::ranges::count_if(impl_->received, [&](const RelayMessage& message) {
      return message.type() == type && message.host() == host;
    });
  });
}

bool ScriptedRelay::WaitFor(uint8_t type, size_t count) const {
  return WaitUntil([&] { return Count(type) >= count; });
}

bool ScriptedRelay::WaitForHost(uint8_t type, uint32_t host, size_t count) const {
  return WaitUntil([&] { return Count(type, host) >= count; });
}

void ScriptedRelay::ClearReceived() {
  // Hosts, routes and rules stay as they are.
  impl_->Change([&] {
    impl_->received.clear();
    impl_->counts = {};
  });
}

void ScriptedRelay::SetRecordData(bool record) {
  impl_->Change([&] { impl_->record_data = record; });
}

int ScriptedRelay::open_links() const {
  return impl_->Read([&] { return impl_->links.size(); });
}

int ScriptedRelay::accepted_links() const {
  return impl_->Read([&] { return impl_->accepted; });
}

bool ScriptedRelay::IsRegistered(uint32_t host) const {
  return impl_->Read([&] { return impl_->routes.contains(host); });
}

void ScriptedRelay::SetHost(uint32_t host, RelayHost record) {
  impl_->Change([&] { impl_->hosts[host] = std::move(record); });
}

RelayHost ScriptedRelay::Host(uint32_t host) const {
  return impl_->Read([&] { return impl_->hosts[host]; });
}

void ScriptedRelay::SetVersion(uint8_t type, uint8_t version) {
  // Throws for type 255, as the table ends at 254.
  impl_->Change([&] { impl_->versions.at(type) = static_cast<char>(version); });
}

void ScriptedRelay::Hold(uint8_t type) {
  impl_->Change([&] { impl_->rules[type] = {.action = Impl::Rule::kHold}; });
}

void ScriptedRelay::Delay(uint8_t type, std::chrono::milliseconds delay) {
  impl_->Change([&] { impl_->rules[type] = {.action = Impl::Rule::kDelay, .delay = delay}; });
}

void ScriptedRelay::Drop(uint8_t type) {
  impl_->Change([&] { impl_->rules[type] = {.action = Impl::Rule::kDrop}; });
}

void ScriptedRelay::Refuse(uint8_t type, uint32_t result) {
  impl_->Change([&] { impl_->rules[type] = {.action = Impl::Rule::kRefuse, .result = result}; });
}

void ScriptedRelay::Release(uint8_t type) {
  impl_->Change([&] {
    // Ends any other rule for the type as well. Held answers go out in order of arrival, delayed
    // ones keep their time.
    impl_->rules[type] = {};
    for (const Impl::Output& output : std::exchange(impl_->held[type], {})) impl_->Queue(output);
  });
}

void ScriptedRelay::Send(std::string_view bytes, int link) {
  // A gateway counts as connected a moment before its link is accepted here.
  CHECK(WaitUntil([&] { return open_links() > 0; })) << "no gateway is connected";
  impl_->Change([&] {
    // The newest link must still be open, even if older ones are, or the CHECK below fails.
    if (link == kNewestLink) link = impl_->accepted - 1;
    CHECK(impl_->links.contains(link));
    impl_->links[link].output += bytes;
  });
}

void ScriptedRelay::LimitReading(std::optional<size_t> bytes) {
  impl_->Change([&] { impl_->read_limit = bytes; });
}

void ScriptedRelay::Die(Ending ending, std::string_view last_words) {
  impl_->Die(ending, last_words);
}

void ScriptedRelay::ComeBack() {
  // Routes went with the old links, so hosts have to register again, while their records and the
  // rules remain.
  impl_->Change([&] { impl_->Listen(); });
}

}  // namespace test
