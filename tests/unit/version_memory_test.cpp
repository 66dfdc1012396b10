// The version buffer when memory runs out: this test binary is linked with
// malloc wrapped (-Wl,--wrap=malloc), so that a request of one chosen size
// fails while every other allocation goes through.
#include "update_check.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

extern "C" void *__real_malloc(size_t size);

namespace {

// The version buffer's size: at most 10 characters and the terminator.
const size_t VERSION_BUFFER_BYTES = 11;

size_t failing_size = 0;

} // namespace

extern "C" void *__wrap_malloc(size_t size)
{
    if (failing_size != 0 && size == failing_size)
        return nullptr;
    return __real_malloc(size);
}

namespace {

// A base directory "<tmp>/" with conf/version holding content, or without
// the file when content is null.
std::string make_basedir(const char *content)
{
    char root[] = "/tmp/client-version-XXXXXX";
    EXPECT_NE(mkdtemp(root), nullptr);
    std::string basedir = std::string(root) + "/";
    if (content != nullptr) {
        EXPECT_EQ(mkdir((basedir + "conf").c_str(), 0755), 0);
        FILE *f = std::fopen((basedir + "conf/version").c_str(), "w");
        EXPECT_NE(f, nullptr);
        std::fputs(content, f);
        std::fclose(f);
    }
    return basedir;
}

void remove_basedir(const std::string &basedir)
{
    unlink((basedir + "conf/version").c_str());
    rmdir((basedir + "conf").c_str());
    rmdir(basedir.c_str());
}

TEST(VersionMemoryTest, NoBufferIsReportedWhetherOrNotTheFileExists)
{
    for (const char *content : {static_cast<const char *>(nullptr), "1.2.3\n"}) {
        std::string basedir = make_basedir(content);
        EXPECT_EXIT(
            {
                failing_size = VERSION_BUFFER_BYTES;
                read_version_file(basedir.c_str());
                std::exit(0);
            },
            testing::ExitedWithCode(3), "^ERROR \\(3\\): Memory allocation error\\.\n$")
            << (content ? "version file present" : "version file missing");
        remove_basedir(basedir);
    }
}

TEST(VersionMemoryTest, WithMemoryTheFileDecides)
{
    std::string missing = make_basedir(nullptr);
    EXPECT_EXIT(read_version_file(missing.c_str()), testing::ExitedWithCode(3),
                "^ERROR \\(3\\): Problem while trying to open version file\\.\nFile: .*conf/version\\.\n$");
    remove_basedir(missing);
    std::string present = make_basedir("  1.2.3 beta\n");
    char *version = read_version_file(present.c_str());
    EXPECT_STREQ(version, "1.2.3");
    std::free(version);
    remove_basedir(present);
}

} // namespace
