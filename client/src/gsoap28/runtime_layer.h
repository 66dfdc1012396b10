// What the agent adds to gSOAP 2.8 so that requests, the reading of answers
// and fault reports behave as the service and the agent's callers expect
// (the runtime's 2.7 series behaved so by itself).
#ifndef CLIENT_GSOAP28_RUNTIME_LAYER_H
#define CLIENT_GSOAP28_RUNTIME_LAYER_H

#include <cstdio>

struct soap;

// Installs the request and answer hooks on a new context. Returns 0, or a
// runtime status when the context cannot take them.
int runtime_layer_attach(struct soap *soap);

// Longest answer that a call reads; a longer one ends the call with -1.
const unsigned long long MAX_ANSWER_BYTES = 16ULL * 1024 * 1024;

// Whether the context's last call stopped reading an answer longer than
// MAX_ANSWER_BYTES.
int runtime_layer_answer_too_long(struct soap *soap);

// Writes the fault report of the context's last failed call:
// "%s%d fault: %s [%s]\n\"%s\"\nDetail: %s\n". A status of 0 prints nothing.
void print_fault(struct soap *soap, FILE *out);

#endif
