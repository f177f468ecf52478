"""An environment's `pyvenv.cfg`, read without starting its interpreter."""

import os
from typing import Dict


def read_pyvenv_cfg(location: str) -> Dict[str, str]:
    """Its `key = value` lines, keys in lower case and both sides stripped; {} when the
    file cannot be read. venv writes `version`, virtualenv `version_info`."""
    values: Dict[str, str] = {}
    try:
        with open(os.path.join(location, "pyvenv.cfg"), encoding="utf-8") as config:
            lines = config.read().splitlines()
    except (OSError, UnicodeDecodeError):
        return values
    for line in lines:
        key, sep, value = line.partition("=")
        if sep:
            values[key.strip().lower()] = value.strip()
    return values
