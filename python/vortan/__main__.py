"""`python -m vortan` is the `vortan` command."""

import sys

from .cli import main

sys.exit(main())
