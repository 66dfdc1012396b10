// The status and report of a call that the service answers with a SOAP 1.1
// fault, whatever prefix the fault's children carry. The call runs on a
// context set up as the agent sets up its own; with the empty endpoint the
// runtime writes the request to a file descriptor and reads the answer from
// another, here /dev/null and a file holding the answer.
#include "agent_context.h"
#include "fault_report_text.h"

#include "soapH.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace {

struct Outcome {
    int status;
    std::string report;
};

// Calls setInventory against the answer; returns the status and the report.
Outcome call_with_answer(const std::string &answer)
{
    FILE *in = std::tmpfile();
    EXPECT_NE(in, nullptr);
    std::fwrite(answer.data(), 1, answer.size(), in);
    std::rewind(in);
    int out = open("/dev/null", O_WRONLY);
    struct soap *soap = agent_context_new();
    EXPECT_NE(soap, nullptr);
    soap->recvfd = fileno(in);
    soap->sendfd = out;
    char *result = nullptr;
    Outcome outcome;
    outcome.status = soap_call_ns1__setInventory(soap, "", "", const_cast<char *>("doc"), &result);
    outcome.report = fault_report(soap);
    soap_destroy(soap);
    soap_end(soap);
    soap_free(soap);
    close(out);
    std::fclose(in);
    return outcome;
}

// The envelope namespace is bound to SOAP-ENV, so that the fault codes give
// their own statuses.
std::string fault_answer(const std::string &fault)
{
    std::string body = "<?xml version=\"1.0\" encoding=\"utf-8\"?>"
                       "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\" "
                       "xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\" "
                       "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\"><SOAP-ENV:Body>"
                       "<SOAP-ENV:Fault>" + fault + "</SOAP-ENV:Fault></SOAP-ENV:Body></SOAP-ENV:Envelope>";
    return "HTTP/1.1 500 Internal Server Error\r\nContent-Type: text/xml; charset=utf-8\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The children with the prefix p ("" for none); xmlns declares it where the
// prefix is not the envelope's.
std::string children(const std::string &p, const std::string &code, const std::string &order)
{
    std::string xmlns = p == "x:" ? " xmlns:x=\"urn:x\"" : "";
    std::string faultcode = "<" + p + "faultcode" + xmlns + ">" + code + "</" + p + "faultcode>";
    std::string faultstring = "<" + p + "faultstring" + xmlns + ">Inventory store is down</" + p + "faultstring>";
    std::string faultactor = "<" + p + "faultactor" + xmlns + ">http://inventory.example/</" + p + "faultactor>";
    std::string detail = "<" + p + "detail" + xmlns + "><d:reason xmlns:d=\"urn:d\">disk full</d:reason></" + p +
                         "detail>";
    std::string out;
    for (char c : order)
        out += c == 'c' ? faultcode : c == 's' ? faultstring : c == 'a' ? faultactor : detail;
    return out;
}

TEST(FaultStatusTest, PrefixedChildrenReadAsUnprefixedOnes)
{
    const struct {
        const char *code;
        int status;
    } codes[] = {
        {"SOAP-ENV:Server", SOAP_SVR_FAULT},
        {"SOAP-ENV:Client", SOAP_CLI_FAULT},
        {"SOAP-ENV:MustUnderstand", SOAP_MUSTUNDERSTAND},
        {"SOAP-ENV:VersionMismatch", SOAP_VERSIONMISMATCH},
        {"SOAP-ENV:Busy", SOAP_FAULT},
    };
    // Child orders: code first, code after the string, every child, the
    // detail first.
    const char *orders[] = {"csd", "scd", "csad", "dsc"};
    for (const auto &code : codes) {
        for (const char *order : orders) {
            Outcome plain = call_with_answer(fault_answer(children("", code.code, order)));
            ASSERT_EQ(plain.status, code.status) << code.code << " " << order;
            ASSERT_NE(plain.report.find("\"Inventory store is down\"\nDetail: <d:reason"), std::string::npos)
                << plain.report;
            for (const char *prefix : {"SOAP-ENV:", "x:"}) {
                Outcome prefixed = call_with_answer(fault_answer(children(prefix, code.code, order)));
                EXPECT_EQ(prefixed.status, plain.status) << prefix << " " << code.code << " " << order;
                EXPECT_EQ(prefixed.report, plain.report) << prefix << " " << code.code << " " << order;
            }
        }
    }
}

} // namespace
