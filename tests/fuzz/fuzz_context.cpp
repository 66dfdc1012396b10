#include "fuzz_context.h"

#include "agent_context.h"

#include "soapH.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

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

    if (agent_context_setup(soap) != SOAP_OK) {
        std::fprintf(stderr, "fuzz target: the agent's hooks do not attach\n");
        std::abort();
    }

    soap->fopen = fake_open;
    return soap;
}

namespace {

const char SUCCESS_ANSWER[] =
    "HTTP/1.1 200 OK\r\nContent-Type: text/xml; charset=utf-8\r\nContent-Length: 299\r\nConnection: close\r\n\r\n"
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?><soapenv:Envelope "
    "xmlns:soapenv=\"http://schemas.xmlsoap.org/soap/envelope/\"><soapenv:Body>"
    "<ns1:setInventoryResponse xmlns:ns1=\"http://DefaultNamespace\"><setInventoryReturn>Success"
    "</setInventoryReturn></ns1:setInventoryResponse></soapenv:Body></soapenv:Envelope>";

RecordedUpload *upload_of(struct soap *soap)
{
    return static_cast<RecordedUpload *>(soap->user);
}

} // namespace

int record_upload(struct soap *soap, const char *s, size_t n)
{
    RecordedUpload *upload = upload_of(soap);
    upload->sent.append(s, n);
    if (n > upload->longest_send)
        upload->longest_send = n;
    return SOAP_OK;
}

size_t answer_success(struct soap *soap, char *buf, size_t len)
{
    RecordedUpload *upload = upload_of(soap);
    size_t n = sizeof SUCCESS_ANSWER - 1 - upload->answered;
    if (n > len)
        n = len;
    std::memcpy(buf, SUCCESS_ANSWER + upload->answered, n);
    upload->answered += n;
    return n;
}
