// Serializer of xsd:boolean for the contract. gSOAP 2.8 refuses a boolean
// with empty content (status 52), also in an element after the response that
// the answer only carries along; such a boolean reads as false. Otherwise
// "false" and "true" (letter case counts) or the integers 0 and 1, with white
// space around them, and anything else is a type mismatch (4).
#include "soapH.h"

namespace {

const struct soap_code_map BOOLEAN_NAMES[] = {
    {xsd__boolean__false_, "false"},
    {xsd__boolean__true_, "true"},
    {0, nullptr},
};

} // namespace

void soap_default_xsd__boolean_(struct soap *soap, enum xsd__boolean *a)
{
    (void)soap;
    *a = xsd__boolean__false_;
}

const char *soap_xsd__boolean_2s(struct soap *soap, enum xsd__boolean n)
{
    (void)soap;
    return soap_code_str(BOOLEAN_NAMES, n != xsd__boolean__false_);
}

int soap_out_xsd__boolean_(struct soap *soap, const char *tag, int id, const enum xsd__boolean *a, const char *type)
{
    if (soap_element_begin_out(soap, tag, soap_embedded_id(soap, id, a, SOAP_TYPE_xsd__boolean_), type) ||
        soap_send(soap, soap_xsd__boolean_2s(soap, *a)))
        return soap->error;
    return soap_element_end_out(soap, tag);
}

int soap_s2xsd__boolean_(struct soap *soap, const char *s, enum xsd__boolean *a)
{
    if (s == nullptr)
        return soap->error;
    const struct soap_code_map *map = soap_code(BOOLEAN_NAMES, s);
    if (map) {
        *a = map->code ? xsd__boolean__true_ : xsd__boolean__false_;
        return SOAP_OK;
    }
    if (*s == '\0') {
        *a = xsd__boolean__false_;
        return SOAP_OK;
    }
    long n;
    if (soap_s2long(soap, s, &n) || n < 0 || n > 1)
        return soap->error = SOAP_TYPE;
    *a = n ? xsd__boolean__true_ : xsd__boolean__false_;
    return SOAP_OK;
}

enum xsd__boolean *soap_in_xsd__boolean_(struct soap *soap, const char *tag, enum xsd__boolean *a, const char *type)
{
    if (soap_element_begin_in(soap, tag, 0, nullptr))
        return nullptr;
    if (*soap->type && soap_match_tag(soap, soap->type, type) && soap_match_tag(soap, soap->type, ":boolean")) {
        soap->error = SOAP_TYPE;
        return nullptr;
    }
    a = static_cast<enum xsd__boolean *>(soap_id_enter(soap, soap->id, a, SOAP_TYPE_xsd__boolean_, sizeof *a,
                                                       nullptr, nullptr, nullptr, nullptr));
    if (a == nullptr)
        return nullptr;
    if (*soap->href != '#') {
        int err = soap_s2xsd__boolean_(soap, soap_value(soap), a);
        if ((soap->body && soap_element_end_in(soap, tag)) || err)
            return nullptr;
    } else {
        a = static_cast<enum xsd__boolean *>(soap_id_forward(soap, soap->href, a, 0, SOAP_TYPE_xsd__boolean_,
                                                             SOAP_TYPE_xsd__boolean_, sizeof *a, 0, nullptr,
                                                             nullptr));
        if (soap->body && soap_element_end_in(soap, tag))
            return nullptr;
    }
    return a;
}
