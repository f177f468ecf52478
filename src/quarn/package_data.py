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


def is_product_package(name: str) -> bool:
    """Whether an update of the product may remove the distribution `name` (compared as pip
    compares names): a catalogue name, a legacy one, `dravik`, or a dotted name below a
    required or optional one (a plugin such as `quarn.contrib`). The tool's own
    distribution, `quarn-cli`, is none of them."""
    from packaging.utils import canonicalize_name

    key = canonicalize_name(name)
    tops = _REQUIRED + _OPTIONAL
    names = tops + _BRASK_LEGACY + ["dravik"]
    if key in {canonicalize_name(n) for n in names}:
        return True
    return any(name.startswith(top + ".") for top in tops)
