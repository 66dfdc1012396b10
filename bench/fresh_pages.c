/* What fresh memory costs on this host, for the upload benchmark: maps
 * MIB MiB of huge pages twice, as the agent maps its document buffer, and
 * prints how fast the system filled them in (MADV_POPULATE_WRITE) the first
 * time, with pages it had not handed out lately, and the second time, with
 * the pages just given back.
 *
 *     fresh_pages MIB
 */
#define _GNU_SOURCE
#include <stdio.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <time.h>

#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23
#endif

static double seconds_to_fill(size_t size)
{
    char *p = mmap(NULL, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) {
        perror("mmap");
        exit(1);
    }
    (void)madvise(p, size, MADV_HUGEPAGE);
    struct timespec a, b;
    clock_gettime(CLOCK_MONOTONIC, &a);
    if (madvise(p, size, MADV_POPULATE_WRITE) != 0) {
        perror("madvise");
        exit(1);
    }
    clock_gettime(CLOCK_MONOTONIC, &b);
    munmap(p, size);
    return (double)(b.tv_sec - a.tv_sec) + (double)(b.tv_nsec - a.tv_nsec) * 1e-9;
}

int main(int argc, char **argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: %s MIB\n", argv[0]);
        return 2;
    }
    size_t size = (size_t)atoi(argv[1]) << 20;
    double first = seconds_to_fill(size);
    double again = seconds_to_fill(size);
    printf("fresh memory: %.2f GB/s first (%.0f ms for %s MiB), %.2f GB/s reused (%.0f ms)\n",
           (double)size / first / 1e9, first * 1e3, argv[1], (double)size / again / 1e9, again * 1e3);
    return 0;
}
