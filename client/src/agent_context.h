// The agent's SOAP context: the runtime's context with the agent's
// connection step, its runtime layer and its time-outs. The agent, its unit
// tests and its fuzz targets all set their context up here, so that what
// they test is what the agent runs.
#ifndef CLIENT_AGENT_CONTEXT_H
#define CLIENT_AGENT_CONTEXT_H

struct soap;

// Send and receive time-outs of every run, in seconds.
enum { AGENT_TIMEOUT_SECONDS = 300 };

// Attaches the connection step and the runtime layer to a new context and
// sets both time-outs. Hooks replaced before it are wrapped by the agent's
// as the runtime's own would be. Returns 0, or the runtime's status when
// the context cannot take them.
int agent_context_setup(struct soap *soap);

// soap_new and agent_context_setup; null when either fails (no memory).
// soap_destroy, soap_end and soap_free end it.
struct soap *agent_context_new();

#endif
