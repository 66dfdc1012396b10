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
#include <sys/ioctl.h>
#include <sys/socket.h>

namespace {

const char PLUGIN_ID[] = "client-connection";

struct ConnectionData {
    char *device;       // interface name, owned; null: no binding
    int binding_failed; // the last connection step failed in the binding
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
    return sk;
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
    soap->fopen = connect_step;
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
