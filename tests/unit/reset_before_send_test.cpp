// An answer and a reset that arrive between the wait for room and the send:
// the send fails, and only the look at the input after it finds the answer.
// A scripted peer can hardly hit that window, so this test binary is linked
// with send wrapped (-Wl,--wrap=send): just before the request's first send,
// the peer accepts the connection, answers (or not) and resets it, and the
// send goes out only once the reset has arrived.
#include "agent_context.h"
#include "fault_report_text.h"

#include "soapH.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

extern "C" ssize_t __real_send(int fd, const void *buf, size_t n, int flags);

namespace {

// The peer, while a request is due: its listening socket and its answer.
int peer_listener = -1;
std::string peer_answer;
// errno of the send that followed the reset; 0 when that send went through.
int failed_send_errno = 0;

// Accepts the agent's connection, sends the answer and resets the
// connection; returns once the agent's socket fd holds the reset.
void answer_and_reset(int fd)
{
    int conn = accept(peer_listener, nullptr, nullptr);
    ASSERT_GE(conn, 0) << std::strerror(errno);
    ASSERT_EQ(write(conn, peer_answer.data(), peer_answer.size()), static_cast<ssize_t>(peer_answer.size()));
    struct linger abort_on_close = {1, 0};
    ASSERT_EQ(setsockopt(conn, SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof abort_on_close), 0);
    close(conn);
    struct pollfd reset = {fd, 0, 0};
    ASSERT_EQ(poll(&reset, 1, 10000), 1);
    ASSERT_TRUE(reset.revents & POLLERR);
}

} // namespace

extern "C" ssize_t __wrap_send(int fd, const void *buf, size_t n, int flags)
{
    if (peer_listener < 0)
        return __real_send(fd, buf, n, flags);
    answer_and_reset(fd);
    close(peer_listener);
    peer_listener = -1;
    ssize_t sent = __real_send(fd, buf, n, flags);
    failed_send_errno = sent < 0 ? errno : 0;
    return sent;
}

namespace {

struct Outcome {
    int status;
    std::string report;
};

// Uploads a document through a proxy on the loopback that gives answer and
// resets the connection just before the first send; returns the status and
// the report.
Outcome call_through_resetting_proxy(const std::string &answer)
{
    peer_listener = socket(AF_INET, SOCK_STREAM, 0);
    EXPECT_GE(peer_listener, 0);
    struct sockaddr_in address;
    std::memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    EXPECT_EQ(bind(peer_listener, reinterpret_cast<struct sockaddr *>(&address), sizeof address), 0);
    EXPECT_EQ(listen(peer_listener, 1), 0);
    EXPECT_EQ(getsockname(peer_listener, reinterpret_cast<struct sockaddr *>(&address), &length), 0);
    peer_answer = answer;
    failed_send_errno = 0;

    struct soap *soap = agent_context_new();
    EXPECT_NE(soap, nullptr);
    soap->proxy_host = "127.0.0.1";
    soap->proxy_port = ntohs(address.sin_port);
    soap->proxy_userid = "operator";
    soap->proxy_passwd = "wrong";
    char *result = nullptr;
    Outcome outcome;
    outcome.status = soap_call_ns1__setInventory(soap, "http://service.example/axis/Plovik", "",
                                                 const_cast<char *>("<inventory/>"), &result);
    outcome.report = fault_report(soap);
    soap_destroy(soap);
    soap_end(soap);
    soap_free(soap);
    if (peer_listener >= 0) {
        close(peer_listener);
        peer_listener = -1;
    }
    return outcome;
}

TEST(ResetBeforeSendTest, AnswerBeforeTheResetIsTheOutcome)
{
    const std::string page = "<html><body>Proxy authentication required</body></html>";
    const struct {
        const char *label;
        std::string answer;
        int status;
        std::string report;
    } cases[] = {
        {"credentials asked for, then reset",
         "HTTP/1.1 407 Proxy Authentication Required\r\nContent-Type: text/html\r\nContent-Length: " +
             std::to_string(page.size()) + "\r\nProxy-Authenticate: Basic realm=\"school\"\r\nConnection: close\r\n\r\n" +
             page,
         407, "Error 407 fault: SOAP-ENV:Server [no subcode]\n\"HTTP Error\"\nDetail: " + page + "\n"},
        // Nothing to find: the failed send stays the outcome.
        {"reset without an answer", "", SOAP_EOF,
         std::string("SOAP 1.1 fault: SOAP-ENV:Client [no subcode]\n\"End of file or no input: ") +
             std::strerror(ECONNRESET) + "\"\nDetail: [no detail]\n"},
    };
    for (const auto &c : cases) {
        Outcome outcome = call_through_resetting_proxy(c.answer);
        // The window was hit: the send after the reset failed.
        EXPECT_EQ(failed_send_errno, ECONNRESET) << c.label;
        EXPECT_EQ(outcome.status, c.status) << c.label;
        EXPECT_EQ(outcome.report, c.report) << c.label;
    }
}

} // namespace
