#include "fuzz_context.h"

#include "connection.h"
#include "gsoap28/runtime_layer.h"

#include "soapH.h"

#include <cstdio>
#include <cstdlib>

namespace {

// The agent's time-outs (client.cpp).
const int TIMEOUT_SECONDS = 300;

// A socket value that no descriptor of the process can have: should anything
// still reach the system with it, the system refuses it (EBADF) and no real
// descriptor (the corpus file, standard error) is touched.
const SOAP_SOCKET FAKE_SOCKET = 0x3ffffff0;

// Replaces the agent's connection step: no socket, no name resolution, no
// connect; what the agent's step leaves for a connected stream socket.
SOAP_SOCKET fake_open(struct soap *soap, const char *endpoint, const char *host, int port)
{
    (void)endpoint;
    (void)host;
    (void)port;
    soap->errnum = 0;
    soap->peerlen = 0;
    return FAKE_SOCKET;
}

int fake_close(struct soap *soap)
{
    soap->socket = SOAP_INVALID_SOCKET;
    return SOAP_OK;
}

int fake_closesocket(struct soap *soap, SOAP_SOCKET sk)
{
    (void)soap;
    (void)sk;
    return SOAP_OK;
}

int fake_shutdownsocket(struct soap *soap, SOAP_SOCKET sk, int how)
{
    (void)soap;
    (void)sk;
    (void)how;
    return SOAP_OK;
}

// A kept connection is never reused: the answer is gone.
int fake_poll(struct soap *soap)
{
    (void)soap;
    return SOAP_EOF;
}

} // namespace

struct soap *new_fuzz_context(void *user, FuzzSend send, FuzzReceive receive)
{
    struct soap *soap = soap_new();
    if (soap == nullptr)
        return nullptr;
    soap->user = user;
    soap->fsend = send;
    soap->frecv = receive;
    soap->fclose = fake_close;
    soap->fclosesocket = fake_closesocket;
    soap->fshutdownsocket = fake_shutdownsocket;
    soap->fpoll = fake_poll;

    if (connection_attach(soap) != SOAP_OK || runtime_layer_attach(soap) != SOAP_OK) {
        std::fprintf(stderr, "fuzz target: the agent's hooks do not attach\n");
        std::abort();
    }
    soap->send_timeout = TIMEOUT_SECONDS;
    soap->recv_timeout = TIMEOUT_SECONDS;

    soap->fopen = fake_open;
    return soap;
}
