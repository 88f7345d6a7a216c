"""Sphinx configuration of Tarquil's documentation site.

`make docs` builds it into docs/_build/html from the installed package (its API
reference, and the core module's opcode and function tables, are read from the package
at build time). Nothing is fetched: the cross-references into NumPy, pandas, Dask and
Python resolve through inventories written from the lists in docs/_inventories.
"""

import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "_ext"))

import tarquil  # noqa: E402

import tarquil_docs  # noqa: E402

project = "Tarquil"
author = "The Tarquil developers"
copyright = "2026, the Tarquil developers"
release = tarquil.__version__
version = ".".join(release.split(".")[:2])

extensions = [
    "myst_parser",
    "numpydoc",
    "sphinx.ext.autodoc",
    "sphinx.ext.autosummary",
    "sphinx.ext.intersphinx",
    "tarquil_docs",
]

source_suffix = {".rst": "restructuredtext", ".md": "markdown"}
root_doc = "index"
exclude_patterns = ["_build", "_inventories", "_templates", "bench-results", "**/README.md"]
templates_path = ["_templates"]

# Every reference to one of our own objects must resolve.
nitpicky = True
default_role = "literal"

myst_enable_extensions = ["colon_fence", "deflist"]
myst_heading_anchors = 3

# The API reference: one page per public name, its docstring in numpydoc form.
autosummary_generate = True
autodoc_typehints = "none"
# Expressions are made by compile, not by their constructor: no signature for classes.
autodoc_class_signature = "separated"
numpydoc_show_class_members = False
numpydoc_class_members_toctree = False
numpydoc_xref_param_type = True
numpydoc_xref_aliases = {
    "ndarray": "numpy.ndarray",
    "dtype": "numpy.dtype",
    "array_like": ":term:`numpy:array_like`",
    "Expression": "tarquil.Expression",
    "mapping": "collections.abc.Mapping",
    "iterable": "collections.abc.Iterable",
    "callable": "collections.abc.Callable",
    "context manager": "contextlib.contextmanager",
}
numpydoc_xref_ignore = {"optional", "or", "of", "default", "pairs", "to", "a", "an",
                        "the", "any", "name", "names", "scalar", "scalars", "NumPy",
                        "tier", "object", "objects", "one", "keyword-only"}
numpydoc_validation_checks = set()

# The inventories of the projects we link to, written from the text lists beside this
# file into the build tree (tarquil_docs.write_inventories), so the build needs no network.
INVENTORIES = os.path.join(HERE, "_build", "inventories")
tarquil_docs.write_inventories(os.path.join(HERE, "_inventories"), INVENTORIES)
intersphinx_mapping = {
    name: (url, os.path.join(INVENTORIES, f"{name}.inv"))
    for name, url in tarquil_docs.inventory_urls(os.path.join(HERE, "_inventories")).items()
}
intersphinx_timeout = 1

html_theme = "pydata_sphinx_theme"
html_title = f"Tarquil {release}"
html_static_path = ["_static"]
html_css_files = ["tarquil.css"]
html_show_sourcelink = False
html_theme_options = {
    "navbar_align": "left",
    "show_toc_level": 2,
    "navigation_with_keys": False,
    "footer_start": ["copyright"],
    "footer_end": ["sphinx-version"],
    "secondary_sidebar_items": ["page-toc"],
    "use_edit_page_button": False,
    # No version switcher and no icon links that fetch from elsewhere: the site works
    # from the file system as well as from a server.
    "icon_links": [],
}
# The colour scheme follows the reader's system; without a default the theme's script
# reports an empty mode as an error on a first visit.
html_context = {"default_mode": "auto"}
html_sidebars = {"index": [], "getting-started": [], "benchmarks": [], "release-notes": []}

# The API reference, from the package's public names (see tarquil_docs.api_page).
tarquil_docs.write_api_page(tarquil, os.path.join(HERE, "reference.rst"))
