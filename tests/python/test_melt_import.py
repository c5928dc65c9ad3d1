"""examples/melt.py's message when polylj does not import: a missing
module is to be installed, a module that refused its numpy is not."""
import sys

import pytest

if sys.version_info[0] < 3:
    pytest.skip("examples/melt.py needs Python 3", allow_module_level=True)

import numpy as np

from test_melt import melt


def test_a_numpy_refused_is_named_and_a_missing_module_is_to_be_installed():
    refused = melt.polylj_import_failure(ImportError("numpy.core.multiarray failed to import"))
    assert "numpy %s from" % np.__version__ in refused
    assert "built for another numpy" in refused and melt.polylj.__file__ in refused
    missing = ImportError("No module named 'polylj'")
    missing.name = "polylj"
    assert "build and install it" in melt.polylj_import_failure(missing)
