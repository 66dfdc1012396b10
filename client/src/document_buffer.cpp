#include "document_buffer.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <sys/mman.h>
#if defined(__linux__)
#include <linux/mman.h>
#endif
#include <unistd.h>

namespace {

#if defined(MADV_POPULATE_WRITE)
// Smallest read whose pages are mapped before it.
const size_t MAPPED_AHEAD_FROM = size_t(64) << 10;

// Advice on the pages from the one where start lies to the one where its
// first `bytes` end; advice only, the buffer works the same without it.
void advise_pages(char *start, size_t bytes, int advice)
{
    const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    uintptr_t first = reinterpret_cast<uintptr_t>(start) & ~(page - 1);
    uintptr_t end = (reinterpret_cast<uintptr_t>(start) + bytes + page - 1) & ~(page - 1);
    (void)madvise(reinterpret_cast<void *>(first), end - first, advice);
}
#endif

char *enlarge_in_heap(char *buffer, size_t new_capacity)
{
    char *grown = static_cast<char *>(std::realloc(buffer, new_capacity));
    if (grown == nullptr)
        std::free(buffer);
    return grown;
}

#if defined(MADV_HUGEPAGE)

// Every page that the buffer gets costs a fault when first written and
// again, on some virtual machines, when first read; a huge page costs one
// for 512 small ones. So from this capacity on the buffer lies in a mapping
// of whole, aligned huge pages, where doublings up to the mapping's size
// need no new memory and larger ones move the pages instead of copying.
const size_t MAPPED_FROM = size_t(256) << 10;
const size_t HUGE_PAGE = size_t(2) << 20;

// Size of the mapping that holds a buffer of this capacity, 0 for the heap.
size_t mapping_size(size_t capacity)
{
    if (capacity < MAPPED_FROM)
        return 0;
    return (capacity + HUGE_PAGE - 1) & ~(HUGE_PAGE - 1);
}

// A mapping of size bytes that starts on a huge page, or null.
char *map_aligned(size_t size)
{
    if (size > SIZE_MAX - HUGE_PAGE)
        return nullptr;
    void *mapped = mmap(nullptr, size + HUGE_PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED)
        return nullptr;
    char *raw = static_cast<char *>(mapped);
    char *start = reinterpret_cast<char *>((reinterpret_cast<uintptr_t>(raw) + HUGE_PAGE - 1) & ~(HUGE_PAGE - 1));
    size_t head = static_cast<size_t>(start - raw);
    if (head > 0)
        (void)munmap(raw, head);
    if (head < HUGE_PAGE)
        (void)munmap(start + size, HUGE_PAGE - head);
    (void)madvise(start, size, MADV_HUGEPAGE);
    return start;
}

#endif

} // namespace

char *document_buffer_enlarge(char *buffer, size_t count, size_t capacity, size_t new_capacity)
{
#if defined(MADV_HUGEPAGE)
    size_t old_size = mapping_size(capacity);
    size_t new_size = mapping_size(new_capacity);
    if (new_size == 0)
        return enlarge_in_heap(buffer, new_capacity);
    if (new_size == old_size)
        return buffer;
    char *grown = map_aligned(new_size);
    if (grown == nullptr) {
        document_buffer_free(buffer, capacity);
        return nullptr;
    }
    if (old_size == 0) {
        std::memcpy(grown, buffer, count);
        std::free(buffer);
    } else if (mremap(buffer, old_size, old_size, MREMAP_MAYMOVE | MREMAP_FIXED, grown) == MAP_FAILED) {
        std::memcpy(grown, buffer, count);
        (void)munmap(buffer, old_size);
    }
    return grown;
#else
    (void)count;
    (void)capacity;
    return enlarge_in_heap(buffer, new_capacity);
#endif
}

void document_buffer_about_to_fill(char *start, size_t bytes)
{
#if defined(MADV_POPULATE_WRITE)
    if (bytes >= MAPPED_AHEAD_FROM)
        advise_pages(start, bytes, MADV_POPULATE_WRITE);
#else
    (void)start;
    (void)bytes;
#endif
}

void document_buffer_free(char *buffer, size_t capacity)
{
#if defined(MADV_HUGEPAGE)
    size_t size = mapping_size(capacity);
    if (size > 0) {
        (void)munmap(buffer, size);
        return;
    }
#else
    (void)capacity;
#endif
    std::free(buffer);
}
