// The agent's command line.
#ifndef CLIENT_COMMAND_LINE_H
#define CLIENT_COMMAND_LINE_H

#include <getopt.h>

struct soap;

enum { MODE_INVENTORY = 0, MODE_UPDATE = 1 };

extern const struct option long_options[];

// Writes the help text on standard error.
void print_help();

// Reads the command line: the proxy settings and the interface name go into
// the context, the URL and the INEP into *url and *inep (untouched when
// absent). Returns MODE_UPDATE or MODE_INVENTORY for a command line that is
// good for a run; otherwise prints and ends the process (0 for help, 1 for
// every error).
int verify_parameters(int argc, char **argv, struct soap *soap, const char **url, const char **inep);

#endif
