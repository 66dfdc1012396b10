// A context set up as the agent sets up its own, with an in-memory transport,
// for the fuzz targets and the string serializer's unit test.
#ifndef CLIENT_FUZZ_CONTEXT_H
#define CLIENT_FUZZ_CONTEXT_H

#include <cstddef>
#include <string>

struct soap;

typedef int (*FuzzSend)(struct soap *soap, const char *s, size_t n);
typedef size_t (*FuzzReceive)(struct soap *soap, char *buf, size_t len);

// soap_new and the agent's own set-up (agent_context_setup); `user` goes
// into the context's user field.
// The runtime's socket functions are replaced by `send`, `receive` and
// in-memory ones that close nothing, before the agent's hooks are attached,
// so that hooks which wrap them wrap the in-memory ones as they would wrap
// the runtime's; then the agent's connection step, which would open a
// socket, is replaced by one that returns a made-up socket value. No socket
// is ever opened. Null when there is no memory; the process aborts when the
// agent's hooks do not attach.
struct soap *new_fuzz_context(void *user, FuzzSend send, FuzzReceive receive);

// An upload through such a context: what was sent, the longest piece handed
// to the send function at once, and how much of the answer "Success" to
// setInventory has been handed out.
struct RecordedUpload {
    std::string sent;
    size_t longest_send;
    size_t answered;
};

// The send and receive functions of an upload; the context's user field
// holds its RecordedUpload.
int record_upload(struct soap *soap, const char *s, size_t n);
size_t answer_success(struct soap *soap, char *buf, size_t len);

#endif
