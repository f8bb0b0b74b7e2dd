import os
import sys

# Import the package from the source tree; the build places the extension
# module next to it (python/korvane/_korvane*.so).
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "python"))
