"""Quarn: the command-line tool's host package."""

__version__ = "0.1.0"
