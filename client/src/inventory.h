// Inventory mode: upload of the inventory document.
#ifndef CLIENT_INVENTORY_H
#define CLIENT_INVENTORY_H

#include <cstddef>
#include <cstdio>

struct soap;

// Reads a stream to its end (a read error ends it too) into a NUL-terminated
// buffer that grows by doubling from 1 byte. Returns the buffer and its
// length in *length, or null when memory runs out.
char *read_all_doubling(FILE *in, size_t *length);

// Frees what read_all_doubling gave for a text of this length.
void free_doubling(char *buffer, size_t length);

// The document "../data/collect-data.xml" under the base directory, whole,
// and its length in *size. Ends the process with status 12 when it cannot
// deliver it: not openable, not readable to its end, or no memory.
char *read_xml_file(const char *basedir, size_t *size);

// Uploads the document; returns only when the service answered "Success".
void inventory(struct soap *soap, const char *url, const char *basedir);

#endif
