// For unit tests that run service calls: the fault report of a context's
// last call, as the agent prints it.
#include "fault_report_text.h"

#include "gsoap28/runtime_layer.h"

#include <cstdio>
#include <cstdlib>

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
