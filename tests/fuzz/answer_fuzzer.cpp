// libFuzzer target over the reading of an answer.
//
// The input is one HTTP answer as the service would send it: status line,
// header, SOAP body. Each input is handed to the receive path of the three
// operations that the agent calls, each on a context of its own set up as the
// agent sets up its context (soap_new, connection_attach,
// runtime_layer_attach, 300 s send and receive time-outs); the version call
// is followed, as in update mode, by the link call on the same context. Only
// the transport differs: the runtime's socket functions and the agent's
// connection step are replaced by in-memory ones, so that no socket is ever
// opened and the request goes nowhere; the answer is handed out whole, byte by
// byte or in 7-byte reads, depending on the call. After every call the fault
// report is written to a memory stream, and the context is ended and freed,
// so that leaks show per input.
//
// Besides the sanitizers' findings the target stops on two rules of the agent:
// a call that fails leaves a fault report of the agent's shape
// ("SOAP 1.x fault: ..." or "Error N fault: ...", then the "Detail: " line),
// and is never taken for a failed interface binding.
#include "connection.h"
#include "fuzz_context.h"
#include "gsoap28/runtime_layer.h"

#include "soapH.h"
#include "PlovikSoapBinding.nsmap"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

const char ENDPOINT[] = "http://127.0.0.1:8888/axis/Plovik";

// Read sizes: the version call reads its answer byte by byte, the lone link
// call in reads of 7 bytes, the others whole.
const size_t WHOLE = 0;
const size_t ONE_BYTE_READS = 1;
const size_t SEVEN_BYTE_READS = 7;

// The answer being handed out, and in pieces of what size: the network
// hands an answer over in reads of any size, and the runtime must put it
// together the same way whatever they are.
struct Feed {
    const uint8_t *data;
    size_t size;
    size_t pos;
    size_t piece; // 0: as much as the runtime asks for
};

Feed *feed_of(struct soap *soap)
{
    return static_cast<Feed *>(soap->user);
}

int fake_send(struct soap *soap, const char *s, size_t n)
{
    (void)soap;
    (void)s;
    (void)n;
    return SOAP_OK;
}

size_t fake_recv(struct soap *soap, char *buf, size_t len)
{
    Feed *feed = feed_of(soap);
    size_t n = feed->size - feed->pos;
    if (n > len)
        n = len;
    if (feed->piece > 0 && n > feed->piece)
        n = feed->piece;
    if (n > 0)
        std::memcpy(buf, feed->data + feed->pos, n);
    feed->pos += n;
    return n; // 0: the service has closed
}

// A context as the agent makes it, with the in-memory transport.
struct soap *new_context(Feed *feed)
{
    return new_fuzz_context(feed, fake_send, fake_recv);
}

// FUZZ_ONLY=setInventory, update or getUpdateLink in the environment runs that
// one sequence only, to study a finding; unset, all three run.
const char *only = nullptr;

// FUZZ_VERBOSE=1: each call's status, result and fault report on standard
// error, to see what an answer reads as.
bool verbose = false;

bool runs(const char *sequence)
{
    return only == nullptr || std::strcmp(only, sequence) == 0;
}

// As the agent ends a run: the fault record of a failed call is a C++ object
// of the context, which only soap_destroy deletes.
void end_context(struct soap *soap)
{
    soap_destroy(soap);
    soap_end(soap);
    soap_free(soap);
}

// Each call of a context gets the whole answer afresh, as a new connection
// would, in reads of the given size.
void rewind_feed(Feed *feed, size_t piece)
{
    feed->pos = 0;
    feed->piece = piece;
}

bool starts_with(const char *s, size_t n, const char *prefix)
{
    size_t k = std::strlen(prefix);
    return n >= k && std::memcmp(s, prefix, k) == 0;
}

// A decoded text result must be readable to its end.
void touch(const char *text)
{
    if (text != nullptr) {
        volatile size_t n = std::strlen(text);
        (void)n;
    }
}

