// The namespace table, which the agent defines in its main file.
#include "soapH.h"
#include "PlovikSoapBinding.nsmap"
