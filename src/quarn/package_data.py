"""The product's package catalogue: which distributions make up Quarn.

The names are spelled as the distributions' metadata spells them, since the
update command compares installed names exactly.
"""

from typing import List

_REQUIRED = ["quarn", "quarn.core"]
_OPTIONAL = ["quarn.alpha", "quarn.beta"]
# Sibling packages that releases before 19.7 need pinned beside the main distribution.
_BRASK_LEGACY = ["brask.one", "brask.two"]


def get_required_packages() -> List[str]:
    return list(_REQUIRED)


def get_optional_packages() -> List[str]:
    return list(_OPTIONAL)


def get_brask_legacy_packages() -> List[str]:
    return list(_BRASK_LEGACY)