// Writes the call's fault report as the front end would and checks its shape.
void report(struct soap *soap, int status, const char *operation, const char *result)
{
    char *text = nullptr;
    size_t length = 0;
    FILE *out = open_memstream(&text, &length);
    if (out == nullptr)
        return;
    print_fault(soap, out);
    std::fclose(out);
    if (verbose)
        std::fprintf(stderr, "%s: status %d, result %s%s%s\n%s", operation, status, result ? "\"" : "",
                     result ? result : "null", result ? "\"" : "", text);

    if (status != SOAP_OK) {
        bool shaped = (starts_with(text, length, "SOAP 1.1 fault: ") || starts_with(text, length, "SOAP 1.2 fault: ") ||
                       starts_with(text, length, "Error ")) &&
                      std::strstr(text, "\"\nDetail: ") != nullptr && length > 0 && text[length - 1] == '\n';
        if (!shaped) {
            std::fprintf(stderr,
                         "answer_fuzzer: %s failed with status %d (context error %d) and its fault report is "
                         "not of the agent's shape:\n---\n%.*s---\n",
                         operation, status, soap->error, static_cast<int>(length), text);
            std::abort();
        }
        // The front end exits 50 only for a failed interface binding; no
        // connection step ran here, so an answer must never pass for one.
        if (connection_binding_failed(soap)) {
            std::fprintf(stderr, "answer_fuzzer: %s failed with status %d and passes for a failed binding\n",
                         operation, status);
            std::abort();
        }
    }
    std::free(text);
}

void run_set_inventory(Feed *feed)
{
    struct soap *soap = new_context(feed);
    if (soap == nullptr)
        return;
    rewind_feed(feed, WHOLE);
    char document[] = "<inventory-data><item name=\"cpu\">x86_64</item></inventory-data>";
    char *answer = nullptr;
    int status = soap_call_ns1__setInventory(soap, ENDPOINT, "", document, &answer);
    if (status == SOAP_OK)
        touch(answer);
    report(soap, status, "setInventory", status == SOAP_OK ? answer : nullptr);
    end_context(soap);
}

void run_get_update_link(Feed *feed)
{
    struct soap *soap = new_context(feed);
    if (soap == nullptr)
        return;
    rewind_feed(feed, SEVEN_BYTE_READS);
    char *link = nullptr;
    int status = soap_call_ns1__getUpdateLink(soap, ENDPOINT, "", 0, &link);
    if (status == SOAP_OK)
        touch(link);
    report(soap, status, "getUpdateLink", status == SOAP_OK ? link : nullptr);
    end_context(soap);
}

// Update mode: the version call, and, when it named a version, the link call
// on the same context; the version stays in use after the second call.
void run_update_check(Feed *feed)
{
    struct soap *soap = new_context(feed);
    if (soap == nullptr)
        return;
    rewind_feed(feed, ONE_BYTE_READS);
    char *version = nullptr;
    int status = soap_call_ns1__getAgentVersion(soap, ENDPOINT, "", 0, &version);
    if (status == SOAP_OK)
        touch(version);
    report(soap, status, "getAgentVersion", status == SOAP_OK ? version : nullptr);
    if (status == SOAP_OK && version != nullptr) {
        rewind_feed(feed, WHOLE);
        char *link = nullptr;
        status = soap_call_ns1__getUpdateLink(soap, ENDPOINT, "", 0, &link);
        if (status == SOAP_OK)
            touch(link);
        report(soap, status, "getUpdateLink after getAgentVersion", status == SOAP_OK ? link : nullptr);
        touch(version);
    }
    end_context(soap);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    (void)argc;
    (void)argv;
    verbose = std::getenv("FUZZ_VERBOSE") != nullptr;
    only = std::getenv("FUZZ_ONLY");
    if (only != nullptr && *only == '\0')
        only = nullptr;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Feed feed = {data, size, 0, WHOLE};
    if (runs("setInventory"))
        run_set_inventory(&feed);
    if (runs("update"))
        run_update_check(&feed);
    if (runs("getUpdateLink"))
        run_get_update_link(&feed);
    return 0;
}
