"""python3 -m kestrel extract|match: see kestrel.collection."""

import sys

from kestrel.collection import main

sys.exit(main())
