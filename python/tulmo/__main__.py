"""python -m tulmo: the tulmo command."""
import sys

from .cli import main

sys.exit(main())
