// The contract's boolean. Its reader is the project's own (xsd_boolean.cpp),
// so the service definition names the enumeration as an external type.
#ifndef CLIENT_GSOAP28_XSD_BOOLEAN_H
#define CLIENT_GSOAP28_XSD_BOOLEAN_H

enum xsd__boolean { xsd__boolean__false_ = 0, xsd__boolean__true_ = 1 };

#endif
