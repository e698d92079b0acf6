"""python3 -m kestrel extract|match: see kestrel.collection."""

import sys

from kestrel.collection import main

if __name__ == "__main__":
    sys.exit(main())
