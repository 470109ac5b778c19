"""Packs the Windows module into kelto-<version>-cp39-abi3-win_amd64.whl.

Usage: windows_wheel.py <kelto_python.pyd> <output_dir>

The wheel holds the module, the type stubs and every package folder in PACKAGE_DIRS; the
orchestrator is not part of it. Name, version and summary come from pyproject.toml. Entries are
sorted and dated 1980-01-01, so the same inputs give the same bytes.
"""

import base64
import hashlib
import pathlib
import re
import sys
import zipfile

ROOT = pathlib.Path(__file__).resolve().parent.parent
TAG = "cp39-abi3-win_amd64"

# Folders copied into the wheel whole: (folder in the repository, its name in the wheel).
# A pure-Python package joins the wheel with one more line here.
PACKAGE_DIRS = [
    ("kelto-python/stubs/kelto_python-stubs", "kelto_python-stubs"),
    ("kelto-python/python/kelto", "kelto"),
]


def project_metadata():
    text = (ROOT / "pyproject.toml").read_text(encoding="utf-8")
    project = re.search(r"^\[project\]\n(.*?)(?=^\[|\Z)", text, re.S | re.M).group(1)

    def field(name):
        return re.search(r'^%s\s*=\s*"([^"]*)"' % name, project, re.M).group(1)

    return {"name": field("name"), "version": field("version"),
            "summary": field("description"), "requires_python": field("requires-python")}


def package_files():
    """(path in the wheel, file) for every file of the package folders, caches left out."""
    for source, target in PACKAGE_DIRS:
        folder = ROOT / source
        if not folder.is_dir():
            raise SystemExit("%s is missing" % folder)
        for path in sorted(folder.rglob("*")):
            relative = path.relative_to(folder)
            if path.is_file() and "__pycache__" not in relative.parts and path.suffix != ".pyc":
                yield "%s/%s" % (target, relative.as_posix()), path.read_bytes()


def record_line(name, data):
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
    return "%s,sha256=%s,%d" % (name, digest, len(data))


def build(module, output_dir):
    meta = project_metadata()
    dist_info = "%s-%s.dist-info" % (meta["name"], meta["version"])
    entries = [(module.name, module.read_bytes())] + list(package_files())
    entries.append((dist_info + "/METADATA", (
        "Metadata-Version: 2.1\nName: %(name)s\nVersion: %(version)s\nSummary: %(summary)s\n"
        "Requires-Python: %(requires_python)s\n" % meta).encode()))
    entries.append((dist_info + "/WHEEL", (
        "Wheel-Version: 1.0\nGenerator: kelto scripts/windows_wheel.py\n"
        "Root-Is-Purelib: false\nTag: %s\n" % TAG).encode()))
    record = "".join(record_line(name, data) + "\n" for name, data in entries)
    entries.append((dist_info + "/RECORD", (record + dist_info + "/RECORD,,\n").encode()))

    output_dir.mkdir(parents=True, exist_ok=True)
    wheel = output_dir / ("%s-%s-%s.whl" % (meta["name"], meta["version"], TAG))
    with zipfile.ZipFile(wheel, "w", zipfile.ZIP_DEFLATED) as archive:
        for name, data in entries:
            info = zipfile.ZipInfo(name, date_time=(1980, 1, 1, 0, 0, 0))
            info.external_attr = 0o644 << 16
            info.compress_type = zipfile.ZIP_DEFLATED
            archive.writestr(info, data)
    return wheel


def main():
    if len(sys.argv) != 3:
        raise SystemExit(__doc__)
    module = pathlib.Path(sys.argv[1])
    if module.name != "kelto_python.pyd":
        raise SystemExit("expected kelto_python.pyd, got %s" % module)
    print(build(module, pathlib.Path(sys.argv[2])))


if __name__ == "__main__":
    main()
