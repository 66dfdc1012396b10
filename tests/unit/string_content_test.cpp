// The inventory text as the request carries it, with every text kernel of
// the build in turn (the tests of each are named after it, and skipped where
// the CPU lacks what it needs): its escaped form and its Content-Length, for
// texts that start at every place of the serializer's 64-byte stretches,
// with escaped bytes just before and after them, and for texts that end just
// before an unreadable page, and for long plain runs after bytes that the
// runtime's buffer holds; in the runtime's buffered mode (a counting pass,
// then the send pass) and in its store mode (no counting pass: the send pass
// finds the end by itself). And the kernel that the CPU gets.
#include "fuzz_context.h"
#include "gsoap28/text/kernel_for_tests.h"
#include "plain_escape.h"

#include "soapH.h"

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

// A kernel shows by its name in the tests' names and messages.
void PrintTo(const TextKernel *kernel, std::ostream *os)
{
    *os << kernel->name;
}

namespace {

// What the request carried for the text at `text`: the content of its
// inventory element, whether Content-Length was the body's length, and the
// longest piece handed to the send function at once.
std::string upload(const char *text, soap_mode mode, bool *length_right, size_t *longest_send = nullptr)
{
    RecordedUpload transport = {std::string(), 0, 0};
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
    if (longest_send != nullptr)
        *longest_send = transport.longest_send;
    const std::string &sent = transport.sent;
    size_t body = sent.find("\r\n\r\n") + 4;
    size_t field = sent.find("\r\nContent-Length: ");
    *length_right = field < body && std::strtoull(sent.c_str() + field + 18, nullptr, 10) == sent.size() - body;
    size_t start = sent.find("<inventory>") + 11;
    return sent.substr(start, sent.find("</inventory>") - start);
}

// Where the content sent parts from the one wanted: empty when they are the
// same, else the first byte that differs and the bytes from there, a few of
// each (the texts may be megabytes long).
std::string difference(const std::string &sent, const std::string &wanted)
{
    if (sent == wanted)
        return std::string();
    size_t at = std::mismatch(sent.begin(), sent.begin() + std::min(sent.size(), wanted.size()), wanted.begin()).first -
                sent.begin();
    return "byte " + std::to_string(at) + " of " + std::to_string(sent.size()) + " sent (" +
           std::to_string(wanted.size()) + " wanted): \"" + sent.substr(at, 40) + "\" where \"" +
           wanted.substr(at, 40) + "\" was wanted";
}

// The text at `text` uploaded in both modes gives `escaped` and the right
// Content-Length; `where` says which text it was.
void expect_upload(const char *text, const std::string &escaped, const std::string &where)
{
    for (soap_mode mode : {SOAP_IO_DEFAULT, SOAP_IO_STORE}) {
        bool length_right = false;
        EXPECT_EQ(difference(upload(text, mode, &length_right), escaped), "") << where << ", mode " << mode;
        EXPECT_TRUE(length_right) << where << ", mode " << mode;
    }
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

// Every byte value but NUL, in runs of every length up to 3 between plain
// bytes, so that each kind of byte lands on every place of a block.
std::string every_byte()
{
    std::string out;
    for (unsigned c = 1; c < 256; ++c)
        out += std::string(c % 4, static_cast<char>(c)) + "_";
    return out;
}

class StringContentTest : public ::testing::TestWithParam<const TextKernel *> {
protected:
    void SetUp() override
    {
        if (!text_kernel_runs_here(*GetParam()))
            GTEST_SKIP() << "this CPU lacks what the " << GetParam()->name << " kernel needs";
        text_kernel_for_tests = GetParam();
    }
    void TearDown() override
    {
        text_kernel_for_tests = nullptr;
    }
};

TEST_P(StringContentTest, EveryStartInAStretchGivesTheEscapedTextAndItsLength)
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
        {every_byte(), reference_escape(every_byte())},
    };
    // What lies around the text would change the length or the bytes if it
    // were taken for part of it.
    const std::string around = times("&\xe9<\n", 32);
    for (const Case &c : cases) {
        for (size_t offset = 0; offset < 64; ++offset) {
            std::string buffer = around.substr(0, offset) + c.text + '\0' + around;
            expect_upload(buffer.c_str() + offset, c.escaped,
                          "text of " + std::to_string(c.text.size()) + " bytes at " + std::to_string(offset));
        }
    }
}

