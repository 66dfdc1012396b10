#include "inventory.h"

#include "base_dir.h"
#include "console.h"

#include "soapH.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

char *read_all_doubling(FILE *in, size_t *length)
{
    size_t capacity = 1;
    size_t count = 0;
    char *buffer = static_cast<char *>(std::malloc(capacity));
    if (buffer == nullptr)
        return nullptr;
    // Each read fills the buffer's free space; a full buffer doubles before
    // the next read, so that the capacities are those of storing byte by
    // byte and one slot beyond the last byte is left for the terminator. A
    // short read is the end of the file or a read error.
    for (;;) {
        if (capacity <= count) {
            char *grown = capacity <= SIZE_MAX / 2 ? static_cast<char *>(std::realloc(buffer, capacity * 2)) : nullptr;
            if (grown == nullptr) {
                std::free(buffer);
                return nullptr;
            }
            buffer = grown;
            capacity *= 2;
        }
        size_t wanted = capacity - count;
        size_t got = std::fread(buffer + count, 1, wanted, in);
        count += got;
        if (got < wanted)
            break;
    }
    buffer[count] = '\0';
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
