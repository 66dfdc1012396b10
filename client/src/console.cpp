/*
 * Formats error messages for standard error and turns failures into exit statuses. Both
 * printf-style functions share one formatter, which takes a va_list because variable arguments
 * cannot be passed on directly. Ending through fail or check_call skips the caller's own clean-up.
 */
#include "console.h"

#include "connection.h"
#include "gsoap28/runtime_layer.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace {

void vprint_error(int status, const char *format, va_list args)
{
    std::fprintf(stderr, "ERROR (%d): ", status);
    std::vfprintf(stderr, format, args);
    std::fflush(stderr);
}

} // namespace

void print_error(int status, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    vprint_error(status, format, args);
    va_end(args);
}

void fail(int status, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    vprint_error(status, format, args);
    va_end(args);
    std::exit(status);
}

void check_call(struct soap *soap, int status)
{
    if (status == 0)
        return;
    // The report is read from the context, so it must be printed while the context still holds the
    // failed call's fault.
    print_fault(soap, stderr);
    std::fflush(stderr);
    // gSOAP 2.8 has a status 50 of its own (XML nested too deep): only a
    // failed binding may exit 50.
    std::exit(status == BINDING_FAILED && connection_binding_failed(soap) ? 50 : 2);
}
