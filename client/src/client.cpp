// client: reports this computer's inventory to the central inventory
// service (-i), or checks whether this agent is up to date (-u).
#include "agent_context.h"
#include "base_dir.h"
#include "command_line.h"
#include "console.h"
#include "inventory.h"
#include "update_check.h"

#include "soapH.h"
#include "PlovikSoapBinding.nsmap"

#include <cstdio>
#include <cstdlib>

// Runs one mode from start to exit. The context must exist before the command line is read,
// because the proxy settings and the interface name are stored straight into it. The url and inep
// pointers point into argv and are not freed; basedir is owned here.
int main(int argc, char **argv)
{
    struct soap *soap = agent_context_new();
    if (soap == nullptr)
        fail(2, "Memory allocation error for the SOAP context.\n");

    const char *url = nullptr;
    const char *inep = nullptr;
    int option = verify_parameters(argc, argv, soap, &url, &inep);

    char *basedir = derive_basedir(argc > 0 ? argv[0] : nullptr);
    if (basedir == nullptr)
        fail(2, "Memory allocation error for the base directory.\n");

    // Only an INEP given as empty text is refused, with status 11; an absent one stays null and
    // passes, and update mode skips the test.
    if (option != MODE_UPDATE && inep != nullptr && inep[0] == '\0')
        fail(11, "Invalid INEP error (empty string).\n");

    if (option == MODE_UPDATE) {
        char *client_version = read_version_file(basedir);
        check_version(soap, url, client_version);
        std::free(client_version);
    } else {
        inventory(soap, url, basedir);
    }

    std::free(basedir);
    // Both clean-up calls need a live context, so soap_free comes last.
    soap_destroy(soap);
    soap_end(soap);
    soap_free(soap);
    std::exit(0);
}
