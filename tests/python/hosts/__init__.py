"""Stand-ins for host model code that is not installable from PyPI."""
