// local-service: a small inventory service on a loopback port that speaks
// the agent's contract. It answers with the values its command line sets and
// saves every inventory it receives, for trying the agent without the
// central service.
#include "soapH.h"
#include "PlovikSoapBinding.nsmap"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <getopt.h>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace {

struct Answers {
    const char *version = AGENT_VERSION; // getAgentVersion; null: no result
    const char *link = nullptr;          // getUpdateLink; null: no result
    const char *inventory = "Success";   // setInventory; null: no result
    const char *save_dir = ".";
    unsigned long last_saved = 0;       // the highest N of an inventory-N.xml seen or saved
};

Answers answers;

const char USAGE[] =
    "USAGE: local-service [OPTION]...\n"
    "\n"
    "--port=N             TCP port on 127.0.0.1 (default 8888; 0 picks a free one)\n"
    "--version=TEXT       answer of getAgentVersion (default " AGENT_VERSION ")\n"
    "--no-version         getAgentVersion answers without a result\n"
    "--link=URL           answer of getUpdateLink (default: a link on this service)\n"
    "--no-link            getUpdateLink answers without a result\n"
    "--answer=TEXT        answer of setInventory (default Success)\n"
    "--no-answer          setInventory answers without a result\n"
    "--save-dir=DIR       where received inventories are saved (default .)\n"
    "--count=N            stop after N requests (default 0: never)\n"
    "--help               show this help\n";

// The N of a name inventory-N.xml (N from 1, decimal digits only), or 0.
unsigned long inventory_number(const char *name)
{
    static const char prefix[] = "inventory-";
    if (std::strncmp(name, prefix, sizeof prefix - 1) != 0)
        return 0;
    const char *digits = name + sizeof prefix - 1;
    size_t count = std::strspn(digits, "0123456789");
    if (count == 0 || std::strcmp(digits + count, ".xml") != 0)
        return 0;
    return std::strtoul(digits, nullptr, 10);
}

// Finds the highest inventory-N.xml already in the save folder, so that a
// service started again goes on from there instead of overwriting.
int find_last_saved()
{
    DIR *folder = opendir(answers.save_dir);
    if (folder == nullptr)
        return -1;
    while (const struct dirent *entry = readdir(folder)) {
        unsigned long number = inventory_number(entry->d_name);
        if (number > answers.last_saved)
            answers.last_saved = number;
    }
    closedir(folder);
    return 0;
}

// Writes the document to a temporary file of its own in the save folder
// (O_EXCL: never one that another writer has); returns its path, or an empty
// string.
std::string write_temporary(const char *document, size_t length)
{
    static unsigned long made = 0;
    std::string path;
    int descriptor;
    do {
        path = std::string(answers.save_dir) + "/.inventory-" + std::to_string(getpid()) + "-" +
               std::to_string(++made) + ".part";
        descriptor = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    } while (descriptor < 0 && errno == EEXIST);
    if (descriptor < 0)
        return std::string();
    size_t written = 0;
    while (written < length) {
        ssize_t count = write(descriptor, document + written, length - written);
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0)
            break;
        written += static_cast<size_t>(count);
    }
    bool whole = written == length;
    if (close(descriptor) != 0 || !whole) {
        unlink(path.c_str());
        return std::string();
    }
    return path;
}

// Saves the inventory as DIR/inventory-N.xml, N one past the highest seen.
// The whole file is linked in under its name, so a saved file is always
// whole, and link() never replaces a file: when another writer has taken
// the name, the next number is tried.
int save_inventory(const char *document)
{
    size_t length = document ? std::strlen(document) : 0;
    std::string temporary = write_temporary(document ? document : "", length);
    if (temporary.empty())
        return -1;
    std::string path;
    int linked;
    do {
        ++answers.last_saved;
        path = std::string(answers.save_dir) + "/inventory-" + std::to_string(answers.last_saved) + ".xml";
        linked = link(temporary.c_str(), path.c_str());
    } while (linked != 0 && errno == EEXIST);
    int link_errno = errno;
    unlink(temporary.c_str());
    if (linked != 0) {
        --answers.last_saved;
        errno = link_errno;
        return -1;
    }
    std::printf("Saved inventory of %zu bytes to %s\n", length, path.c_str());
    std::fflush(stdout);
    return 0;
}

