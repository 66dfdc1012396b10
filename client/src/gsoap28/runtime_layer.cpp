#include "gsoap28/runtime_layer.h"

#include "stdsoap2.h"

#include <cstdlib>
#include <cstring>

namespace {

const char PLUGIN_ID[] = "client-runtime-layer";

struct LayerData {
    int (*default_parsehdr)(struct soap *, const char *, const char *);
    int (*default_posthdr)(struct soap *, const char *, const char *);
    size_t (*default_recv)(struct soap *, char *, size_t);
    unsigned long long received; // bytes of the current answer
    int answer_too_long;
    // How far the current answer came: its HTTP header, its body, and where
    // the reading stood when the input ended (the service closed the
    // connection or reset it).
    int header_done;
    size_t header_line_length; // bytes of the header line being received
    unsigned long long body_bytes;
    int declares_body; // Content-Type, a non-zero Content-Length or chunked
    int framed;        // a non-zero Content-Length or chunked
    int input_ended;
    short ended_part;         // soap->part
    unsigned int ended_level; // soap->level: elements open
    // Whether an Envelope that was not read as SOAP is in the envelope
    // namespace all the same, judged once: the declarations in scope are
    // gone by the time the context's data is ended.
    int envelope_judged;
    int envelope_in_soap_namespace;
};

// Longest user name and password, together, that go out as proxy
// credentials.
const size_t PROXY_CREDENTIALS_MAX = 760;

LayerData *data_of(struct soap *soap)
{
    return static_cast<LayerData *>(soap_lookup_plugin(soap, PLUGIN_ID));
}

// Nothing of the next answer has been seen yet.
void start_answer(LayerData *data)
{
    data->header_done = 0;
    data->header_line_length = 0;
    data->body_bytes = 0;
    data->declares_body = 0;
    data->framed = 0;
    data->input_ended = 0;
    data->envelope_judged = 0;
}

// Runs for every piece of a request. 2.8 writes "\r\n" after the Envelope's
// end tag; nothing may follow it. The filter runs in the counting pass too,
// so Content-Length stays exact.
int filter_send(struct soap *soap, const char **s, size_t *n)
{
    LayerData *data = data_of(soap);
    data->received = 0; // a request goes out before its answer comes in
    data->answer_too_long = 0;
    start_answer(data);
    if (soap->part == SOAP_END_BODY && *n == 2 && std::memcmp(*s, "\r\n", 2) == 0)
        *n = 0;
    return SOAP_OK;
}

// Ends the reading of an answer longer than the agent reads; the call ends
// with end of file (-1).
void refuse_long_answer(struct soap *soap, LayerData *data)
{
    data->answer_too_long = 1;
    soap->errnum = 0;
}

// Notes how far the answer has come with the n bytes just received (0: the
// input has ended). The header ends at its first empty line.
void follow_answer(struct soap *soap, LayerData *data, const char *buf, size_t n)
{
    if (n == 0) {
        if (!data->input_ended) {
            data->ended_part = soap->part;
            data->ended_level = soap->level;
        }
        data->input_ended = 1;
        return;
    }
    size_t i = 0;
    for (; i < n && !data->header_done; ++i) {
        if (buf[i] == '\n') {
            data->header_done = data->header_line_length == 0;
            data->header_line_length = 0;
        } else if (buf[i] != '\r') {
            ++data->header_line_length;
        }
    }
    data->body_bytes += n - i;
}

// The service's answers are short texts: a longer answer (a server or a
// network that sends without end) ends the call instead of filling memory.
size_t receive(struct soap *soap, char *buf, size_t len)
{
    LayerData *data = data_of(soap);
    if (data->answer_too_long)
        return 0;
    size_t n = data->default_recv(soap, buf, len);
    follow_answer(soap, data, buf, n);
    data->received += n;
    if (data->received > MAX_ANSWER_BYTES) {
        refuse_long_answer(soap, data);
        return 0;
    }
    return n;
}

// Called for every element that the contract does not read. An unknown
// element directly in the Body after the response fails the call; 2.8 would
// skip it. Setting this hook turns off 2.8's own mustUnderstand check, so it
// is made here.
int refuse_unknown_element(struct soap *soap, const char *tag)
{
    (void)tag;
    if (soap->mustUnderstand && !soap->other)
        return soap->error = SOAP_MUSTUNDERSTAND;
    if (soap->level == 2 && soap->part != SOAP_IN_HEADER)
        return soap->error = SOAP_TAG_MISMATCH;
    return SOAP_OK;
}

// 2.8 lets the HTTP status replace the compression failure. An answer that
// announces more than the agent reads is refused before the runtime reserves
// room for it.
int parse_header(struct soap *soap, const char *key, const char *val)
{
    LayerData *data = data_of(soap);
    if (key && val && soap_tag_cmp(key, "Content-Length") == 0 && std::strtoull(val, nullptr, 10) > MAX_ANSWER_BYTES) {
        refuse_long_answer(soap, data);
        return soap->error = SOAP_EOF;
    }
    if (key && val) {
        int framed = (soap_tag_cmp(key, "Content-Length") == 0 && std::strtoull(val, nullptr, 10) > 0) ||
                     (soap_tag_cmp(key, "Transfer-Encoding") == 0 && soap_tag_cmp(val, "chunked") == 0);
        data->framed |= framed;
        data->declares_body |= framed || soap_tag_cmp(key, "Content-Type") == 0;
    }
    int status = data->default_parsehdr(soap, key, val);
    if (status == SOAP_ZLIB_ERROR)
        soap->status = 0;
    return status;
}

// 2.8 sends the proxy credentials on every request once user and password
// are set, proxy or not, and of any length. They go only to a proxy.
int post_header(struct soap *soap, const char *key, const char *val)
{
    if (key && soap_tag_cmp(key, "Proxy-Authorization") == 0) {
        if (!soap->proxy_host || !soap->proxy_userid || !soap->proxy_passwd ||
            std::strlen(soap->proxy_userid) + std::strlen(soap->proxy_passwd) > PROXY_CREDENTIALS_MAX)
            return SOAP_OK;
    }
    return data_of(soap)->default_posthdr(soap, key, val);
}

int local_name_is(const char *tag, const char *name)
{
    const char *colon = std::strchr(tag, ':');
    return std::strcmp(colon ? colon + 1 : tag, name) == 0;
}

// Whether the prefix of tag (none: the default namespace) is bound to the
// envelope namespace row of the table, among the declarations in scope.
int in_envelope_namespace(struct soap *soap, const char *tag)
{
    const char *colon = std::strchr(tag, ':');
    size_t length = colon ? static_cast<size_t>(colon - tag) : 0;
    for (const struct soap_nlist *np = soap->nlist; np; np = np->next) {
        if (std::strncmp(np->id, tag, length) == 0 && np->id[length] == '\0')
            return np->index == 0;
    }
    return 0;
}

// Whether the HTTP status says the answer is read as SOAP: 200, or 201-299,
// 400 and 500 that announce a body.
int read_as_soap(struct soap *soap, const LayerData *data)
{
    int status = soap->status;
    if (status == 200)
        return 1;
    return ((status >= 201 && status <= 299) || status == 400 || status == 500) && data->declares_body;
}

// Whether the answer is incomplete: its input ended within the HTTP header;
// or it is read as SOAP and its body is empty, or its input ended before the
// end that it announced (Content-Length, the last chunk) or, without one,
// before the Envelope's end tag.
int answer_cut_short(struct soap *soap, const LayerData *data)
{
    if (!data->header_done)
        return data->input_ended;
    if (!read_as_soap(soap, data))
        return 0;
    if (data->body_bytes == 0)
        return 1;
    if (!data->input_ended)
        return 0;
    // The runtime enters the Envelope's end before it reads the end tag.
    return data->framed || (data->ended_part >= SOAP_BEGIN_RECV && data->ended_part < SOAP_END_ENVELOPE) ||
           (data->ended_part == SOAP_END_ENVELOPE && data->ended_level > 0);
}

// Forgets the recorded fault, if there is one, so that the report describes
// the status instead.
void clear_fault(struct soap *soap)
{
    if (soap->fault == nullptr)
        return;
    for (const char **field : {soap_faultcode(soap), soap_faultstring(soap), soap_faultdetail(soap)}) {
        if (field)
            *field = nullptr;
    }
}

void replace_fault(struct soap *soap, int status)
{
    clear_fault(soap);
    soap->error = status;
    short version = soap->version;
    soap_set_fault(soap);
    soap->version = version;
}

// Runs from every soap_closesock, which ends every call (and runs again from
// soap_end and soap_free); a non-zero result becomes the call's status. 2.8
// ends a call whose answer was cut short with whatever the parser met last
// (the HTTP status, a version or tag mismatch, even success): restore end of
// file (-1). It ends a call whose Body holds the wrong element, or whose
// Envelope is in a foreign namespace, with the HTTP status (200): restore the
// tag mismatch (3) and the version mismatch (39). Each rule leaves a status
// it has set alone, and the fault record is only looked at when there is one:
// asking for its code would make a new record, after soap_end too.
int restore_answer_status(struct soap *soap)
{
    int status = soap->error;
    LayerData *data = data_of(soap);
    if (data->answer_too_long || (status != SOAP_EOF && answer_cut_short(soap, data))) {
        if (status != SOAP_EOF)
            clear_fault(soap);
        soap->error = SOAP_EOF;
        return SOAP_EOF;
    }
    if (status == SOAP_OK || status == SOAP_EOF || status == SOAP_VERSIONMISMATCH)
        return status;
    if (soap->version == 0 && local_name_is(soap->tag, "Envelope")) {
        if (!data->envelope_judged) {
            data->envelope_judged = 1;
            data->envelope_in_soap_namespace = in_envelope_namespace(soap, soap->tag);
        }
        if (!data->envelope_in_soap_namespace) {
            replace_fault(soap, SOAP_VERSIONMISMATCH);
            return SOAP_VERSIONMISMATCH;
        }
    }
    if (status >= 200 && status <= 299 && soap->fault != nullptr) {
        const char **code = soap_faultcode(soap);
        if (code && *code) {
            replace_fault(soap, SOAP_TAG_MISMATCH);
            return SOAP_TAG_MISMATCH;
        }
    }
    return status;
}

void delete_data(struct soap *soap, struct soap_plugin *plugin)
{
    (void)soap;
    std::free(plugin->data);
}

int create_plugin(struct soap *soap, struct soap_plugin *plugin, void *arg)
{
    (void)arg;
    LayerData *data = static_cast<LayerData *>(std::calloc(1, sizeof(LayerData)));
    if (data == nullptr)
        return SOAP_EOM;
    data->default_parsehdr = soap->fparsehdr;
    data->default_posthdr = soap->fposthdr;
    data->default_recv = soap->frecv;
    plugin->id = PLUGIN_ID;
    plugin->data = data;
    plugin->fcopy = nullptr;
    plugin->fdelete = delete_data;
    soap->ffiltersend = filter_send;
    soap->frecv = receive;
    soap->fignore = refuse_unknown_element;
    soap->fparsehdr = parse_header;
    soap->fposthdr = post_header;
    soap->fdisconnect = restore_answer_status;
    return SOAP_OK;
}

} // namespace

int runtime_layer_attach(struct soap *soap)
{
    return soap_register_plugin_arg(soap, create_plugin, nullptr);
}

int runtime_layer_answer_too_long(struct soap *soap)
{
    return data_of(soap)->answer_too_long;
}
