"""What the end-to-end and interoperability suites and the answer fuzzer's corpus generator share, so that each
rule of the tests is written once:

- answers: the answers a scripted service sends (HTTP framing, SOAP envelopes, responses, faults);
- agent_requests: the exact requests the agent sends, and the reading of recorded ones;
- console: the texts the agent prints and the exit statuses they go with;
- listeners: the scripted loopback services;
- waiting: waiting for a condition with a deadline;
- shards: one shard of a long suite, for ctest entries side by side.

The suites find it through PYTHONPATH (the tests folder), which CTest sets.
"""
