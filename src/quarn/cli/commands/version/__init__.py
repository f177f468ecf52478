"""The `version` command group."""
