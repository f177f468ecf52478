"""The Quarn command-line framework."""
