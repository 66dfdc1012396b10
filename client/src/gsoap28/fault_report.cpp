/*
 * Turns the error state of a gSOAP context into a text report. A fault code already on record is
 * used as it stands; when there is none, the runtime fills in the fault first, and an end of file
 * gets a reason built here from the length limit, errnum or the timeouts. Printing can therefore
 * change the context's fault record, though its version is put back.
 */
#include "gsoap28/runtime_layer.h"

#include "stdsoap2.h"

#include <cstring>

namespace {

// 2.8 records these placeholders where no SOAP version is known yet.
const char *normalised_code(const char *const *code)
{
    if (code == nullptr || *code == nullptr)
        return "";
    if (std::strcmp(*code, "detected") == 0)
        return "SOAP-ENV:Server";
    if (std::strcmp(*code, "at sender") == 0)
        return "SOAP-ENV:Client";
    return *code;
}

// The end-of-file text as the agent has always reported it.
void end_of_file_text(struct soap *soap, char *buf, size_t size)
{
    // Tested first: refusing a long answer sets errnum to 0, so the branches below would report a
    // timeout instead.
    if (runtime_layer_answer_too_long(soap))
        snprintf(buf, size, "End of file or no input: Answer longer than %llu bytes", MAX_ANSWER_BYTES);
    else if (soap->errnum != 0)
        snprintf(buf, size, "End of file or no input: %s", std::strerror(soap->errnum));
    else if (soap->send_timeout > 0 && soap->recv_timeout > 0)
        snprintf(buf, size,
                 "End of file or no input: Operation interrupted or timed out after %ds send or %ds receive delay",
                 soap->send_timeout, soap->recv_timeout);
    else
        snprintf(buf, size, "End of file or no input: Operation interrupted or timed out");
}

} // namespace

void print_fault(struct soap *soap, FILE *out)
{
    if (soap->error == SOAP_OK)
        return;
    const char **code = soap_faultcode(soap);
    char eof_text[256];
    const char *string_override = nullptr;
    // With a code on record this block is skipped, so the recorded reason is printed even for an
    // end of file.
    if (code == nullptr || *code == nullptr) {
        // The runtime fills in a missing fault; 2.8 also switches the version
        // to SOAP 1.1 while doing so, which must not show in the report.
        short version = soap->version;
        if (soap->error == SOAP_EOF) {
            end_of_file_text(soap, eof_text, sizeof eof_text);
            string_override = eof_text;
        }
        soap_set_fault(soap);
        soap->version = version;
        code = soap_faultcode(soap);
    }
    const char *string = string_override ? string_override : soap_fault_string(soap);
    const char *subcode = soap->version == 2 ? soap_fault_subcode(soap) : nullptr;
    const char *detail = soap_fault_detail(soap);
    // Version 1 begins "SOAP 1.1 fault:"; version 0 with error 404 begins "Error 404 fault:".
    std::fprintf(out, "%s%d fault: %s [%s]\n\"%s\"\nDetail: %s\n",
                 soap->version ? "SOAP 1." : "Error ",
                 soap->version ? static_cast<int>(soap->version) : soap->error,
                 normalised_code(code),
                 subcode ? subcode : "no subcode",
                 string ? string : "[no reason]",
                 detail ? detail : "[no detail]");
}
