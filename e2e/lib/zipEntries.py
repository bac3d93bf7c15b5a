"""Prints a ZIP's files as JSON: path, size, SHA-256 and compression method, CRC checked."""
import hashlib
import json
import sys
import zipfile

found = []
with zipfile.ZipFile(sys.argv[1]) as archive:
    for info in archive.infolist():
        if info.is_dir():
            continue
        digest = hashlib.sha256()
        # Reading to the end checks the entry's CRC.
        with archive.open(info) as entry:
            for block in iter(lambda: entry.read(1 << 20), b""):
                digest.update(block)
        found.append(
            {
                "path": info.filename,
                "size": info.file_size,
                "sha256": digest.hexdigest(),
                "stored": info.compress_type == zipfile.ZIP_STORED,
            }
        )
json.dump(found, sys.stdout)