// The path that the service answers on, as the central service does.
const char SERVICE_PATH[] = "/axis/Plovik";

// Longest request line looked at.
const size_t REQUEST_LINE_MAX = 8192;

// Waits up to the context's receive time-out for more bytes from the peer.
bool wait_readable(struct soap *soap)
{
    struct pollfd peer = {soap->socket, POLLIN, 0};
    return poll(&peer, 1, soap->recv_timeout * 1000) > 0;
}

// The request line of the connection's first request, looked at without
// taking it, so that gSOAP reads the request whole. Empty when the bytes
// cannot start an HTTP request (a bare XML message, say), or no line ends
// within REQUEST_LINE_MAX bytes: none came within the receive time-out, or
// the line did not end within as long again.
std::string peek_request_line(struct soap *soap)
{
    char line[REQUEST_LINE_MAX];
    // Peeking gives the same bytes until more arrive: look again every 10 ms.
    for (long tries = 0; tries < 100L * soap->recv_timeout; ++tries) {
        if (!wait_readable(soap))
            break;
        ssize_t got = recv(soap->socket, line, sizeof line, MSG_PEEK);
        if (got <= 0)
            break;
        // A method is upper-case letters: anything else is not HTTP, and a
        // sender without a header may wait for an answer without a newline.
        if (line[0] < 'A' || line[0] > 'Z')
            break;
        const char *end = static_cast<const char *>(std::memchr(line, '\n', static_cast<size_t>(got)));
        if (end != nullptr)
            return std::string(line, static_cast<size_t>(end - line));
        if (static_cast<size_t>(got) == sizeof line)
            break;
        usleep(10000);
    }
    return std::string();
}

// The status with which the request line is refused, or 0 when it names
// the service: "METHOD /axis/Plovik HTTP/1.x" (the path may be given with
// its scheme and host, as to a proxy, and be followed by a query). No line
// is a bad request.
int refusal(const std::string &line)
{
    size_t method_end = line.find(' ');
    size_t target_end = method_end == std::string::npos ? method_end : line.find(' ', method_end + 1);
    if (target_end == std::string::npos || line.compare(target_end + 1, 7, "HTTP/1.") != 0)
        return 400;
    std::string target = line.substr(method_end + 1, target_end - method_end - 1);
    if (target.compare(0, 7, "http://") == 0) {
        size_t path = target.find('/', 7);
        target = path == std::string::npos ? std::string("/") : target.substr(path);
    }
    target = target.substr(0, target.find('?'));
    return target == SERVICE_PATH ? 0 : 404;
}

// Answers the connection with an empty HTTP error and closes it once the
// peer has stopped sending, so that the answer is not lost to a reset.
void refuse(struct soap *soap, int status)
{
    const char *text = status == 404 ? "HTTP/1.1 404 Not Found\r\n" : "HTTP/1.1 400 Bad Request\r\n";
    std::string answer = std::string(text) + "Content-Length: 0\r\nConnection: close\r\n\r\n";
    (void)send(soap->socket, answer.data(), answer.size(), MSG_NOSIGNAL);
    shutdown(soap->socket, SHUT_WR);
    char drain[4096];
    while (wait_readable(soap) && recv(soap->socket, drain, sizeof drain, 0) > 0) {
    }
    soap_closesock(soap);
    std::printf("Refused a request with %d\n", status);
    std::fflush(stdout);
}

char *answer_text(struct soap *soap, const char *text)
{
    return text ? soap_strdup(soap, text) : nullptr;
}

} // namespace

int ns1__verifyId(struct soap *soap, char *inep, enum xsd__boolean *result)
{
    (void)soap;
    *result = inep && *inep ? xsd__boolean__true_ : xsd__boolean__false_;
    return SOAP_OK;
}

int ns1__getAgentVersion(struct soap *soap, int operating_system, char **result)
{
    (void)operating_system;
    *result = answer_text(soap, answers.version);
    return SOAP_OK;
}

int ns1__getAgentVersion_(struct soap *soap, char **result)
{
    *result = answer_text(soap, answers.version);
    return SOAP_OK;
}

