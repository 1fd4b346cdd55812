"""The HTTP benchmark's driver (bench/http/run.py) as a module for the other drivers, which share
its servers, wrk runner and helpers: every driver is called run.py, so it is loaded under a name
of its own. Import `hb` from here (with bench/ on sys.path)."""
import importlib.machinery
import types
from pathlib import Path

_PATH = Path(__file__).resolve().parent / "http" / "run.py"
_LOADER = importlib.machinery.SourceFileLoader("http_bench_driver", str(_PATH))
hb = types.ModuleType(_LOADER.name)
hb.__file__ = str(_PATH)
_LOADER.exec_module(hb)
