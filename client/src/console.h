// How the front end ends a run that failed.
#ifndef CLIENT_CONSOLE_H
#define CLIENT_CONSOLE_H

struct soap;

// Writes "ERROR (status): " and the formatted message on standard error and
// flushes it.
void print_error(int status, const char *format, ...) __attribute__((format(printf, 2, 3)));

// print_error, then ends the process with that status.
[[noreturn]] void fail(int status, const char *format, ...) __attribute__((format(printf, 2, 3)));

// The service call failure rule: for a status other than 0, prints the fault
// report on standard error and ends the process, with 50 for a failed
// interface binding and 2 for any other failure. Returns for status 0.
void check_call(struct soap *soap, int status);

#endif
