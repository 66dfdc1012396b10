#include "inventory.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// Reads the given bytes back through a temporary stream.
std::string read_back(const std::string &bytes, size_t *length)
{
    FILE *f = std::tmpfile();
    EXPECT_NE(f, nullptr);
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::rewind(f);
    char *buffer = read_all_doubling(f, length);
    std::fclose(f);
    EXPECT_NE(buffer, nullptr);
    // The terminator must follow the last byte.
    EXPECT_EQ(buffer[*length], '\0');
    std::string result(buffer, *length);
    free_doubling(buffer, *length);
    return result;
}

TEST(DoublingReaderTest, KeepsEveryByteAndTerminates)
{
    std::string all_bytes;
    for (int i = 0; i < 256; ++i)
        all_bytes += static_cast<char>(i);
    // Sizes around the doubling steps: empty, one byte, powers of two and
    // their neighbours (a power of two fills the buffer just at the end).
    for (size_t size : {0, 1, 2, 3, 4095, 4096, 4097, 65536}) {
        std::string bytes;
        for (size_t i = 0; i < size; ++i)
            bytes += all_bytes[(i * 7) % 256];
        size_t length = 12345;
        EXPECT_EQ(read_back(bytes, &length), bytes) << size;
        EXPECT_EQ(length, size);
    }
}

TEST(DoublingReaderTest, LargeDocumentsKeepEveryByte)
{
    // From 256 KiB of capacity the buffer moves from the heap into a mapping
    // of huge pages, whose doublings stay within it up to 2 MiB and move its
    // pages beyond: the bytes must not change at any of those steps.
    const size_t KIB = 1 << 10;
    const size_t MIB = 1 << 20;
    for (size_t size : {128 * KIB - 1, 128 * KIB, 128 * KIB + 1, 1 * MIB, 2 * MIB - 1, 2 * MIB, 2 * MIB + 1,
                        4 * MIB, 9 * MIB + 3}) {
        std::string bytes(size, '\0');
        for (size_t i = 0; i < size; ++i)
            bytes[i] = static_cast<char>((i * 131 + i / 4096) % 256);
        size_t length = 0;
        EXPECT_TRUE(read_back(bytes, &length) == bytes) << size;
        EXPECT_EQ(length, size);
    }
}

TEST(DoublingReaderTest, ANulByteIsKeptInTheBuffer)
{
    size_t length = 0;
    std::string bytes("ab\0cd", 5);
    EXPECT_EQ(read_back(bytes, &length), bytes);
    EXPECT_EQ(length, 5u);
}

} // namespace
