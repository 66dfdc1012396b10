/*
 * Checks how a base directory is cut from the invocation path and how a relative path is then
 * joined to it. Both functions return heap strings that the caller frees.
 */
#include "base_dir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

// A null result fails the test through EXPECT_NE, yet still becomes "" here, since building a
// std::string from null is undefined.
std::string basedir_of(const char *path)
{
    char *basedir = derive_basedir(path);
    EXPECT_NE(basedir, nullptr);
    std::string result = basedir ? basedir : "";
    std::free(basedir);
    return result;
}

// "/srv/agent/bin/client" has 21 characters, so the first 11, "/srv/agent/", remain, with the
// trailing slash that path_under relies on.
TEST(BaseDirTest, DropsTheLastTenCharacters)
{
    const struct {
        const char *path;
        const char *basedir;
    } cases[] = {
        {"/srv/agent/bin/client", "/srv/agent/"},
        {"agent/bin/client", "agent/"},
        {"bin/client", ""},       // exactly 10: empty, paths are relative to the current directory
        {"./client", ""},         // shorter: treated like 10, nothing outside the path is read
        {"", ""},
        {"x/sbin/agent", "x/"},   // the 10 characters are not looked at
    };
    for (const auto &c : cases)
        EXPECT_EQ(basedir_of(c.path), c.basedir) << c.path;
}

TEST(BaseDirTest, NoInvocationPathGivesTheEmptyBaseDirectory)
{
    EXPECT_EQ(basedir_of(nullptr), "");
}

// The ".." stays as written: the join is plain text and resolves nothing.
TEST(BaseDirTest, PathUnderAppendsWithoutSeparator)
{
    char *path = path_under("/srv/agent/", "../data/collect-data.xml");
    ASSERT_NE(path, nullptr);
    EXPECT_STREQ(path, "/srv/agent/../data/collect-data.xml");
    std::free(path);
    path = path_under("", "conf/version");
    ASSERT_NE(path, nullptr);
    EXPECT_STREQ(path, "conf/version");
    std::free(path);
}

} // namespace
