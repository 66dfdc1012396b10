// Connection set-up: the agent's own connection step for the SOAP runtime,
// with the binding of outgoing stream sockets to a network interface's IPv4
// address.
#ifndef CLIENT_CONNECTION_H
#define CLIENT_CONNECTION_H

struct soap;

// Status of a call whose interface binding failed.
enum { BINDING_FAILED = 50 };

// Installs the connection step on a new context. Returns 0, or a runtime
// status when the context cannot take it.
int connection_attach(struct soap *soap);

// Names the interface to bind to; the context keeps its own copy until it is
// done. A later name replaces the earlier one. Returns 0, or -1 when there is
// no memory for the copy.
int connection_set_device(struct soap *soap, const char *name);

// Whether the last connection step of the context failed in the interface
// binding: a status of 50 means that only then.
int connection_binding_failed(struct soap *soap);

#endif
