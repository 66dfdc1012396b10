// The agent's SOAP context, set up in one place for the agent and its tests.
#include "agent_context.h"

#include "connection.h"
#include "gsoap28/runtime_layer.h"

#include "stdsoap2.h"

int agent_context_setup(struct soap *soap)
{
    int status = connection_attach(soap);
    if (status == SOAP_OK)
        status = runtime_layer_attach(soap);
    if (status != SOAP_OK)
        return status;
    soap->send_timeout = AGENT_TIMEOUT_SECONDS;
    soap->recv_timeout = AGENT_TIMEOUT_SECONDS;
    return SOAP_OK;
}

struct soap *agent_context_new()
{
    struct soap *soap = soap_new();
    if (soap == nullptr)
        return nullptr;
    if (agent_context_setup(soap) != SOAP_OK) {
        soap_free(soap);
        return nullptr;
    }
    return soap;
}
