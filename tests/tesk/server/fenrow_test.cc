/*
 * Runs the built programs as child processes and judges them from outside, by exit status, output,
 * log files and open ports. Tables of bad configurations, switches and parameters check that
 * start-up ends with the right status and names the cause, each row in a scratch folder of its
 * own. The fixture tests start a gateway with a scripted relay and then send signals, change the
 * parameter file, fill or remove the log, or stop the relay. Since the gateway reacts in its own
 * time, those tests poll for the effect.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <csignal>
#include <filesystem>
#include <stdexcept>

#include "base/files/scoped_file.h"
#include "support/gateway/gateway_test.h"
#include "support/tcp_client.h"

namespace test {
namespace {

namespace fs = std::filesystem;
using testing::HasSubstr;
using testing::Not;

class Program : public GatewayTest {
 protected:
  bool Logged(const std::string& text) { return gateway_.Log().find(text) != std::string::npos; }

  // Wait must give 0, so the gateway has to catch the signal and finish by itself; a process
  // killed by the signal would not count as a clean end.
  void ExpectCleanEndOn(int signal) {
    gateway_.process().Signal(signal);
    EXPECT_EQ(gateway_.process().Wait(), 0) << gateway_.process().Output();
  }
};

// For a gateway that is meant to end by itself.
class ProgramEnd : public Program {
 protected:
  void TearDown() override {}
};

TEST(ProgramStart, SaysWhatIsWrongAndEnds) {
  // Stands on a TCP port for the whole test, so that the last row can point the health check at a
  // port already taken.
  ScriptedRelay occupant;
  // A row is the start-up file's extra lines, the switches, the expected text and, where needed,
  // the parameter file. The port rows sit at the edges of the range 1 to 65535: 0 and 65536 are
  // the nearest numbers outside it. The backlog row does the same for a pair of values, with the
  // low mark 65537 just one above the high mark 65536.
  const struct {
    std::string config;
    std::vector<std::string> switches;
    std::string message;
    std::string parameters = {};
  } kCases[] = {
      {"", {}, "system configure file not found ,exit now -----------"},
      {"", {"--cfg=missing.cfg"}, "missing.cfg"},
      {"", {"--cfg=."}, "open param file. failed!"},
      {"log_root=fgw.cfg/logs", {"--cfg=fgw.cfg"}, "create log root failed : Not a directory"},
      {"log_root=/proc", {"--cfg=fgw.cfg"}, "create log root failed : /proc/fgw.log.txt"},
      {"fgw=localhost", {"--cfg=fgw.cfg"}, "not a dotted IPv4 address: localhost"},
      {"fgw_port=70000", {"--cfg=fgw.cfg"}, "port is not a number from 1 to 65535: 70000"},
      {"", {"--cfg=fgw.cfg", "--port=abc"}, "port is not a number from 1 to 65535: abc"},
      {"", {"--cfg=fgw.cfg", "--port=0"}, "port is not a number from 1 to 65535: 0"},
      {"relay=", {"--cfg=fgw.cfg"}, "nslookup_v4 for relay () fail!"},
      {"relay_port=70000", {"--cfg=fgw.cfg"}, "relay_port is not a number from 1 to 65535: 70000"},
      {"relay_port=0", {"--cfg=fgw.cfg"}, "relay_port is not a number from 1 to 65535: 0"},
      {"snmp_master_agent_port=65536",
       {"--cfg=fgw.cfg"},
       "snmp_master_agent_port is not a number from 1 to 65535: 65536"},
      {"snmp_master_agent_port=-1",
       {"--cfg=fgw.cfg"},
       "snmp_master_agent_port is not a number from 1 to 65535: -1"},
      // Digits with anything after them are refused, not read as the digits.
      {"relay_port=4464x", {"--cfg=fgw.cfg"}, "relay_port is not a number from 1 to 65535: 4464x"},
      {"fgw_port=3000x", {"--cfg=fgw.cfg"}, "port is not a number from 1 to 65535: 3000x"},
      {"", {"--cfg=fgw.cfg", "--port=3000.5"}, "port is not a number from 1 to 65535: 3000.5"},
      {"nginx_health_check=1\nnginx_health_check_port=28080x",
       {"--cfg=fgw.cfg"},
       "nginx_health_check_port is not a number from 1 to 65535: 28080x"},
      {"relay_keepalive_interval=30s",
       {"--cfg=fgw.cfg"},
       "relay_keepalive_interval is not a number from 0 to 4294967295: 30s"},
      {"max_sys_thread_dl_ul_num_fgw=4k",
       {"--cfg=fgw.cfg"},
       "max_sys_thread_dl_ul_num_fgw is not a number from 0 to 4294967295: 4k"},
      {"snmp_subagent_disabled=1.0",
       {"--cfg=fgw.cfg"},
       "snmp_subagent_disabled is not a number from 0 to 4294967295: 1.0"},
      {"",
       {"--cfg=fgw.cfg", "--port=" + std::to_string(FreePort())},
       "system:relay_backlog_low_water (65537) is above system:relay_backlog_high_water (65536)",
       "param.system:relay_backlog_high_water=65536\nparam.system:relay_backlog_low_water=65537\n"},
      {"relay_keepalive_interval=never",
       {"--cfg=fgw.cfg"},
       "relay_keepalive_interval is not a number from 0 to 4294967295: never"},
      {"relay_keepalive_interval=",
       {"--cfg=fgw.cfg"},
       "relay_keepalive_interval is not a number from 0 to 4294967295: "},
      // The keys are unsigned 32-bit: cut to that width, these would read as 4294967291, 1 and 0.
      {"relay_keepalive_interval=-5",
       {"--cfg=fgw.cfg"},
       "relay_keepalive_interval is not a number from 0 to 4294967295: -5"},
      {"max_sys_thread_dl_ul_num_fgw=4294967297",
       {"--cfg=fgw.cfg"},
       "max_sys_thread_dl_ul_num_fgw is not a number from 0 to 4294967295: 4294967297"},
      {"snmp_subagent_disabled=4294967296",
       {"--cfg=fgw.cfg"},
       "snmp_subagent_disabled is not a number from 0 to 4294967295: 4294967296"},
      {"max_sys_thread_dl_ul_num_fgw=0", {"--cfg=fgw.cfg"}, "dl_ul_num_fgw must be"},
      {"max_sys_thread_ul_num_fgw=-1",
       {"--cfg=fgw.cfg"},
       "max_sys_thread_ul_num_fgw is not a number from 0 to 4294967295: -1"},
      {"max_sys_thread_ul_num_fgw=1000000000", {"--cfg=fgw.cfg"}, "thread_ul_num_fgw must be"},
      {"nginx_health_check=1\nnginx_health_check_host=127.0.0.1\nnginx_health_check_port=" +
           std::to_string(occupant.port()),
       {"--cfg=fgw.cfg", "--port=" + std::to_string(FreePort())},
       "tcp_listen error for 127.0.0.1"},
  };
  for (const auto& c : kCases) {
    // A fresh folder for each row, which is also the working directory: relative names such as
    // fgw.cfg and config/logConfig.cfg resolve in it, and nothing from one row reaches the next.
    const ScratchDir directory;
    // A relay that resolves, unless the row names another.
    WriteFile(directory.File("fgw.cfg"),
              "snmp_subagent_disabled=1\nrelay=127.0.0.1\n" + c.config + "\n");
    fs::create_directories(directory.File("config"));
    // Written for each row, and empty where the row sets no parameters.
    WriteFile(directory.File("config/logConfig.cfg"), c.parameters);
    std::vector<std::string> command = c.switches;
    // The program's path goes in front of the switches, as the command starts with what to run.
    command.insert(command.begin(), ProgramPath("fenrow"));
    ChildProcess gateway(command, {.directory = directory.path()});
    // The message text labels a failure, as the loop gives no other sign of which row it came
    // from.
    EXPECT_EQ(gateway.Wait(), 1) << c.message;
    EXPECT_THAT(gateway.Output(), HasSubstr(c.message));
  }
}

TEST_F(Program, ASecondGatewayOnThePortSaysSo) {
  ASSERT_TRUE(StartGateway());
  const ScratchDir elsewhere;
  // The second gateway reads the first one's start-up file and so asks for the same port, but it
  // runs in another folder and shares no working directory with the first.
  ChildProcess second(
      {ProgramPath("fenrow"), "--cfg=" + gateway_.directory().File("config/fgw.cfg")},
      {.directory = elsewhere.path()});
  EXPECT_EQ(second.Wait(), 1);
  EXPECT_THAT(second.Output(),
              HasSubstr("cannot listen on UDP 127.0.0.1:" + std::to_string(gateway_.port()) +
                        ": Address already in use"));
  // "Check failed" is what a failed CHECK prints. A port in use must be reported as an ordinary
  // error, not as a broken assumption of the program.
  EXPECT_THAT(second.Output(), Not(HasSubstr("Check failed")));
}

// A UDP port that another socket holds for as long as this lives.
class HeldUdpPort {
 public:
  HeldUdpPort() : socket_(::socket(AF_INET, SOCK_DGRAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port_);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Binding is what takes the port; no datagram needs to be read. A constructor cannot return an
    // assertion result, so it throws, and `socket_`, which is already built, still closes its
    // descriptor.
    if (bind(socket_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      throw std::runtime_error("cannot hold a UDP port");
    }
  }
  uint16_t port() const { return port_; }

 private:
  // Comes before `socket_`, and must be set before the constructor's body binds to it.
  const uint16_t port_ = FreePort();
  base::ScopedFD socket_;
};

// What an operator can get wrong ends every program with status 1 and a line that names it, never
// with a stack trace.
TEST(ProgramStart, AnOperatorsMistakeEndsEveryProgramWithStatusOneAndItsCause) {
  ScriptedRelay relay;
  const HeldUdpPort held;
  // The port that `held` occupies. The back gateway's rows with a bad parameter use it as well: if
  // the value were let through, the program would run into the taken port, as in the row before
  // them, instead of serving without end.
  const std::string busy = std::to_string(held.port());
  // The same relay in two spellings: fenrow takes it from its start-up file, the back gateway from
  // a switch.
  const std::string relay_key = "relay=127.0.0.1\nrelay_port=" + std::to_string(relay.port());
  const std::string relay_switch = "--relay=127.0.0.1:" + std::to_string(relay.port());
  // The numeric rows use values just past a limit or of the wrong kind: 4294967296 is one more
  // than an unsigned 32-bit number can hold, 2147483648 one more than a signed one can, and "abc"
  // is no number. The last two fields have defaults, so that a row can stop after its message.
  const struct {
    std::string program;
    std::vector<std::string> switches;
    std::string message;
    std::string config = {};      // fenrow's start-up file.
    std::string parameters = {};  // fenrow's config/logConfig.cfg, or the --parameters file.
  } kCases[] = {
      {"fenrow", {"--cfg=fgw.cfg"}, "no relay: the configure file has no relay= key"},
      {"fenrow",
       {"--cfg=fgw.cfg", "--port=" + busy},
       "cannot listen on UDP 127.0.0.1:" + busy + ": Address already in use",
       relay_key},
      {"fenrow",
       {"--cfg=fgw.cfg", "--port=" + std::to_string(FreePort())},
       "parameter system:host_query_flight_limit refuses \"abc\"",
       relay_key,
       "param.system:host_query_flight_limit=abc\n"},
      {"fenrow",
       {"--cfg=fgw.cfg", "--port=" + std::to_string(FreePort())},
       "parameter system:quic_connection_timeout refuses \"-5\"",
       relay_key,
       "param.system:quic_connection_timeout=-5\n"},
      {"fenrow-back-gateway",
       {"--listen=127.0.0.1:" + busy, relay_switch},
       "cannot listen on UDP 127.0.0.1:" + busy + ": Address already in use"},
      {"fenrow-back-gateway",
       {"--listen=127.0.0.1:" + busy, relay_switch, "--parameters=p"},
       "parameter system:relay_backlog_high_water refuses \"4294967296\"",
       "",
       "param.system:relay_backlog_high_water=4294967296\n"},
      {"fenrow-back-gateway",
       {"--listen=127.0.0.1:" + busy, relay_switch, "--parameters=p"},
       "parameter system:relay_backlog_low_water refuses \"2147483648\"",
       "",
       "param.system:relay_backlog_low_water=2147483648\n"},
      {"fenrow-back-gateway",
       {"--listen=127.0.0.1:" + busy, relay_switch, "--parameters=p"},
       "parameter system:logLevel refuses \"abc\"",
       "",
       "param.system:logLevel=abc\n"},
      // With all that it needs, so that the pool would be made.
      {"fenrow-app-server",
       {"--parameters=p", "--host=0x2000001", "--devices=0x1000001", "--gateway=127.0.0.1:" + busy,
        "--store=store", "--store-key-file=key"},
       "parameter system:initial_max_lumo_fd_number refuses \"1000000\": it takes a whole number "
       "from 0 to 500000",
       "",
       "param.system:initial_max_lumo_fd_number=1000000\n"},
      {"fenrow-device",
       {"--parameters=p"},
       "parameter system:quic_connection_timeout_ue refuses \"0\"",
       "",
       "param.system:quic_connection_timeout_ue=0\n"},
      // A tick in the past ended the program with the status of a finished run.
      {"fenrow-device",
       {"--parameters=p"},
       "p line 2: a tick that is not in the future",
       "",
       "param.system:logLevel=1\n[T=0]\n"},
      {"fenrow",
       {"--cfg=fgw.cfg", "--port=" + std::to_string(FreePort())},
       "config/logConfig.cfg line 1: a tick that is not in the future",
       relay_key,
       "[T=0]\n"},
  };
  for (const auto& c : kCases) {
    const ScratchDir directory;
    WriteFile(directory.File("fgw.cfg"), "snmp_subagent_disabled=1\n" + c.config + "\n");
    fs::create_directories(directory.File("config"));
    // fenrow finds its parameters under this fixed name. For the other programs the file stays
    // empty, so that a refusal can only come from the file they are given.
    WriteFile(directory.File("config/logConfig.cfg"), c.program == "fenrow" ? c.parameters : "");
    // Written for each row, but it matters just to those that pass --parameters=p.
    WriteFile(directory.File("p"), c.parameters);
    // The app server's row names this file with --store-key-file, so that its parameter is the one
    // thing wrong.
    WriteFile(directory.File("key"), "a key of the store\n");
    std::vector<std::string> command = c.switches;
    command.insert(command.begin(), ProgramPath(c.program));
    ChildProcess program(command, {.directory = directory.path()});
    EXPECT_EQ(program.Wait(), 1) << c.program << ": " << c.message << "\n" << program.Output();
    EXPECT_THAT(program.Output(), HasSubstr(c.message)) << c.program;
    // The right status and message are not enough: a failed CHECK on the way out would also fail
    // the row.
    EXPECT_THAT(program.Output(), Not(HasSubstr("Check failed"))) << c.program;
  }
}

// The other programs refuse a switch that they cannot use with status 2, its cause and their
// usage; `--help` is the usage alone, with status 0.
TEST(ProgramStart, TheOtherProgramsRefuseASwitchTheyCannotUseWithItsCause) {
  // A row gives the program, its switches, the exit status and a text to find. Status 2 marks a
  // switch that cannot be used, in contrast to the 1 for a bad value in the test above.
  const struct {
    std::string program;
    std::vector<std::string> switches;
    int status;
    std::string message;
  } kCases[] = {
      {"fenrow-back-gateway", {"--help"}, 0, "usage: fenrow-back-gateway"},
      {"fenrow-app-server", {"--help"}, 0, "usage: fenrow-app-server"},
      {"fenrow-device", {"--help"}, 0, "usage: fenrow-device"},
      {"fenrow-back-gateway", {"--lisen=127.0.0.1:1"}, 2, "unknown switch --lisen"},
      {"fenrow-device", {"--stor=d"}, 2, "unknown switch --stor"},
      {"fenrow-back-gateway", {"--parameters=missing"}, 2, "cannot read missing"},
      // A folder can be opened but holds no lines: nothing would be set, without a word.
      {"fenrow-back-gateway", {"--parameters=folder"}, 2, "cannot read folder: a folder"},
      {"fenrow-device", {"--parameters=folder"}, 2, "cannot read folder: a folder"},
      {"fenrow-back-gateway", {"--log=missing/back.log"}, 2, "cannot write missing/back.log"},
  };
  for (const auto& c : kCases) {
    const ScratchDir directory;
    // Gives the rows with --parameters=folder something that exists but is no file. Nothing
    // creates `missing`, which the rows for an unreadable file and an unwritable log depend on.
    fs::create_directories(directory.File("folder"));
    std::vector<std::string> command = c.switches;
    command.insert(command.begin(), ProgramPath(c.program));
    ChildProcess program(command, {.directory = directory.path()});
    EXPECT_EQ(program.Wait(), c.status) << c.program << ": " << c.message << "\n"
                                        << program.Output();
    EXPECT_THAT(program.Output(), HasSubstr(c.message)) << c.program;
    // Holds for the refusals as well as for --help, so a user who mistypes a switch sees the cause
    // and the usage together.
    EXPECT_THAT(program.Output(), HasSubstr("usage: " + c.program)) << c.program;
  }
}

#ifndef FENROW_SANITIZED
// The sanitizers keep threads of their own count; a process of theirs stops at their limit first.
TEST(ProgramStart, MoreProtocolThreadsThanTheSystemGivesEndWithStatusOne) {
  ScriptedRelay relay;
  const ScratchDir directory;
  // The 100,000 threads asked for are far more than the shell's limit of 2,000,000 KiB of address
  // space, about 1.9 GiB, has room for, so the pool must fail partway.
  WriteFile(directory.File("fgw.cfg"), "snmp_subagent_disabled=1\nrelay=127.0.0.1\nrelay_port=" +
                                           std::to_string(relay.port()) +
                                           "\nmax_sys_thread_dl_ul_num_fgw=100000\n");
  // Address space for a few thousand stacks, so that the test does not take the machine's threads.
  // One heap arena: each thread's own would reserve 64 MiB of that space, and a thread that finds
  // none left fails its allocation rather than the pool its next thread.
  ChildProcess gateway(
      {"/bin/sh", "-c",
       "ulimit -v 2000000 && export MALLOC_ARENA_MAX=1 && exec \"$0\" --cfg=fgw.cfg",
       ProgramPath("fenrow")},
      {.directory = directory.path()});
  // The shell's exec puts the gateway in its own process, with "$0" standing for the path passed
  // after the script, so this is the gateway's own status.
  EXPECT_EQ(gateway.Wait(), 1) << gateway.Output();
  // The text stops at the prefix of the thread's name, because which thread is the first to fail
  // depends on the machine.
  EXPECT_THAT(gateway.Output(), HasSubstr("cannot start the thread protocol_"));
  EXPECT_THAT(gateway.Output(), Not(HasSubstr("Check failed")));
}
#endif

TEST_F(ProgramEnd, TheFileBeatsTheSwitchesAndSignalsEndItWhileItWaitsForTheRelay) {
  // With the relay gone, the gateway stays in its wait for the link, and that is where the signals
  // must reach it.
  relay_.Die();
  for (int signal : {SIGINT, SIGQUIT}) {
    ASSERT_TRUE(gateway_.Start({.config = {{"relay", "127.0.0.1"},
                                           {"relay_port", std::to_string(relay_.port())},
                                           {"relay_keepalive_interval", "0"}},
                                .switches = {"--ip=127.0.0.9", "--port=1"}}));
    EXPECT_THAT(gateway_.process().Output(),
                HasSubstr("fenrow start run....,tesk_version:1.2.7.1001.437b8dd\n"));
    EXPECT_TRUE(Logged("Self IP:127.0.0.1 port:" + std::to_string(gateway_.port())));
    // The file asks for an interval of 0, and the log must show 30 in its place.
    EXPECT_TRUE(Logged("keepalive interval from configure file to port 30"));
    ExpectCleanEndOn(signal);
  }
}

TEST_F(ProgramEnd, SigintUnderTrafficGivesStatusZero) {
  ASSERT_TRUE(StartGateway());
  TestDevice& a = AddDevice({.host = 1});
  TestDevice& b = AddDevice({.host = 2});
  ASSERT_TRUE(Connect(a));
  ASSERT_TRUE(Connect(b));
  Traffic traffic;
  traffic.AddFlowsBetween(a, b);
  traffic.Send(100'000);
  // The signal goes out as soon as more than 200 have arrived, so that the gateway is stopped with
  // traffic under way and not after it has drained.
  ASSERT_TRUE(Carry(traffic, [&] { return traffic.arrived() > 200; }));
  ExpectCleanEndOn(SIGINT);
}

TEST_F(ProgramEnd, AScriptChangesParametersAtItsTicksAndEndsTheRun) {
  // The first parameter stands before any tick, the second waits for tick 10, and the last tick,
  // 5, is lower than the 20 before it. The run is expected to end by itself with status 0.
  WriteFile(gateway_.directory().File("run.case"),
            "param.system:DumpHop=1\n[T=10]\nparam.system:memory_dump=7\n[T=20]\n[T=5]\n");
  // The result is dropped because the script, not Start, decides how long this gateway lives. The
  // exit status and the logs below carry the verdict.
  static_cast<void>(gateway_.Start(
      {.parameters = {{"system:relay_enabled", "0"}}, .switches = {"--case=run.case"}}));
  EXPECT_EQ(gateway_.process().Wait(), 0);
  // The case file run.case gives its name to this log, run.log.txt.
  EXPECT_THAT(ReadFile(gateway_.directory().File("run.log.txt")), HasSubstr("DumpHop"));
  EXPECT_TRUE(Logged("memory_dump"));
}

TEST_F(Program, NamesEachKeyParameterAndSwitchThatNothingTakesInAWarning) {
  // Near misses of real names: relay_prot for relay_port, nginx_healthcheck for nginx_health_check
  // and --prot for --port. --help belongs here too, as the gateway reports it like any other
  // switch that nothing reads.
  ASSERT_TRUE(StartGateway({.config = {{"relay_prot", "1"}, {"nginx_healthcheck", "1"}},
                            .parameters = {{"system:key_exchange_intervall", "5"}},
                            .switches = {"--prot=5000", "--help", "--v=0"}}));
  EXPECT_TRUE(Await([&] { return Logged("param system:key_exchange_intervall not found"); }));
  // One copy of the log, taken once the parameter's line is there, serves the checks for lines
  // that must be present and for those that must not.
  const std::string log = gateway_.Log();
  for (const char* key : {"relay_prot", "nginx_healthcheck"}) {
    EXPECT_THAT(log, testing::ContainsRegex(std::string("WARNING:fenrow.cc.*configure file key ") +
                                            key + " is read by nothing"));
  }
  // The space after the key ends it, so that a warning about a longer key with the same start
  // would not match.
  EXPECT_THAT(log, Not(HasSubstr("configure file key relay_port ")));
  EXPECT_THAT(log, Not(HasSubstr("configure file key log_root ")));
  // A misspelt switch leaves its default in force: standard error says so at once.
  const std::string output = gateway_.process().Output();
  for (const char* name : {"prot", "help"}) {
    EXPECT_THAT(output, HasSubstr(std::string("switch --") + name + " is read by nothing"));
  }
  for (const char* name : {"cfg", "port", "v"}) {
    // The words after the name keep a short one apart from longer ones: a line about --vmodule
    // would not match the text for --v.
    EXPECT_THAT(output, Not(HasSubstr(std::string("switch --") + name + " is read by")));
  }
}

TEST_F(Program, LogRootIsAPathAndNeverACommand) {
  // In a shell, the semicolon would end a command and `>ran` would create an empty file of that
  // name. Taken as a path, the whole text is one folder below logs.
  ASSERT_TRUE(StartGateway({.config = {{"log_root", "logs/a;>ran"}}}));
  EXPECT_TRUE(fs::exists(gateway_.directory().File("logs/a;>ran/fgw.log.txt")));
  EXPECT_FALSE(fs::exists(gateway_.directory().File("ran")));
}

TEST_F(Program, RotatesAFullLogAndFollowsTheParameterFile) {
  ASSERT_TRUE(StartGateway());
  const std::string backups = gateway_.directory().File("logs/log_backup");
  // 50 MiB is 52,428,800 bytes, so the file becomes one byte larger than that. Resizing extends it
  // with zeros, which spares the test from logging that much.
  fs::resize_file(gateway_.directory().File("logs/fgw.log.txt"), 52'428'801);
  // The order of the two conditions matters: is_empty throws for a path that does not exist.
  ASSERT_TRUE(Await([&] { return fs::exists(backups) && !fs::is_empty(backups); }));
  EXPECT_TRUE(Await([&] { return Logged("tesk_version:"); }));

  // Sent after the rotation, so the change must show up in the log that is in use by then.
  WriteFile(gateway_.directory().File("config/logConfig.cfg"), "param.system:memory_dump=7\n");
  EXPECT_TRUE(Await([&] { return Logged("memory_dump"); }));
}

TEST_F(Program, ALogFolderRemovedWhileItRunsIsMadeAgainAndTheLogGoesOn) {
  ASSERT_TRUE(StartGateway());
  const std::string folder = gateway_.directory().File("logs");
  // On Linux a process can go on writing to a file that has been removed, and those lines would be
  // lost to anyone who opens the path.
  fs::remove_all(folder);
  // The parameter change is there to make the gateway log something new, which can be found only
  // if the log exists again.
  WriteFile(gateway_.directory().File("config/logConfig.cfg"), "param.system:memory_dump=7\n");
  EXPECT_TRUE(Await([&] { return Logged("memory_dump"); }));
  EXPECT_THAT(gateway_.process().Output(), Not(HasSubstr("Check failed")));
}

TEST_F(Program, TheHealthPortFollowsTheRelayWithoutSnmp) {
  const uint16_t port = FreePort();
  const auto healthy = [&] { return ConnectTcp(port).is_valid(); };
  // Leaves the SNMP keys alone, unlike the similar test with a master: the health port must follow
  // the relay without counters to report to.
  ASSERT_TRUE(StartGateway(
      {.config = {{"nginx_health_check", "1"}, {"nginx_health_check_port", std::to_string(port)}},
       .switches = {"--vmodule=fenrow=1"}}));
  ASSERT_TRUE(Await([&] { return Logged("RELAY_CONNECTION_STATUS: 1"); }));
  EXPECT_TRUE(Await(healthy));

  relay_.Die();
  ASSERT_TRUE(Await([&] { return Logged("relay is down, stop health check server"); }));
  // The log line alone is not enough, as the port may still accept for a moment after it, so this
  // polls until a connection is refused.
  EXPECT_TRUE(Await([&] { return !healthy(); }));

  relay_.ComeBack();
  EXPECT_TRUE(Await(healthy));
  // The periodic summary must reach the process's own output too, and it counts no clients, since
  // this test connects no device.
  EXPECT_TRUE(gateway_.process().WaitForOutput("] fgw:total online client count: 0  connected"));
}

}  // namespace
}  // namespace test
