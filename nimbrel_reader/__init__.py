"""Read Process Monitor event logs (PML) from Python."""

from nimbrel_reader._vellox import NimbrelReaderCore

__all__ = ["NimbrelReaderCore"]
