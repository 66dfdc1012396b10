#include "inventory.h"

#include "base_dir.h"
#include "console.h"
#include "document_buffer.h"

#include "soapH.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <sys/stat.h>

namespace {

// Largest read into the buffer.
const size_t READ_BLOCK = size_t(1) << 20;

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

// The capacity of the buffer that holds length bytes and the terminator:
// the doubling leaves the smallest power of two above the length.
size_t capacity_for(size_t length)
{
    size_t capacity = 1;
    while (capacity <= length)
        capacity *= 2;
    return capacity;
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
            buffer = capacity <= SIZE_MAX / 2 ? document_buffer_enlarge(buffer, count, capacity, capacity * 2) : nullptr;
            if (buffer == nullptr)
                return nullptr;
            capacity *= 2;
        }
        size_t wanted = capacity - count;
        if (wanted > READ_BLOCK)
            wanted = READ_BLOCK;
        // Only bytes that the file holds are mapped ahead, so that no page
        // beyond its end is.
        size_t held = expected > count ? expected - count : 0;
        document_buffer_about_to_fill(buffer + count, wanted < held ? wanted : held);
        size_t got = std::fread(buffer + count, 1, wanted, in);
        count += got;
        if (got < wanted)
            break;
    }
    buffer[count] = '\0';
    *length = count;
    return buffer;
}

void free_doubling(char *buffer, size_t length)
{
    document_buffer_free(buffer, capacity_for(length));
}

char *read_xml_file(const char *basedir, size_t *size)
{
    char *path = path_under(basedir, "../data/collect-data.xml");
    if (path == nullptr)
        fail(12, "Memory allocation error for the collect_data.xml path.\n");
    FILE *in = std::fopen(path, "rb");
    std::free(path);
    if (in == nullptr)
        fail(12, "Problem while trying to open the collect_data.xml file.\n");
    char *document = read_all_doubling(in, size);
    // A folder opens but cannot be read, and a read error ends the reading
    // early: either would send an empty or partial inventory as if whole.
    bool unread = std::ferror(in) != 0;
    std::fclose(in);
    if (document == nullptr)
        fail(12, "Memory allocation error for xmlInventory.\n");
    if (unread)
        fail(12, "Problem while trying to open the collect_data.xml file.\n");
    return document;
}

void inventory(struct soap *soap, const char *url, const char *basedir)
{
    size_t length = 0;
    char *document = read_xml_file(basedir, &length);
    char *answer = nullptr;
    check_call(soap, soap_call_ns1__setInventory(soap, url, "", document, &answer));
    free_doubling(document, length);
    if (answer == nullptr)
        fail(5, "Server returned no answer.\n");
    if (std::strcmp(answer, "Success") != 0)
        fail(5, "%s.\n", answer);
    std::fputs("XML data sent successfully\n", stdout);
}
