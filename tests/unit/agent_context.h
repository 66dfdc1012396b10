// For unit tests that run service calls: a context set up as the agent sets
// up its own, and the fault report of its last call.
#ifndef CLIENT_TESTS_AGENT_CONTEXT_H
#define CLIENT_TESTS_AGENT_CONTEXT_H

#include <string>

struct soap;

// A new context with the agent's connection step, runtime layer and 300 s
// time-outs; soap_destroy, soap_end and soap_free end it.
struct soap *new_agent_context();

// What print_fault writes for the context's last call.
std::string fault_report(struct soap *soap);

#endif
