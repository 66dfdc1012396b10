// For unit tests that run service calls: a context set up as the agent sets
// up its own, and the fault report of its last call.
#include "agent_context.h"

#include "connection.h"
#include "gsoap28/runtime_layer.h"

#include "stdsoap2.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

struct soap *new_agent_context()
{
    struct soap *soap = soap_new();
    EXPECT_NE(soap, nullptr);
    EXPECT_EQ(connection_attach(soap), SOAP_OK);
    EXPECT_EQ(runtime_layer_attach(soap), SOAP_OK);
    soap->send_timeout = 300;
    soap->recv_timeout = 300;
    return soap;
}

std::string fault_report(struct soap *soap)
{
    char *text = nullptr;
    size_t size = 0;
    FILE *report = open_memstream(&text, &size);
    print_fault(soap, report);
    std::fclose(report);
    std::string out(text, size);
    std::free(text);
    return out;
}
