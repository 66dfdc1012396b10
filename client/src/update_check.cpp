/*
 * Obtains the agent's version word from a file and compares a given version, as plain text, with
 * the one the service returns over SOAP. The file is read through a growable heap buffer whose
 * ownership passes to the caller. The comparison returns only on a match; a mismatch also fetches
 * the update link before the process ends, and each kind of bad answer ends it with its own
 * status.
 */
#include "update_check.h"

#include "base_dir.h"
#include "console.h"

#include "soapH.h"

#include <cctype>
#include <cstdlib>
#include <cstring>

namespace {

// The service's reserved answers for its own failures.
const char INVALID_VERSION[] = "Invalid version";
const char VERSION_FILE_NOT_FOUND[] = "Version file not found";

// Room for the usual version word; a longer one is read whole all the same.
const size_t VERSION_BUFFER_SIZE = 11;

// A version-file failure: the message, then the file's path.
[[noreturn]] void fail_on_file(const char *message, const char *path)
{
    print_error(3, "%s", message);
    std::fprintf(stderr, "File: %s.\n", path);
    std::exit(3);
}

} // namespace

char *read_first_word(FILE *in, char *word, size_t capacity)
{
    size_t count = 0;
    // An int keeps EOF apart from byte 0xFF, and getc's other values are in the range that isspace
    // accepts.
    int c = getc(in);
    while (c != EOF && std::isspace(c))
        c = getc(in);
    for (; c != EOF && !std::isspace(c); c = getc(in)) {
        // Keeps one slot for the terminator: with capacity 11, ten characters fit and the eleventh
        // first doubles the buffer to 22.
        if (count + 1 >= capacity) {
            char *grown = static_cast<char *>(std::realloc(word, capacity * 2));
            if (grown == nullptr) {
                // A failed realloc leaves the old block allocated.
                std::free(word);
                return nullptr;
            }
            word = grown;
            capacity *= 2;
        }
        word[count++] = static_cast<char>(c);
    }
    word[count] = '\0';
    return word;
}

char *read_version_file(const char *basedir)
{
    char *path = path_under(basedir, "conf/version");
    // The buffer comes before the file: running out of memory is reported
    // as such even when the file is missing.
    char *buffer = static_cast<char *>(std::malloc(VERSION_BUFFER_SIZE));
    if (path == nullptr || buffer == nullptr)
        fail(3, "Memory allocation error.\n");
    FILE *in = std::fopen(path, "r");
    if (in == nullptr)
        fail_on_file("Problem while trying to open version file.\n", path);
    // Growth may move the block, so only the returned pointer is valid from here on.
    char *version = read_first_word(in, buffer, VERSION_BUFFER_SIZE);
    std::fclose(in);
    if (version == nullptr)
        fail(3, "Memory allocation error.\n");
    if (version[0] == '\0')
        fail_on_file("The version file holds no version.\n", path);
    std::free(path);
    return version;
}

void check_version(struct soap *soap, const char *url, const char *client_version)
{
    char *server_version = nullptr;
    check_call(soap, soap_call_ns1__getAgentVersion(soap, url, "", 0, &server_version));
    if (server_version == nullptr)
        fail(7, "Server returned an empty version string.\n");
    // The reserved answers are tested first; otherwise they would count as a version mismatch and
    // end with status 4.
    if (std::strcmp(server_version, INVALID_VERSION) == 0)
        fail(8, "Server returned an invalid version string.\n");
    if (std::strcmp(server_version, VERSION_FILE_NOT_FOUND) == 0)
        fail(9, "Server did not find the version file.\n");
    // Any difference in text counts, so a client newer than the service is out-of-date too.
    if (std::strcmp(server_version, client_version) != 0) {
        print_error(4, "Client version out-of-date. Update client.\n");
        // Without a link this ends the process with status 10, before the exit with 4.
        print_update_link(soap, url);
        std::exit(4);
    }
    std::fputs("Client version up-to-date\n", stderr);
    std::fflush(stderr);
}

void print_update_link(struct soap *soap, const char *url)
{
    char *link = nullptr;
    check_call(soap, soap_call_ns1__getUpdateLink(soap, url, "", 0, &link));
    if (link == nullptr)
        fail(10, "Get update link error (server returned NULL).\n");
    std::printf("%s\n", link);
}