int ns1__setInventory(struct soap *soap, char *inventory, char **result)
{
    if (save_inventory(inventory) != 0)
        return soap_receiver_fault(soap, "Could not save the inventory", std::strerror(errno));
    *result = answer_text(soap, answers.inventory);
    return SOAP_OK;
}

int ns1__getUpdateLink(struct soap *soap, int operating_system, char **result)
{
    (void)operating_system;
    *result = answer_text(soap, answers.link);
    return SOAP_OK;
}

int ns1__getUpdateLink_(struct soap *soap, char **result)
{
    *result = answer_text(soap, answers.link);
    return SOAP_OK;
}

int ns1__validateINEP(struct soap *soap, char *inep, char **result)
{
    *result = answer_text(soap, inep && *inep ? "Valid" : "Invalid");
    return SOAP_OK;
}

int main(int argc, char **argv)
{
    static const struct option options[] = {
        {"port", required_argument, nullptr, 'p'},
        {"version", required_argument, nullptr, 'v'},
        {"no-version", no_argument, nullptr, 'V'},
        {"link", required_argument, nullptr, 'l'},
        {"no-link", no_argument, nullptr, 'L'},
        {"answer", required_argument, nullptr, 'a'},
        {"no-answer", no_argument, nullptr, 'A'},
        {"save-dir", required_argument, nullptr, 's'},
        {"count", required_argument, nullptr, 'c'},
        {"help", no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0},
    };
    int port = 8888;
    long count = 0;
    bool link_set = false;
    int letter;
    while ((letter = getopt_long(argc, argv, "", options, nullptr)) != -1) {
        switch (letter) {
        case 'p': port = std::atoi(optarg); break;
        case 'v': answers.version = optarg; break;
        case 'V': answers.version = nullptr; break;
        case 'l': answers.link = optarg; link_set = true; break;
        case 'L': answers.link = nullptr; link_set = true; break;
        case 'a': answers.inventory = optarg; break;
        case 'A': answers.inventory = nullptr; break;
        case 's': answers.save_dir = optarg; break;
        case 'c': count = std::atol(optarg); break;
        case 'h': std::fputs(USAGE, stdout); return 0;
        default: std::fputs(USAGE, stderr); return 1;
        }
    }
    if (optind < argc) {
        std::fputs(USAGE, stderr);
        return 1;
    }

    if (find_last_saved() != 0) {
        std::fprintf(stderr, "local-service: cannot read the save folder %s: %s\n", answers.save_dir,
                     std::strerror(errno));
        return 1;
    }

    struct soap *soap = soap_new();
    if (soap == nullptr) {
        std::fputs("local-service: no memory for the SOAP context\n", stderr);
        return 1;
    }
    soap->bind_flags = SO_REUSEADDR;
    soap->socket_flags = MSG_NOSIGNAL;
    soap->send_timeout = 60;
    soap->recv_timeout = 60;
    if (!soap_valid_socket(soap_bind(soap, "127.0.0.1", port, 16))) {
        soap_print_fault(soap, stderr);
        return 1;
    }
    struct sockaddr_in bound;
    socklen_t bound_length = sizeof bound;
    getsockname(soap->master, reinterpret_cast<struct sockaddr *>(&bound), &bound_length);
    port = ntohs(bound.sin_port);
    std::string default_link = "http://127.0.0.1:" + std::to_string(port) + "/download/client.tar.gz";
    if (!link_set)
        answers.link = default_link.c_str();

    std::printf("Listening on http://127.0.0.1:%d%s\n", port, SERVICE_PATH);
    std::fflush(stdout);
    for (long served = 0; count == 0 || served < count; ++served) {
        if (!soap_valid_socket(soap_accept(soap))) {
            soap_print_fault(soap, stderr);
            return 1;
        }
        int status = refusal(peek_request_line(soap));
        if (status != 0)
            refuse(soap, status);
        else if (soap_serve(soap) != SOAP_OK)
            soap_print_fault(soap, stderr);
        soap_destroy(soap);
        soap_end(soap);
    }
    soap_free(soap);
    return 0;
}
