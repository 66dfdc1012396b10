"""One shard of a long suite, so that it runs as several ctest entries side by side: with TEST_SHARD=K/N in the
environment, a suite module that sets `load_tests = shards.load_tests` runs every N-th of its tests in name
order, from the K-th on; without it, all of them. Each shard sets up its classes (a container, say) for itself,
so that the suite's tests must not rely on one another, as they must not anyway."""
import os
import unittest


def each_test(suite):
    for item in suite:
        if isinstance(item, unittest.TestSuite):
            yield from each_test(item)
        else:
            yield item


def load_tests(loader, tests, pattern):
    shard = os.environ.get("TEST_SHARD")
    if not shard:
        return tests
    number, count = (int(part) for part in shard.split("/"))
    if not 1 <= number <= count:
        raise ValueError("TEST_SHARD=%s names no shard" % shard)
    ordered = sorted(each_test(tests), key=lambda test: test.id())
    return unittest.TestSuite(test for index, test in enumerate(ordered) if index % count == number - 1)
