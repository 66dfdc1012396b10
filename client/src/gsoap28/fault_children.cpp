// Reading of the children of a SOAP 1.1 fault. Their names (faultcode,
// faultstring, faultactor, detail) are unqualified; gSOAP 2.8 reads them
// only when they are written without a prefix, but some SOAP stacks write
// them prefixed (<soapenv:faultstring>), and the service's reason is then
// lost. These readers take them by their local name, whatever their prefix.
// faultcode keeps the runtime's own reader (the generator requires it), which
// comes first and passes a prefixed faultcode by: the next reader of this
// file takes it into the record.
#include "soapH.h"

#include <cstddef>
#include <cstring>

namespace {

const char *const CHILD_NAMES[] = {"faultcode", "faultstring", "faultactor", "detail"};

int is_child_name(const char *name)
{
    for (const char *child : CHILD_NAMES) {
        if (name != nullptr && std::strcmp(name, child) == 0)
            return 1;
    }
    return 0;
}

// Drops the prefix from the name of the element just peeked at when it is a
// fault child, so that it matches the unprefixed name. Returns whether it did.
int drop_child_prefix(struct soap *soap)
{
    char *colon = std::strchr(soap->tag, ':');
    if (colon == nullptr || !is_child_name(colon + 1))
        return 0;
    std::memmove(soap->tag, colon + 1, std::strlen(colon + 1) + 1);
    return 1;
}

// The fault record holding the member named tag at address member.
struct SOAP_ENV__Fault *fault_of(const char *tag, void *member)
{
    size_t offset = std::strcmp(tag, "detail") == 0       ? offsetof(struct SOAP_ENV__Fault, detail)
                    : std::strcmp(tag, "faultactor") == 0 ? offsetof(struct SOAP_ENV__Fault, faultactor)
                                                          : offsetof(struct SOAP_ENV__Fault, faultstring);
    return reinterpret_cast<struct SOAP_ENV__Fault *>(static_cast<char *>(member) - offset);
}

// Peeks at the fault's next child for the member named tag, at address a of
// the record. A prefixed faultcode met on the way is read into the record.
// Returns whether the child is the member's own; otherwise the runtime's
// status says why not (the fault's end, another element).
int at_own_child(struct soap *soap, const char *tag, void *a)
{
    for (;;) {
        if (soap_peek_element(soap))
            return 0;
        int prefixed = drop_child_prefix(soap);
        if (std::strcmp(soap->tag, tag) == 0)
            return 1;
        if (!prefixed || std::strcmp(soap->tag, "faultcode") != 0)
            break;
        struct SOAP_ENV__Fault *fault = fault_of(tag, a);
        if (fault->faultcode != nullptr)
            break; // a second faultcode is the runtime's to skip
        if (soap_in__QName(soap, "faultcode", &fault->faultcode, "xsd:QName") == nullptr)
            return 0;
    }
    soap->error = SOAP_TAG_MISMATCH;
    return 0;
}

} // namespace

void soap_default_SOAP_ENV__faulttext_(struct soap *soap, char **a)
{
    (void)soap;
    *a = nullptr;
}

void soap_serialize_SOAP_ENV__faulttext_(struct soap *soap, char *const *a)
{
    soap_serialize_string(soap, a);
}

int soap_out_SOAP_ENV__faulttext_(struct soap *soap, const char *tag, int id, char *const *a, const char *type)
{
    return soap_out_string(soap, tag, id, a, type);
}

char **soap_in_SOAP_ENV__faulttext_(struct soap *soap, const char *tag, char **a, const char *type)
{
    if (a != nullptr && is_child_name(tag)) {
        if (!at_own_child(soap, tag, a))
            return nullptr;
        type = "xsd:string";
    }
    return soap_in_string(soap, tag, a, type);
}

void soap_serialize_SOAP_ENV__faultdetail_(struct soap *soap, struct SOAP_ENV__Detail *const *a)
{
    soap_serialize_PointerToSOAP_ENV__Detail(soap, a);
}

int soap_out_SOAP_ENV__faultdetail_(struct soap *soap, const char *tag, int id, struct SOAP_ENV__Detail *const *a,
                                    const char *type)
{
    return soap_out_PointerToSOAP_ENV__Detail(soap, tag, id, a, type);
}

struct SOAP_ENV__Detail **soap_in_SOAP_ENV__faultdetail_(struct soap *soap, const char *tag,
                                                         struct SOAP_ENV__Detail **a, const char *type)
{
    if (a != nullptr && is_child_name(tag) && !at_own_child(soap, tag, a))
        return nullptr;
    return soap_in_PointerToSOAP_ENV__Detail(soap, tag, a, type);
}
