// Memory of the buffer that the inventory document is read into. Its
// capacity doubles from 1 byte; small capacities lie in the heap, large ones
// in mappings of whole huge pages.
#ifndef CLIENT_DOCUMENT_BUFFER_H
#define CLIENT_DOCUMENT_BUFFER_H

#include <cstddef>

// The buffer enlarged from capacity to new_capacity, its first count bytes
// kept; null when memory runs out, and the old buffer is freed then.
char *document_buffer_enlarge(char *buffer, size_t count, size_t capacity, size_t new_capacity);

// The bytes [start, start + bytes) are about to be written: their pages are
// mapped in one call rather than by one page fault each.
void document_buffer_about_to_fill(char *start, size_t bytes);

// Frees a buffer of the given capacity.
void document_buffer_free(char *buffer, size_t capacity);

#endif
