"""Writes one member of a zip (wheel) or tar archive to a file: extract.py ARCHIVE MEMBER OUT."""

import shutil
import sys
import tarfile
import zipfile


def main() -> None:
    archive, member, out = sys.argv[1:4]
    if zipfile.is_zipfile(archive):
        with zipfile.ZipFile(archive) as zf, zf.open(member) as src, open(out, "wb") as dst:
            shutil.copyfileobj(src, dst, 1 << 20)
    else:
        with tarfile.open(archive) as tf:
            src = tf.extractfile(member)
            if src is None:
                sys.exit(f"{member} is not a file in {archive}")
            with src, open(out, "wb") as dst:
                shutil.copyfileobj(src, dst, 1 << 20)


if __name__ == "__main__":
    main()
