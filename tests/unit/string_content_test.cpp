// The inventory text as the request carries it: its escaped form and its
// Content-Length, for texts that start at every place of the serializer's
// 64-byte stretches, with escaped bytes just before and after them, in the
// runtime's buffered mode (a counting pass, then the send pass) and in its
// store mode (no counting pass: the send pass finds the end by itself).
#include "fuzz_context.h"

#include "soapH.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

// What the request carried for the text at `text`: the content of its
// inventory element, and whether Content-Length was the body's length.
std::string upload(const char *text, soap_mode mode, bool *length_right)
{
    RecordedUpload transport = {std::string(), 0};
    struct soap *soap = new_fuzz_context(&transport, record_upload, answer_success);
    EXPECT_NE(soap, nullptr);
    soap_set_omode(soap, mode);
    char *result = nullptr;
    EXPECT_EQ(soap_call_ns1__setInventory(soap, "http://127.0.0.1:8888/axis/Plovik", "", const_cast<char *>(text),
                                          &result),
              SOAP_OK);
    soap_destroy(soap);
    soap_end(soap);
    soap_free(soap);
    const std::string &sent = transport.sent;
    size_t body = sent.find("\r\n\r\n") + 4;
    size_t field = sent.find("\r\nContent-Length: ");
    *length_right = field < body && std::strtoull(sent.c_str() + field + 18, nullptr, 10) == sent.size() - body;
    size_t start = sent.find("<inventory>") + 11;
    return sent.substr(start, sent.find("</inventory>") - start);
}

struct Case {
    std::string text; // ends at its first NUL
    std::string escaped;
};

std::string times(const std::string &s, size_t n)
{
    std::string out;
    for (size_t i = 0; i < n; ++i)
        out += s;
    return out;
}

TEST(StringContentTest, EveryStartInAStretchGivesTheEscapedTextAndItsLength)
{
    const std::string table = "a&b<c>d\re\nf\tg\"h\xe9i\x80j\xffk\x7f\x01l";
    const std::string table_escaped = "a&amp;b&lt;c&gt;d&#xD;e&#xA;f\tg\"h\xc3\xa9i\xc2\x80j\xc3\xbfk\x7f\x01l";
    const Case cases[] = {
        {"", ""},
        {"x", "x"},
        {"&", "&amp;"},
        {"\xe9", "\xc3\xa9"},
        {table, table_escaped},
        {times(table, 9), times(table_escaped, 9)},
        {times("plain text ", 30), times("plain text ", 30)},
        {times("caf\xe9 cr\xe8me ", 20) + "<", times("caf\xc3\xa9 cr\xc3\xa8me ", 20) + "&lt;"},
        {times("\xc0\xbf", 70), times("\xc3\x80\xc2\xbf", 70)},
        {std::string("before\0after&<>", 15), "before"},
    };
    // What lies around the text would change the length or the bytes if it
    // were taken for part of it.
    const std::string around = times("&\xe9<\n", 32);
    for (const Case &c : cases) {
        for (size_t offset = 0; offset < 64; ++offset) {
            std::string buffer = around.substr(0, offset) + c.text + '\0' + around;
            for (soap_mode mode : {SOAP_IO_DEFAULT, SOAP_IO_STORE}) {
                bool length_right = false;
                EXPECT_EQ(upload(buffer.c_str() + offset, mode, &length_right), c.escaped)
                    << "text of " << c.text.size() << " bytes at " << offset << ", mode " << mode;
                EXPECT_TRUE(length_right) << "text of " << c.text.size() << " bytes at " << offset << ", mode " << mode;
            }
        }
    }
}

} // namespace
