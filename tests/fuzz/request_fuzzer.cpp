// libFuzzer target over the writing of the setInventory request.
//
// Each input makes one inventory document (see make_document). The document
// is read back through a stream with read_all_doubling, as the agent reads
// collect-data.xml, and uploaded with soap_call_ns1__setInventory on a
// context set up as the agent sets up its own; only the transport is in
// memory: every piece that the runtime hands to its send hook is recorded,
// and the answer is a fixed "Success".
//
// The target stops when the document read back differs from the bytes given,
// when the call fails, or when the request recorded is not, byte for byte,
// the HTTP header with a Content-Length equal to the length of the body,
// followed by the envelope around the document as the plain escaper
// (plain_escape.h) writes it.
//
// The serializer's passes are those of the text kernel that FUZZ_KERNEL
// names (portable, sse2, ...; run.sh -K), or else of the kernel
// that the CPU gets. A kernel that the CPU cannot run ends the target at
// once with status 77, which run.sh reports as skipped.
#include "fuzz_context.h"
#include "gsoap28/text/kernel_for_tests.h"
#include "inventory.h"
#include "plain_escape.h"

#include "soapH.h"
#include "PlovikSoapBinding.nsmap"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

const char ENDPOINT[] = "http://127.0.0.1:8888/axis/Plovik";

const char REQUEST_START[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<SOAP-ENV:Envelope"
    " xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\""
    " xmlns:SOAP-ENC=\"http://schemas.xmlsoap.org/soap/encoding/\""
    " xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\""
    " xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\""
    " xmlns:ns1=\"http://DefaultNamespace\">"
    "<SOAP-ENV:Body SOAP-ENV:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\">"
    "<ns1:setInventory><inventory>";
const char REQUEST_END[] = "</inventory></ns1:setInventory></SOAP-ENV:Body></SOAP-ENV:Envelope>";

// Longest document made from one input: beyond the longest piece that the
// escaper sends from the document itself (16 runtime buffers) and the
// runtime's buffer once more.
const size_t MAX_DOCUMENT = (16 + 4) * SOAP_BUFLEN;

// The document of an input. A first byte below 0x80 takes the rest of the
// input as it is. Otherwise the rest is a head and a tail of 0 to 3 bytes
// (bits 5-6 of the first byte): the head is repeated 2^e times (e is bits 0-4
// modulo 21), cut to leave room for the tail, and followed by the tail;
// so that short inputs make the long documents and long plain runs around the
// buffer sizes of the escaper and the runtime.
std::string make_document(const uint8_t *data, size_t size)
{
    if (size == 0)
        return std::string();
    const char *rest = reinterpret_cast<const char *>(data + 1);
    size_t n = size - 1;
    if (data[0] < 0x80)
        return std::string(rest, n);
    size_t tail = (data[0] >> 5) & 3u;
    if (tail > n)
        tail = n;
    size_t head = n - tail;
    size_t times = size_t(1) << ((data[0] & 0x1Fu) % 21);
    std::string document;
    if (head > 0) {
        size_t length = head * times;
        if (length > MAX_DOCUMENT - tail)
            length = MAX_DOCUMENT - tail;
        document.reserve(length + tail);
        while (document.size() + head <= length)
            document.append(rest, head);
        document.append(rest, length - document.size());
    }
    document.append(rest + head, tail);
    return document;
}

[[noreturn]] void stop(const char *what, const std::string &document)
{
    std::fprintf(stderr, "request_fuzzer: %s (document of %zu bytes)\n", what, document.size());
    std::abort();
}

// The document as the agent holds it: read back from a stream.
char *read_back(const std::string &document)
{
    // fmemopen takes no empty buffer: one byte more, left out of the size.
    std::string bytes = document + '\0';
    FILE *in = fmemopen(&bytes[0], document.size() > 0 ? document.size() : 1, "rb");
    if (in == nullptr)
        stop("fmemopen failed", document);
    if (document.empty())
        (void)std::fgetc(in);
    size_t length = 0;
    char *held = read_all_doubling(in, &length);
    std::fclose(in);
    if (held == nullptr)
        stop("read_all_doubling gave no buffer", document);
    if (length != document.size() || std::memcmp(held, document.data(), length) != 0 || held[length] != '\0')
        stop("read_all_doubling did not give the bytes back", document);
    return held;
}

// First mismatch between what was sent and what was wanted, for the report.
void show_difference(const std::string &sent, const std::string &wanted)
{
    size_t i = 0;
    while (i < sent.size() && i < wanted.size() && sent[i] == wanted[i])
        ++i;
    std::fprintf(stderr, "request_fuzzer: body of %zu bytes, %zu wanted, first difference at byte %zu\n",
                 sent.size(), wanted.size(), i);
}

void check_request(const std::string &sent, const std::string &document)
{
    size_t header_end = sent.find("\r\n\r\n");
    if (header_end == std::string::npos)
        stop("the request has no header end", document);
    std::string header = sent.substr(0, header_end + 2);
    std::string body = sent.substr(header_end + 4);
    const char field[] = "\r\nContent-Length: ";
    size_t at = header.find(field);
    if (at == std::string::npos)
        stop("the request has no Content-Length", document);
    unsigned long long announced = std::strtoull(header.c_str() + at + sizeof field - 1, nullptr, 10);
    if (announced != body.size())
        stop("Content-Length is not the length of the body", document);
    std::string wanted = REQUEST_START + reference_escape(document) + REQUEST_END;
    if (body != wanted) {
        show_difference(body, wanted);
        stop("the body is not the escaped document", document);
    }
}

const int KERNEL_NOT_HERE = 77;

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    const char *name = std::getenv("FUZZ_KERNEL");
    if (name == nullptr || *name == '\0')
        return 0;
    for (const TextKernel *const *k = text_kernels(); *k != nullptr; ++k) {
        if (std::strcmp((*k)->name, name) != 0)
            continue;
        if (!text_kernel_runs_here(**k)) {
            std::fprintf(stderr, "request_fuzzer: this CPU lacks what the %s kernel needs\n", name);
            std::exit(KERNEL_NOT_HERE);
        }
        text_kernel_for_tests = *k;
        return 0;
    }
    std::fprintf(stderr, "request_fuzzer: this build has no text kernel named %s\n", name);
    std::exit(2);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string document = make_document(data, size);
    char *held = read_back(document);
    RecordedUpload transport = {std::string(), 0, 0};
    struct soap *soap = new_fuzz_context(&transport, record_upload, answer_success);
    if (soap == nullptr) {
        free_doubling(held, document.size());
        return 0;
    }
    char *answer = nullptr;
    int status = soap_call_ns1__setInventory(soap, ENDPOINT, "", held, &answer);
    if (status != SOAP_OK || answer == nullptr || std::strcmp(answer, "Success") != 0)
        stop("the call did not end with the answer Success", document);
    check_request(transport.sent, document);
    soap_destroy(soap);
    soap_end(soap);
    soap_free(soap);
    free_doubling(held, document.size());
    return 0;
}
