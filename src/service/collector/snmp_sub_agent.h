#pragma once

// The AgentX sub-agent. It serves counter i, read-only, as
// 1.3.6.1.4.1.57302.1.<gateway port>.<i + 1>.1.0. net-snmp is not thread-safe, so every call into
// it is made on the one thread that runs start_snmp_subagent.

// Connects to the master agent on localhost and serves it until stop_server is called.
void start_snmp_subagent(unsigned gateway_port, unsigned master_agent_port);

// Registers the counters with the library.
void init_LUMO(unsigned gateway_port);

// Ends the serving after its current wait. Any thread or signal handler may call it.
void stop_server(int signal);
