// Update mode: compares this agent's version with the service's.
#ifndef CLIENT_UPDATE_CHECK_H
#define CLIENT_UPDATE_CHECK_H

#include <cstdio>

struct soap;

// The first word of a stream: leading white space skipped, then everything
// up to the next white space or the end, read into word (capacity bytes from
// malloc), which grows for a longer word. Returns the buffer holding the word
// (empty when the stream holds no word), or null when memory runs out (the
// buffer is then released).
char *read_first_word(FILE *in, char *word, size_t capacity);

// The version word of "conf/version" under the base directory. Ends the
// process with status 3 when it cannot deliver one.
char *read_version_file(const char *basedir);

// Returns only when the service names the same version as client_version.
void check_version(struct soap *soap, const char *url, const char *client_version);

// Prints the service's update link on standard output.
void print_update_link(struct soap *soap, const char *url);

#endif
