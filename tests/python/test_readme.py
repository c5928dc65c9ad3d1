"""The Python tutorial in README.md runs as written, and its Monte Carlo
loop keeps the energy it says it keeps.  Python 3 only, like the tutorial."""
import sys

import pytest

if sys.version_info[0] < 3:
    pytest.skip("the README's tutorial needs Python 3", allow_module_level=True)

import os
import re

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def test_readme_tutorial_runs(capsys):
    with open(os.path.join(ROOT, "README.md")) as f:
        blocks = re.findall(r"^```python\n(.*?)^```$", f.read(), re.S | re.M)
    assert len(blocks) == 2
    namespace = {}
    for block in blocks:
        exec(compile(block, "README.md", "exec"), namespace)
    polylj, pos = namespace["polylj"], namespace["pos"]
    assert pos.shape == (128, 3) and pos.flags.f_contiguous
    assert namespace["forces"].shape == (128, 3)
    assert 0.2 < namespace["accepted"] / (100 * 128) < 0.9
    final = polylj.calcenergy(pos, namespace["m"], namespace["l"], namespace["rc"])
    assert namespace["energy"] == pytest.approx(final, rel=1e-9, abs=1e-9)
    assert "acceptance" in capsys.readouterr().out
