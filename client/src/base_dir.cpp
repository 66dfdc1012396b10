/*
 * Derives the installation directory by cutting a fixed count of characters off the invocation
 * path, whatever they spell, and joins file paths onto it. No separator is added in the join, so
 * the base must keep its own trailing one.
 */
#include "base_dir.h"

#include <cstdlib>
#include <cstring>

namespace {
const size_t PROGRAM_SUFFIX_LENGTH = 10; // "bin/client"
}

char *derive_basedir(const char *invocation_path)
{
    size_t length = invocation_path ? std::strlen(invocation_path) : 0;
    // "/opt/agent/bin/client" has 21 characters and keeps 11, "/opt/agent/". "./client" has 8 and
    // keeps none; comparing first stops the unsigned subtraction from wrapping.
    size_t keep = length > PROGRAM_SUFFIX_LENGTH ? length - PROGRAM_SUFFIX_LENGTH : 0;
    char *basedir = static_cast<char *>(std::malloc(keep + 1));
    if (basedir == nullptr)
        return nullptr;
    if (keep > 0)
        std::memcpy(basedir, invocation_path, keep);
    basedir[keep] = '\0';
    return basedir;
}

char *path_under(const char *basedir, const char *relative)
{
    size_t base_length = std::strlen(basedir);
    size_t relative_length = std::strlen(relative);
    char *path = static_cast<char *>(std::malloc(base_length + relative_length + 1));
    if (path == nullptr)
        return nullptr;
    std::memcpy(path, basedir, base_length);
    // The extra byte copies the terminator too.
    std::memcpy(path + base_length, relative, relative_length + 1);
    return path;
}
