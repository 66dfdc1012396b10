#include "connection.h"

#include "stdsoap2.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

namespace {

const char PLUGIN_ID[] = "client-connection";

struct ConnectionData {
    char *device;       // interface name, owned; null: no binding
    int binding_failed; // the last connection step failed in the binding
    int (*default_send)(struct soap *, const char *, size_t);
    SOAP_SOCKET stream; // the stream socket that the last connection step made
    int peer_closed;    // the peer has closed its side without answering
    int answered;       // the peer answered before the request was complete
};

ConnectionData *data_of(struct soap *soap)
{
    return static_cast<ConnectionData *>(soap_lookup_plugin(soap, PLUGIN_ID));
}

SOAP_SOCKET fail_step(struct soap *soap, SOAP_SOCKET sk, int errnum, const char *detail, int status)
{
    soap->errnum = errnum;
    soap_set_sender_error(soap, std::strerror(errnum), detail, status);
    if (soap_valid_socket(sk))
        soap->fclosesocket(soap, sk);
    return SOAP_INVALID_SOCKET;
}

// Binds a new stream socket to the IPv4 address of the named interface,
// port 0, before anything else is done with the socket.
int bind_to_device(struct soap *soap, SOAP_SOCKET sk, const char *device)
{
    struct ifreq ifr;
    std::memset(&ifr, 0, sizeof ifr);
    std::strncpy(ifr.ifr_name, device, IFNAMSIZ - 1);
    if (ioctl(sk, SIOCGIFADDR, &ifr) < 0) {
        fail_step(soap, sk, errno, "failed to obtain the specified device address in tcp_connect()", BINDING_FAILED);
        return -1;
    }
    struct sockaddr_in local;
    std::memset(&local, 0, sizeof local);
    local.sin_family = AF_INET;
    local.sin_port = 0;
    std::memcpy(&local.sin_addr, &reinterpret_cast<struct sockaddr_in *>(&ifr.ifr_addr)->sin_addr,
                sizeof local.sin_addr);
    if (bind(sk, reinterpret_cast<struct sockaddr *>(&local), sizeof local) < 0) {
        fail_step(soap, sk, errno, "bind to the specified device failed in tcp_connect()", BINDING_FAILED);
        return -1;
    }
    return 0;
}

int set_option(struct soap *soap, SOAP_SOCKET sk, int level, int name, int value, const char *detail)
{
    if (setsockopt(sk, level, name, &value, sizeof value) == 0)
        return 0;
    fail_step(soap, sk, errno, detail, SOAP_TCP_ERROR);
    return -1;
}

// IPv4 address of the connection target.
int resolve(struct soap *soap, SOAP_SOCKET sk, const char *host, int port, struct sockaddr_in *peer)
{
    struct addrinfo hints;
    std::memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo *res = nullptr;
    int err = getaddrinfo(host, nullptr, &hints, &res);
    if (err != 0 || res == nullptr) {
        soap->errnum = 0;
        soap_set_sender_error(soap, gai_strerror(err), soap->proxy_host ? "get proxy host by name failed in tcp_connect()" : "get host by name failed in tcp_connect()", SOAP_TCP_ERROR);
        soap->fclosesocket(soap, sk);
        return -1;
    }
    std::memcpy(peer, res->ai_addr, sizeof *peer);
    peer->sin_port = htons(static_cast<uint16_t>(port));
    freeaddrinfo(res);
    return 0;
}

// The connection step (the context's fopen hook): an IPv4 socket, the
// interface binding, socket options, resolution of the proxy or the URL's
// host, connect.
SOAP_SOCKET connect_step(struct soap *soap, const char *endpoint, const char *host, int port)
{
    ConnectionData *data = data_of(soap);
    data->binding_failed = 0;
    data->stream = SOAP_INVALID_SOCKET;
    data->peer_closed = 0;
    data->answered = 0;
    if (soap_valid_socket(soap->socket))
        soap->fclosesocket(soap, soap->socket);
    soap->socket = SOAP_INVALID_SOCKET;
    soap->errnum = 0;

    int udp = std::strncmp(endpoint, "soap.udp:", 9) == 0;
    SOAP_SOCKET sk = socket(AF_INET, udp ? SOCK_DGRAM : SOCK_STREAM, 0);
    if (!soap_valid_socket(sk))
        return fail_step(soap, SOAP_INVALID_SOCKET, errno, "socket failed in tcp_connect()", SOAP_TCP_ERROR);
    fcntl(sk, F_SETFD, FD_CLOEXEC);

    if (!udp && data->device != nullptr && bind_to_device(soap, sk, data->device) != 0) {
        data->binding_failed = 1;
        return SOAP_INVALID_SOCKET;
    }

    if (soap->sndbuf > 0 && set_option(soap, sk, SOL_SOCKET, SO_SNDBUF, soap->sndbuf, "setsockopt SO_SNDBUF failed in tcp_connect()"))
        return SOAP_INVALID_SOCKET;
    if (soap->rcvbuf > 0 && set_option(soap, sk, SOL_SOCKET, SO_RCVBUF, soap->rcvbuf, "setsockopt SO_RCVBUF failed in tcp_connect()"))
        return SOAP_INVALID_SOCKET;
    if (!udp && set_option(soap, sk, IPPROTO_TCP, TCP_NODELAY, 1, "setsockopt TCP_NODELAY failed in tcp_connect()"))
        return SOAP_INVALID_SOCKET;

    const char *target = soap->proxy_host ? soap->proxy_host : host;
    int target_port = soap->proxy_host ? soap->proxy_port : port;
    struct sockaddr_in peer;
    if (resolve(soap, sk, target, target_port, &peer) != 0)
        return SOAP_INVALID_SOCKET;

    if (udp) {
        std::memset(&soap->peer, 0, sizeof soap->peer);
        std::memcpy(&soap->peer.in, &peer, sizeof peer);
        soap->peerlen = sizeof peer;
        return sk;
    }

    while (connect(sk, reinterpret_cast<struct sockaddr *>(&peer), sizeof peer) != 0) {
        if (errno != EINTR)
            return fail_step(soap, sk, errno, "connect failed in tcp_connect()", SOAP_TCP_ERROR);
    }
    soap->peerlen = 0; // connected: the runtime uses send()

    // No TLS layer: an https endpoint is connected, then dropped.
    if (soap_tag_cmp(endpoint, "https:*") == 0) {
        soap->fclosesocket(soap, sk);
        soap->error = SOAP_SSL_ERROR;
        return SOAP_INVALID_SOCKET;
    }

    // The runtime waits with poll() for each piece when time-outs are set.
    if (soap->send_timeout || soap->recv_timeout)
        fcntl(sk, F_SETFL, fcntl(sk, F_GETFL) | O_NONBLOCK);
    data->stream = sk;
    return sk;
}

// What the peer has sent while the request is still going out.
enum PeerInput { NOTHING_YET, ANSWER_WAITING, PEER_CLOSED, PEER_RESET };

// Enough to hold an interim answer such as "HTTP/1.1 100 Continue".
const size_t PEEK_BYTES = 1024;

// Length of the interim (1xx) answer that buf starts with; 0 when it starts
// with anything else, -1 when it may still turn out to be one.
long interim_length(const char *buf, size_t n)
{
    const char prefix[] = "HTTP/";
    if (std::memcmp(buf, prefix, n < 5 ? n : 5) != 0)
        return 0;
    const char *space = static_cast<const char *>(std::memchr(buf, ' ', n));
    if (space == nullptr || space + 1 == buf + n)
        return -1;
    if (space[1] != '1')
        return 0;
    const char *end = static_cast<const char *>(memmem(buf, n, "\r\n\r\n", 4));
    return end ? end + 4 - buf : -1;
}

// Looks at the peer's input without taking it, so that the runtime reads
// the answer as it reads any answer. An interim answer asks for the rest of
// the request and is no outcome: it is taken here, as the runtime would skip
// it. On PEER_RESET, errno holds the reason.
PeerInput peer_input(SOAP_SOCKET sk)
{
    for (;;) {
        char buf[PEEK_BYTES];
        ssize_t n = recv(sk, buf, sizeof buf, MSG_PEEK | MSG_DONTWAIT);
        if (n == 0)
            return PEER_CLOSED;
        if (n < 0)
            return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? NOTHING_YET : PEER_RESET;
        long interim = interim_length(buf, static_cast<size_t>(n));
        if (interim == 0 || (interim < 0 && static_cast<size_t>(n) == sizeof buf))
            return ANSWER_WAITING;
        if (interim < 0)
            return NOTHING_YET;
        if (recv(sk, buf, static_cast<size_t>(interim), MSG_DONTWAIT) != interim)
            return ANSWER_WAITING;
    }
}

// poll() wait for a time-out of the context: seconds when positive,
// microseconds when negative, no limit when 0.
int wait_ms(int timeout)
{
    if (timeout > 0)
        return timeout * 1000;
    if (timeout < 0)
        return (-timeout + 999) / 1000;
    return -1;
}

// Sends one piece of the request (the context's fsend hook) on the stream
// socket this step connected. A proxy that refuses the credentials, or a
// server that refuses the request, often answers before the body is
// complete and closes: that answer is the call's outcome. So each wait for
// room also watches for input; once answer bytes are waiting, the rest of
// the request is dropped and the call goes on to read the answer, which
// stays readable even after the peer has reset the connection. A peer that
// closes or resets without answering is a send failure, as before.
int send_piece(struct soap *soap, const char *s, size_t n)
{
    ConnectionData *data = data_of(soap);
    SOAP_SOCKET sk = soap->socket;
    if (!soap_valid_socket(sk) || sk != data->stream || soap->os != nullptr)
        return data->default_send(soap, s, n);
    soap->errnum = 0;
    while (n > 0 && !data->answered) {
        struct pollfd watch;
        watch.fd = sk;
        watch.events = static_cast<short>(data->peer_closed ? POLLOUT : POLLIN | POLLOUT);
        watch.revents = 0;
        int ready = poll(&watch, 1, wait_ms(soap->send_timeout));
        if (ready == 0)
            return SOAP_EOF; // timed out
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            soap->errnum = errno;
            return SOAP_EOF;
        }
        if (!data->peer_closed && (watch.revents & (POLLIN | POLLERR | POLLHUP))) {
            switch (peer_input(sk)) {
            case ANSWER_WAITING:
                data->answered = 1;
                continue;
            case PEER_CLOSED:
                data->peer_closed = 1;
                break;
            case PEER_RESET:
                soap->errnum = errno;
                return SOAP_EOF;
            case NOTHING_YET:
                break;
            }
        }
        ssize_t sent = send(sk, s, n, soap->socket_flags);
        if (sent < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)
                continue;
            int err = errno;
            if (peer_input(sk) == ANSWER_WAITING) {
                data->answered = 1;
                continue;
            }
            soap->errnum = err;
            return SOAP_EOF;
        }
        s += sent;
        n -= static_cast<size_t>(sent);
    }
    return SOAP_OK;
}

