"""The operator's documents as the suites read them, so that a suite runs the very lines that the README gives
an operator to copy, and a text that two documents share can be held the same."""
import os
import re

import package_build

README = os.path.join(package_build.SOURCE_DIR, "README.md")


def readme_block(holding):
    """The text of the README's one fenced code block that holds the text holding."""
    with open(README) as f:
        blocks = re.findall(r"(?ms)^```[a-z]*\n(.*?)^```$", f.read())
    found = [block for block in blocks if holding in block]
    if len(found) != 1:
        raise AssertionError("%d of the README's code blocks hold %r, not one" % (len(found), holding))
    return found[0]
