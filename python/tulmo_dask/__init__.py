"""The Dask layer under its earlier name: `import tulmo_dask` gives the module `tulmo.dask` itself, and
`import tulmo_dask.transport` gives `tulmo.dask.transport` (imported when asked for, as it needs pandas)."""
import importlib
import importlib.abc
import importlib.util
import sys

import tulmo.dask


class _SubmoduleAlias(importlib.abc.MetaPathFinder, importlib.abc.Loader):
    """Finds tulmo_dask.<name> as the module tulmo.dask.<name>."""

    def find_spec(self, fullname, path=None, target=None):
        if fullname.startswith(__name__ + "."):
            return importlib.util.spec_from_loader(fullname, self)
        return None

    def create_module(self, spec):
        return importlib.import_module("tulmo.dask" + spec.name[len(__name__):])

    def exec_module(self, module):
        pass


sys.meta_path.insert(0, _SubmoduleAlias())
sys.modules[__name__] = tulmo.dask
