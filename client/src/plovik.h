// Service definition of the inventory web service, read by soapcpp2 at build
// time. RPC style, SOAP encoding, namespace "http://DefaultNamespace".

//gsoap ns1 service name: PlovikSoapBinding
//gsoap ns1 service type: Plovik
//gsoap ns1 service namespace: http://DefaultNamespace
//gsoap ns1 service location: http://127.0.0.1:8888/axis/Plovik
//gsoap ns1 service style: rpc
//gsoap ns1 service encoding: encoded
//gsoap ns1 schema namespace: http://DefaultNamespace

// Every operation sends SOAPAction "" when the caller passes a null action.
//gsoap ns1 service method-action: verifyId ""
//gsoap ns1 service method-action: getAgentVersion ""
//gsoap ns1 service method-action: getAgentVersion_ ""
//gsoap ns1 service method-action: setInventory ""
//gsoap ns1 service method-action: getUpdateLink ""
//gsoap ns1 service method-action: getUpdateLink_ ""
//gsoap ns1 service method-action: validateINEP ""

// "literal" here only makes the client stubs check the response element's
// name and namespace; the answer is still read as SOAP encoding.
//gsoap ns1 service method-response-encoding: verifyId literal
//gsoap ns1 service method-response-encoding: getAgentVersion literal
//gsoap ns1 service method-response-encoding: getAgentVersion_ literal
//gsoap ns1 service method-response-encoding: setInventory literal
//gsoap ns1 service method-response-encoding: getUpdateLink literal
//gsoap ns1 service method-response-encoding: getUpdateLink_ literal
//gsoap ns1 service method-response-encoding: validateINEP literal

// Strings have a serializer of our own (gsoap28/xsd_string.cpp): it writes
// line feeds as character references and every byte 0x80-0xFF as UTF-8.
extern typedef char *xsd__string;
typedef int xsd__int;
// The boolean (enum xsd__boolean, "xsd:boolean") has a serializer of our own
// (gsoap28/xsd_boolean.cpp): an empty value reads as false.
#include "gsoap28/xsd_boolean.h"
extern typedef enum xsd__boolean xsd__boolean_;

// The fault record. Its SOAP 1.1 children other than faultcode have readers
// of our own (gsoap28/fault_children.cpp): they are read by their local
// name, whatever their prefix.
struct SOAP_ENV__Detail {
    _XML __any;
    int __type;
    void *fault;
};
extern typedef char *SOAP_ENV__faulttext_;
extern typedef struct SOAP_ENV__Detail *SOAP_ENV__faultdetail_;
struct SOAP_ENV__Fault {
    _QName faultcode;
    SOAP_ENV__faulttext_ faultstring;
    SOAP_ENV__faulttext_ faultactor;
    SOAP_ENV__faultdetail_ detail;
    struct SOAP_ENV__Code *SOAP_ENV__Code;
    struct SOAP_ENV__Reason *SOAP_ENV__Reason;
    char *SOAP_ENV__Node;
    char *SOAP_ENV__Role;
    struct SOAP_ENV__Detail *SOAP_ENV__Detail;
};

int ns1__verifyId(xsd__string _inep, xsd__boolean_ *_verifyIdReturn);
int ns1__getAgentVersion(xsd__int _OperatingSystem, xsd__string *_getAgentVersionReturn);
int ns1__getAgentVersion_(xsd__string *getAgentVersionReturn);
int ns1__setInventory(xsd__string _inventory, xsd__string *_setInventoryReturn);
int ns1__getUpdateLink(xsd__int _OperatingSystem, xsd__string *_getUpdateLinkReturn);
int ns1__getUpdateLink_(xsd__string *getUpdateLinkReturn);
int ns1__validateINEP(xsd__string _inep, xsd__string *_validateINEPReturn);