void delete_data(struct soap *soap, struct soap_plugin *plugin)
{
    (void)soap;
    ConnectionData *data = static_cast<ConnectionData *>(plugin->data);
    std::free(data->device);
    std::free(data);
}

int create_plugin(struct soap *soap, struct soap_plugin *plugin, void *arg)
{
    (void)arg;
    ConnectionData *data = static_cast<ConnectionData *>(std::calloc(1, sizeof(ConnectionData)));
    if (data == nullptr)
        return SOAP_EOM;
    plugin->id = PLUGIN_ID;
    plugin->data = data;
    plugin->fcopy = nullptr;
    plugin->fdelete = delete_data;
    data->stream = SOAP_INVALID_SOCKET;
    data->default_send = soap->fsend;
    soap->fopen = connect_step;
    soap->fsend = send_piece;
    // A peer that closes while the request is written must end the call
    // with a send failure, not end the process by SIGPIPE.
    soap->socket_flags |= MSG_NOSIGNAL;
    return SOAP_OK;
}

} // namespace

int connection_attach(struct soap *soap)
{
    return soap_register_plugin_arg(soap, create_plugin, nullptr);
}

int connection_set_device(struct soap *soap, const char *name)
{
    ConnectionData *data = data_of(soap);
    char *copy = strdup(name);
    if (copy == nullptr)
        return -1;
    std::free(data->device);
    data->device = copy;
    return 0;
}

int connection_binding_failed(struct soap *soap)
{
    return data_of(soap)->binding_failed;
}
