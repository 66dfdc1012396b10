// For unit tests that run service calls: the fault report of a context's
// last call, as the agent prints it.
#ifndef CLIENT_TESTS_FAULT_REPORT_TEXT_H
#define CLIENT_TESTS_FAULT_REPORT_TEXT_H

#include <string>

struct soap;

// What print_fault writes for the context's last call.
std::string fault_report(struct soap *soap);

#endif
