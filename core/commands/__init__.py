"""Sub-commands of ``core.cli``; every module here registers its own."""
