#include "inventory.h"

#include "base_dir.h"
#include "console.h"

#include "soapH.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <sys/mman.h>
#include <sys/stat.h>
#if defined(__linux__)
#include <linux/mman.h>
#endif
#include <unistd.h>

namespace {

// Below this size the buffer may lie in the heap, where advice would split
// the heap's mapping for nothing.
const size_t LARGE_BUFFER = size_t(4) << 20;

// Largest read into the buffer.
const size_t READ_BLOCK = size_t(1) << 20;

// Smallest read whose pages are mapped before it.
const size_t READ_BLOCK_MAPPED_FROM = size_t(64) << 10;

// Advice on the pages of the buffer, from the page where it starts to the
// page where its first `bytes` end; advice only, the buffer works the same
// without it.
void advise_pages(char *buffer, size_t bytes, int advice)
{
    const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    uintptr_t start = reinterpret_cast<uintptr_t>(buffer) & ~(page - 1);
    uintptr_t end = (reinterpret_cast<uintptr_t>(buffer) + bytes + page - 1) & ~(page - 1);
    (void)madvise(reinterpret_cast<void *>(start), end - start, advice);
}

// Mapping a large document page by page costs more than reading it: huge
// pages take 512 times fewer mappings. Asked for on the buffer's whole
// mapping, so that the mapping stays one piece and the next doubling can still
// move it without a copy.
void buffer_grown(char *buffer, size_t capacity)
{
#if defined(MADV_HUGEPAGE)
    if (capacity >= LARGE_BUFFER)
        advise_pages(buffer, capacity, MADV_HUGEPAGE);
#else
    (void)buffer;
    (void)capacity;
#endif
}

// Bytes that the stream should deliver as far as the system knows: the size
// of a regular file, 0 for anything else. Only a hint: the reading goes on to
// the real end.
size_t expected_bytes(FILE *in)
{
    struct stat st;
    int fd = fileno(in);
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0)
        return 0;
    return static_cast<size_t>(st.st_size);
}

// The pages that a read is about to fill are mapped in one call rather than
// by one page fault each, but only for bytes that the file holds, so that no
// page beyond its end is mapped ahead.
void about_to_fill(char *start, size_t bytes, size_t expected)
{
#if defined(MADV_POPULATE_WRITE)
    if (expected < bytes)
        bytes = expected;
    if (bytes >= READ_BLOCK_MAPPED_FROM)
        advise_pages(start, bytes, MADV_POPULATE_WRITE);
#else
    (void)start;
    (void)bytes;
    (void)expected;
#endif
}

// A doubling that moves the buffer maps its bytes anew in small pages; put
// together again into huge pages, they are read fast by both passes of the
// upload.
void buffer_filled(char *buffer, size_t count)
{
#if defined(MADV_COLLAPSE)
    if (count + 1 >= LARGE_BUFFER)
        advise_pages(buffer, count + 1, MADV_COLLAPSE);
#else
    (void)buffer;
    (void)count;
#endif
}

} // namespace

char *read_all_doubling(FILE *in, size_t *length)
{
    size_t capacity = 1;
    size_t count = 0;
    char *buffer = static_cast<char *>(std::malloc(capacity));
    if (buffer == nullptr)
        return nullptr;
    size_t expected = expected_bytes(in);
    // Each read fills the buffer's free space, at most READ_BLOCK of it; a
    // full buffer doubles before the next read, so that the capacities are
    // those of storing byte by byte and one slot beyond the last byte is left
    // for the terminator. A short read is the end of the file or a read
    // error.
    for (;;) {
        if (capacity <= count) {
            char *grown = capacity <= SIZE_MAX / 2 ? static_cast<char *>(std::realloc(buffer, capacity * 2)) : nullptr;
            if (grown == nullptr) {
                std::free(buffer);
                return nullptr;
            }
            buffer = grown;
            capacity *= 2;
            buffer_grown(buffer, capacity);
        }
        size_t wanted = capacity - count;
        if (wanted > READ_BLOCK)
            wanted = READ_BLOCK;
        about_to_fill(buffer + count, wanted, expected > count ? expected - count : 0);
        size_t got = std::fread(buffer + count, 1, wanted, in);
        count += got;
        if (got < wanted)
            break;
    }
    buffer[count] = '\0';
    buffer_filled(buffer, count);
    *length = count;
    return buffer;
}

char *read_xml_file(const char *basedir)
{
    char *path = path_under(basedir, "../data/collect-data.xml");
    if (path == nullptr)
        fail(12, "Memory allocation error for the collect_data.xml path.\n");
    FILE *in = std::fopen(path, "rb");
    std::free(path);
    if (in == nullptr)
        fail(12, "Problem while trying to open the collect_data.xml file.\n");
    size_t length = 0;
    char *document = read_all_doubling(in, &length);
    std::fclose(in);
    if (document == nullptr)
        fail(12, "Memory allocation error for xmlInventory.\n");
    return document;
}

void inventory(struct soap *soap, const char *url, const char *basedir)
{
    char *document = read_xml_file(basedir);
    char *answer = nullptr;
    check_call(soap, soap_call_ns1__setInventory(soap, url, "", document, &answer));
    std::free(document);
    if (answer == nullptr)
        fail(5, "Server returned no answer.\n");
    if (std::strcmp(answer, "Success") != 0)
        fail(5, "%s.\n", answer);
    std::fputs("XML data sent successfully\n", stdout);
}
