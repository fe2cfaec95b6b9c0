"""The Dask layer under its earlier name: `import tulmo_dask` gives the module `tulmo.dask` itself, and
`tulmo_dask.transport` is `tulmo.dask.transport`."""
import sys

import tulmo.dask
import tulmo.dask.transport

sys.modules[__name__] = tulmo.dask
sys.modules[__name__ + ".transport"] = tulmo.dask.transport
