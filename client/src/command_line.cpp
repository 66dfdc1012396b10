/*
 * Turns the argument list into a run mode. One pass stores the settings and merely notes the mode,
 * help and error flags; the checks follow in a fixed order, and the first that fails prints its
 * message with the help and ends the process. A return therefore means a URL and exactly one mode
 * were given.
 */
#include "command_line.h"

#include "connection.h"
#include "console.h"

#include "stdsoap2.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

// Entries 1 and 2 must stay inventory and update, since the messages below take their names by
// index. The zero entry ends the table for getopt_long.
const struct option long_options[] = {
    {"help", no_argument, nullptr, 'h'},
    {"inventory", no_argument, nullptr, 'i'},
    {"update", no_argument, nullptr, 'u'},
    {"url", required_argument, nullptr, 'l'},
    {"inep", required_argument, nullptr, 'I'},
    {"phost", required_argument, nullptr, 'H'},
    {"pport", required_argument, nullptr, 'p'},
    {"puid", required_argument, nullptr, 'U'},
    {"ppasswd", required_argument, nullptr, 'w'},
    {"nic", required_argument, nullptr, 'n'},
    {nullptr, 0, nullptr, 0},
};

namespace {

// A colon marks a letter that takes an argument; keep this in step with the table above.
const char SHORT_OPTIONS[] = "hiul:I:H:p:U:w:n:";

void put(const char *text)
{
    std::fputs(text, stderr);
    std::fflush(stderr);
}

// The proxy password must not stay readable in the process's argument list
// (ps, /proc): keep an own copy and blank the argument.
const char *take_secret(char *argument)
{
    char *copy = strdup(argument);
    if (copy == nullptr)
        fail(2, "Memory allocation error for the proxy password.\n");
    // The copy must come first, as this overwrites the original in place: "abc" becomes "***", its
    // length still visible.
    std::memset(argument, '*', std::strlen(argument));
    return copy;
}

// Callers that have already written their message pass an empty one.
[[noreturn]] void refuse(const char *message)
{
    put(message);
    print_help();
    std::exit(1);
}

} // namespace

void print_help()
{
    // The names are padded to 16 characters to line up with the fixed rows: "inventory" gets 7
    // spaces, as "url=URL" has 9.
    std::fprintf(stderr,
                 "USAGE: client URL [OPTION] [INEP] [MAC] [PROXY_HOST [PROXY_PORT [PROXY_USERID PROXY_PASSWD]]]\n"
                 "\n"
                 "-i, --%-16sInventory option which sends the XML data\n"
                 "-u, --%-16sUpdate option which checks for updates\n"
                 "-l, --url=URL         URL used to connect to the server\n"
                 "-I, --inep=INEP       INEP of the school\n"
                 "-H, --phost=host      Proxy host\n"
                 "-p, --pport=port      Proxy port\n"
                 "-U, --puid=userid     Proxy user id\n"
                 "-w, --ppasswd=pswd    Proxy password\n"
                 "-h, --help            Show this help\n"
                 "-n, --nic=eth0        Network interface to be bound\n",
                 long_options[1].name, long_options[2].name);
    std::fflush(stderr);
}

int verify_parameters(int argc, char **argv, struct soap *soap, const char **url, const char **inep)
{
    // These are flags, not counters, so a repeated -i still counts once.
    int help = 0, inventory = 0, update = 0, invalid_option = 0;
    int option_index = 0;
    int letter;
    while ((letter = getopt_long(argc, argv, SHORT_OPTIONS, long_options, &option_index)) != -1) {
        switch (letter) {
        case 'h': help = 1; break;
        case 'i': inventory = 1; break;
        case 'u': update = 1; break;
        case 'l': *url = optarg; break;
        case 'I': *inep = optarg; break;
        case 'H': soap->proxy_host = optarg; break;
        case 'p': soap->proxy_port = std::atoi(optarg); break;
        case 'U': soap->proxy_userid = optarg; break;
        case 'w': soap->proxy_passwd = take_secret(optarg); break;
        case 'n':
            // This needs the connection plugin that agent_context_setup attached, because the name
            // is kept in its data.
            if (connection_set_device(soap, optarg) != 0)
                fail(2, "Memory allocation error for the interface name.\n");
            break;
        case '?': invalid_option = 1; break;
        default: break;
        }
    }

    // getopt_long has already printed what was wrong with the option, so no reason is added here.
    if (invalid_option)
        refuse("ERROR (1): ");
    // Help is tested before the required parameters, so -h alone exits 0, but an invalid option
    // beside it still exits 1.
    if (help) {
        print_help();
        std::exit(0);
    }
    if (*url == nullptr)
        refuse("ERROR (1): Missing URL parameter.\n");
    // The sum is 0 with neither mode and 2 with both; only 1 passes.
    if (inventory + update != 1) {
        put("ERROR (1): Use one, and only one of the following options:\n");
        std::fprintf(stderr, "-i, %s\n-u, %s\n", long_options[1].name, long_options[2].name);
        refuse("");
    }
    if (optind < argc) {
        put("ERROR (1): Unknown option(s): ");
        // Leftover arguments a and b print as "a, b" and a newline.
        for (int i = optind; i < argc; ++i)
            std::fprintf(stderr, i + 1 < argc ? "%s, " : "%s\n", argv[i]);
        refuse("");
    }
    return update ? MODE_UPDATE : MODE_INVENTORY;
}