// The counting pass reads whole blocks past the text's end: none may reach
// into the next page, which here cannot be read.
TEST_P(StringContentTest, TextsEndingBeforeAnUnreadablePageAreReadWithinTheirPage)
{
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    void *mapped = mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(mapped, MAP_FAILED);
    char *pages = static_cast<char *>(mapped);
    ASSERT_EQ(mprotect(pages + page, page, PROT_NONE), 0);
    const std::string pattern = times("ab&c<d>\re\nf\xe9g\x80h", 16);
    for (size_t length : {0, 1, 15, 16, 31, 32, 33, 63, 64, 65, 127, 128, 200}) {
        for (size_t back = 1; back <= 64; ++back) {
            char *end = pages + page - back;
            char *text = end - length;
            std::memcpy(text, pattern.data(), length);
            *end = '\0';
            expect_upload(text, reference_escape(text),
                          "text of " + std::to_string(length) + " bytes ending " + std::to_string(back) +
                              " bytes before the page");
        }
    }
    EXPECT_EQ(munmap(mapped, 2 * page), 0);
}

// n plain bytes, no stretch like the next, so that a piece sent twice or
// out of its place shows.
std::string plain_bytes(size_t n)
{
    const std::string words = "The quick brown fox jumps over the lazy dog 0123456789 ";
    return times(words, n / words.size() + 1).substr(0, n);
}

// Long plain runs go out from the text itself once what the runtime's buffer
// holds before them (the envelope's start, the text's escaped beginning) has
// filled it and been handed over: runs about the buffer's size and across
// several of the longest pieces sent at once, after a buffer that holds few
// bytes or many.
TEST_P(StringContentTest, LongPlainRunsAfterBufferedBytesKeepTheirPlace)
{
    const std::string starts[] = {"&", times("caf\xe9 & cr\xe8me ", 2000)};
    const size_t runs[] = {SOAP_BUFLEN - 1, SOAP_BUFLEN, SOAP_BUFLEN + 1, 3 * SOAP_BUFLEN + 5, 33 * SOAP_BUFLEN + 7};
    for (const std::string &start : starts) {
        for (size_t run : runs) {
            const std::string text = start + plain_bytes(run) + "<" + plain_bytes(300) + "\xe9";
            const std::string where =
                "a run of " + std::to_string(run) + " bytes after " + std::to_string(start.size());
            expect_upload(text.c_str(), reference_escape(text), where);
            // The buffered mode (the agent's): a run of three buffers leaves
            // more than a whole one once the first is filled.
            if (run >= 3 * SOAP_BUFLEN) {
                bool length_right = false;
                size_t longest_send = 0;
                upload(text.c_str(), SOAP_IO_DEFAULT, &length_right, &longest_send);
                EXPECT_GT(longest_send, size_t(SOAP_BUFLEN)) << where << ": not sent from the text";
            }
        }
    }
}

std::vector<const TextKernel *> every_kernel()
{
    std::vector<const TextKernel *> kernels;
    for (const TextKernel *const *k = text_kernels(); *k != nullptr; ++k)
        kernels.push_back(*k);
    return kernels;
}

INSTANTIATE_TEST_SUITE_P(Kernel, StringContentTest, ::testing::ValuesIn(every_kernel()),
                         [](const ::testing::TestParamInfo<const TextKernel *> &info) {
                             return std::string(info.param->name);
                         });

TEST(TextKernelChoiceTest, TheCpuGetsTheLastKernelOfTheBuildThatRunsOnIt)
{
    const TextKernel *wanted = nullptr;
    for (const TextKernel *kernel : every_kernel()) {
        if (text_kernel_runs_here(*kernel))
            wanted = kernel;
    }
    ASSERT_NE(wanted, nullptr);
    // Named in the test's report, for the runs under other CPUs' models, which
    // know the kernel each must get.
    RecordProperty("kernel", text_kernel().name);
    EXPECT_STREQ(text_kernel().name, wanted->name);
    EXPECT_STREQ(every_kernel().front()->name, "portable");
    EXPECT_TRUE(text_kernel_runs_here(*every_kernel().front()));
}

} // namespace
